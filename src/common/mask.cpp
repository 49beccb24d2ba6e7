/*
 * Replaces a key by a mask, in a new string or in the line's own buffer; both scans resume after
 * each hit, so they give the same text.
 */
#include "common/mask.h"

#include <cstring>

namespace imgcollect {

std::string MaskAPIKey(std::string_view line, std::string_view key) {
  if (key.empty()) return std::string(line);
  std::string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = line.find(key, pos)) != std::string_view::npos;
       pos = hit + key.size()) {
    out.append(line, pos, hit - pos);
    out += kMask;
  }
  out.append(line, pos);
  return out;
}

void MaskAPIKeyInPlace(std::string& line, std::string_view key) {
  if (key.empty() || line.find(key) == std::string::npos) return;
  // A mask longer than the key could overwrite bytes not yet searched; past this branch `kept`
  // never exceeds `pos`.
  if (key.size() < kMask.size()) {
    line = MaskAPIKey(line, key);
    return;
  }
  // The masked line grows at the front over what has been looked at already.
  char* const data = line.data();
  std::size_t kept = 0;
  std::size_t pos = 0;
  const auto keep = [&](const char* from, std::size_t size) {
    std::memmove(data + kept, from, size);  // the two may overlap
    kept += size;
  };
  // With key "abcde", "x=abcde;" keeps "x=" and "***" (`kept` 5, `pos` 7), then ";" moves to index
  // 5 and the size becomes 6.
  for (std::size_t hit; (hit = line.find(key, pos)) != std::string::npos; pos = hit + key.size()) {
    keep(data + pos, hit - pos);
    keep(kMask.data(), kMask.size());
  }
  keep(data + pos, line.size() - pos);
  line.resize(kept);
}

}  // namespace imgcollect

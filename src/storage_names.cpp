// The names of image files: the last element of the link, made safe, with the
// image counter in front.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "storage.h"

namespace imgcollect {
namespace {

constexpr char kReplacement = '_';
constexpr char kQueryMark = '?';
constexpr char kCounterSeparator = '-';

// The 65 characters an image file name may hold: A-Z, a-z, 0-9, ".", "-", "_".
bool IsPermitted(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool IsContinuationByte(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

// The number of bytes of the well-formed UTF-8 character (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF) at the front of
// `text`, or 0 when none begins there.
std::size_t WellFormedCharacterLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // The second byte has a narrower range after some lead bytes.
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead <= 0x7F) {
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) second_high = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5..FF
  }
  if (text.size() < length) return 0;
  if (byte(1) < second_low || byte(1) > second_high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!IsContinuationByte(byte(i))) return 0;
  }
  return length;
}

// A bare drive such as "C:" means its current folder, where a name joins
// directly ("C:name"). Any other folder ending in a colon is a folder whose
// name ends in one: the file name must not run into it.
bool EndsInColonOfFolderName(std::string_view folder) {
  return folder.ends_with(':') && folder.size() != 2;
}

}  // namespace

std::string SanitizeFilename(std::string_view text) {
  text = text.substr(0, text.find(kQueryMark));
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = WellFormedCharacterLength(text);
    const bool keep = length == 1 && IsPermitted(text.front());
    out += keep ? text.front() : kReplacement;
    // A byte that begins no well-formed character is replaced on its own.
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return out;
}

std::string ImageFilePath(std::string_view link, std::string_view query_folder,
                          std::int64_t counter) {
  std::string raw_name = std::to_string(counter);
  raw_name += kCounterSeparator;
  raw_name += LastPathElement(link);
  const std::string name = SanitizeFilename(raw_name);
  if (EndsInColonOfFolderName(query_folder)) {
    const std::string folder = std::string(query_folder) + '\\';
    return JoinPath(folder, name);
  }
  return JoinPath(query_folder, name);
}

}  // namespace imgcollect

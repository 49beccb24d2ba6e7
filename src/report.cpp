#include "report.h"

#include <cstring>

#include "platform/platform.h"

namespace imgcollect {

std::string MaskAPIKey(std::string_view line, std::string_view key) {
  if (key.empty()) return std::string(line);
  std::string out;
  out.reserve(line.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = line.find(key, pos)) != std::string_view::npos; pos = hit + key.size()) {
    out.append(line, pos, hit - pos);
    out += "***";
  }
  out.append(line, pos);
  return out;
}

ReportWriter::ReportWriter(std::string secret)
    : ReportWriter(&platform::WriteStdout, std::move(secret)) {}

ReportWriter::ReportWriter(Sink sink, std::string secret)
    : sink_(std::move(sink)), secret_(std::move(secret)) {}

namespace {

// MaskAPIKey on `line` itself: a key of three bytes or more never makes the
// line longer, so it is masked in place.
void MaskInPlace(std::string& line, std::string_view key) {
  if (key.empty() || line.find(key) == std::string::npos) return;
  if (key.size() < 3) {
    line = MaskAPIKey(line, key);
    return;
  }
  char* const data = line.data();
  std::size_t kept = 0;  // bytes of the masked line so far, at the front
  std::size_t pos = 0;   // what is not looked at yet: never written over
  const auto keep = [&](const char* from, std::size_t size) {
    std::memmove(data + kept, from, size);  // the two may overlap
    kept += size;
  };
  for (std::size_t hit; (hit = line.find(key, pos)) != std::string::npos; pos = hit + key.size()) {
    keep(data + pos, hit - pos);
    keep("***", 3);
  }
  keep(data + pos, line.size() - pos);
  line.resize(kept);
}

}  // namespace

void ReportWriter::Line(std::string_view text) const { Line({}, text); }

void ReportWriter::Line(std::string_view head, std::string_view text) const {
  std::string line;
  line.reserve(head.size() + text.size() + 1);
  line.append(head).append(text);
  MaskInPlace(line, secret_);
  line += '\n';
  sink_(line);
}

}  // namespace imgcollect

#include "report.h"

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

void ReportWriter::Line(std::string_view text) const {
  std::string line = MaskAPIKey(text, secret_);
  line += '\n';
  sink_(line);
}

}  // namespace imgcollect

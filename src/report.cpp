/*
 * Builds each report line in a local string, masks the secret there and passes the result to the
 * sink in a single call.
 */
#include "report.h"

#include "platform/platform.h"

namespace imgcollect {

ReportWriter::ReportWriter(std::string secret)
    : ReportWriter(&platform::WriteStdout, std::move(secret)) {}

ReportWriter::ReportWriter(Sink sink, std::string secret)
    : sink_(std::move(sink)), secret_(std::move(secret)) {}

void ReportWriter::Line(std::string_view text) const { Line({}, text); }

void ReportWriter::Line(std::string_view head, std::string_view text) const {
  std::string line;
  line.reserve(head.size() + text.size() + 1);
  line.append(head).append(text);
  // Runs after the join, so a secret split between `head` and `text` is matched too.
  MaskAPIKeyInPlace(line, secret_);
  line += '\n';
  sink_(line);
}

}  // namespace imgcollect

// Report lines: every line the tool writes goes through one ReportWriter,
// which hides the API key and ends the line with a single line feed.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/mask.h"

namespace imgcollect {

class ReportWriter {
 public:
  // Receives each finished line, line feed included.
  using Sink = std::function<void(std::string_view)>;

  // Writes to standard output.
  explicit ReportWriter(std::string secret = {});
  ReportWriter(Sink sink, std::string secret);

  // Writes `text` with the secret masked, then a line feed.
  void Line(std::string_view text) const;
  // Writes `head` and `text` as one line: the secret is masked in the whole
  // line, which is put together once, however long `text` is.
  void Line(std::string_view head, std::string_view text) const;

  const std::string& secret() const { return secret_; }

 private:
  Sink sink_;
  std::string secret_;
};

}  // namespace imgcollect

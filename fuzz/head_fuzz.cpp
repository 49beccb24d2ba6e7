// The reader of response heads on arbitrary lines, with the properties the
// transfer relies on checked for every input:
//
// - once a head is refused it stays refused, and a problem is given exactly
//   then, short enough for a report line whatever the lines held;
// - a final head comes only at an empty line, with a status from 200 to 999;
// - where the reader takes a length for an HTTP/1 body, libcurl reads the
//   same one: every field libcurl takes for Content-Length ("Content-Length:"
//   at the start of the line, any letter case, the last one counting; its
//   value read like strtol after blanks) gives that length.
//
// Input: a first byte whose lowest bit chooses the protocol (1: HTTP/2), then
// the lines, each ended by "\n".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"  // EqualsIgnoringAsciiCase
#include "web_head.h"

namespace {

using namespace imgcollect;
using namespace imgcollect::web;

void Check(bool condition) {
  if (!condition) std::abort();
}

// How libcurl 7.88 reads the value of a Content-Length field: blanks
// skipped, then decimal digits for as long as they go; nothing when none
// come or the number does not fit.
std::optional<std::uint64_t> LibcurlLength(std::string_view value) {
  std::size_t at = 0;
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t' || value[at] == '\r' ||
                               value[at] == '\n' || value[at] == '\v' || value[at] == '\f')) {
    ++at;
  }
  std::uint64_t number = 0;
  std::size_t digits = 0;
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at, ++digits) {
    number = number * 10 + static_cast<std::uint64_t>(value[at] - '0');
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Protocol protocol = (data[0] & 1) != 0 ? Protocol::kHttp2 : Protocol::kHttp1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  HeadReader reader;
  std::vector<std::string_view> head_lines;  // the lines of the head being read
  bool refused = false;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end == std::string_view::npos ? end : end + 1);
    input.remove_prefix(line.size());
    const HeadReader::Verdict verdict = reader.Read(line, protocol);
    Check(!refused || verdict == HeadReader::Verdict::kUnusable);
    Check((verdict == HeadReader::Verdict::kUnusable) == !reader.problem().empty());
    Check(reader.problem().size() < 400);
    if (verdict == HeadReader::Verdict::kUnusable) {
      refused = true;
      continue;
    }
    head_lines.push_back(line);
    if (verdict == HeadReader::Verdict::kMore) continue;

    // A final head.
    Check(line == "\r\n" || line == "\n");
    const ResponseHead& head = reader.head();
    Check(head.status >= 200 && head.status <= 999);
    if (head.content_length && protocol == Protocol::kHttp1) {
      Check(*head.content_length <= static_cast<std::uint64_t>(INT64_MAX));
      // The fields of the final head only: an interim head's are read by
      // nobody. A head begins at the first line or after an empty one.
      std::size_t first = 0;
      for (std::size_t i = 1; i + 1 < head_lines.size(); ++i) {
        if (head_lines[i - 1] == "\r\n" || head_lines[i - 1] == "\n") first = i;
      }
      std::optional<std::uint64_t> libcurl;
      bool any = false;
      constexpr std::string_view kName = "Content-Length:";
      for (std::size_t i = first + 1; i < head_lines.size(); ++i) {
        const std::string_view l = head_lines[i];
        if (l.size() < kName.size() || !EqualsIgnoringAsciiCase(l.substr(0, kName.size()), kName)) {
          continue;
        }
        any = true;
        libcurl = LibcurlLength(l.substr(kName.size()));
        Check(libcurl.has_value() && *libcurl == *head.content_length);
      }
      Check(any);
    }
    head_lines.clear();
  }
  return 0;
}

// Completing a result page for the On-Demand reader (see search_repair.h).
#include "search_repair.h"

#include <cstddef>

namespace imgcollect {
namespace {

// The tails; each ends with the stray token and the root's closing brace.
constexpr std::string_view kCloseRoot = " x}";
constexpr std::string_view kCloseStringAndRoot = "\" x}";
constexpr std::string_view kCloseEscapeStringAndRoot = "\"\" x}";

// The number of backslashes directly before `pos`, not counting any at or
// before `floor` (the quote that opened the string).
std::size_t BackslashesBefore(std::string_view body, std::size_t pos, std::size_t floor) {
  std::size_t count = 0;
  while (pos > floor + 1 && body[pos - 1] == '\\') {
    --pos;
    ++count;
  }
  return count;
}

}  // namespace

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the body once. Inside a string it jumps from quote to quote (most of
// a result page is strings); a quote after an odd run of backslashes is
// escaped.
std::optional<PageText> FindPageText(std::string_view body) {
  std::size_t pos = 0;
  while (pos < body.size() && IsJsonSpace(body[pos])) ++pos;
  if (pos == body.size() || body[pos] != '{') return std::nullopt;

  std::size_t depth = 0;
  for (; pos < body.size(); ++pos) {
    const char c = body[pos];
    if (c == '"') {
      const std::size_t opening = pos;
      for (;;) {
        pos = body.find('"', pos + 1);
        if (pos == std::string_view::npos) {
          const bool escaped = BackslashesBefore(body, body.size(), opening) % 2 == 1;
          return PageText{body, escaped ? kCloseEscapeStringAndRoot : kCloseStringAndRoot};
        }
        if (BackslashesBefore(body, pos, opening) % 2 == 0) break;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth > 0) continue;
      if (c == '}') return PageText{body.substr(0, pos + 1), {}};
      return PageText{body.substr(0, pos), kCloseRoot};
    }
  }
  return PageText{body, kCloseRoot};
}

simdjson::padded_string_view PadPageText(const PageText& text, std::string& storage) {
  const std::size_t length = text.body.size() + text.tail.size();
  storage.assign(text.body);
  storage += text.tail;
  storage.resize(length + simdjson::SIMDJSON_PADDING, '\0');
  return simdjson::padded_string_view(storage.data(), length, storage.size());
}

}  // namespace imgcollect

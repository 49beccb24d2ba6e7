// libyaml 0.2.5's readings that differ from YAML 1.1, and their mends: the
// rules are described in config_libyaml.h, one by one.
#include "config_libyaml.h"

#include <yaml.h>

#include <algorithm>
#include <utility>

#include "config_input.h"

namespace imgcollect::config_internal {

bool NeedsStandIn(char32_t c, bool line_start) { return c == kByteOrderMark && line_start; }

bool IsSlashEscape(char32_t c, bool odd_backslashes) { return c == '/' && odd_backslashes; }

Splice FixText(InputFix::Kind kind, char32_t c) {
  if (kind == InputFix::Kind::kTagCharacter) {
    if (c == ',') return {"%2C", true};
    if (c == '[') return {"%5B", true};
    if (c == ']') return {"%5D", true};
    return {};
  }
  if (c == ',' || c == '}' || c == ']') return {" ", false};
  return {};
}

// The problems are libyaml 0.2.5's own texts (src/scanner.c); both are
// scanner problems.
std::optional<InputFix> FixFor(const yaml_parser_t& parser, std::size_t problem_position) {
  if (parser.error != YAML_SCANNER_ERROR || parser.problem == nullptr) return std::nullopt;
  const std::string_view problem = parser.problem;
  const std::string_view context = parser.context != nullptr ? parser.context : "";
  // Rule 3: the mark is at the character that ended the tag.
  if (context == "while scanning a tag" && problem == "did not find expected whitespace or line break") {
    return InputFix{problem_position, InputFix::Kind::kTagCharacter};
  }
  // Rule 4: the mark is at the ":"; the fix goes to the character after it.
  if (problem == "found unexpected ':'") return InputFix{problem_position + 1, InputFix::Kind::kEmptyValue};
  return std::nullopt;
}

bool EndsAsYaml11(const yaml_parser_t& parser, const yaml_event_t& document_end) {
  if (document_end.data.document_end.implicit == 0) return true;
  // libyaml peeked at the token after the document to see whether it was
  // "..."; it is still first in the queue.
  if (parser.tokens.head == parser.tokens.tail) return true;
  switch (parser.tokens.head->type) {
    case YAML_STREAM_END_TOKEN:
    case YAML_DOCUMENT_START_TOKEN:
    case YAML_VERSION_DIRECTIVE_TOKEN:
    case YAML_TAG_DIRECTIVE_TOKEN:
      return true;
    default:
      return false;
  }
}

Yaml11Scalar ReadScalar(ConfigInput& input, std::size_t begin, std::size_t end, bool double_quoted,
                        std::string_view value) {
  Yaml11Scalar scalar;
  if (double_quoted) {
    scalar.unknown_escape_line = input.SlashEscapeLine(begin, end);
    if (scalar.unknown_escape_line != 0) return scalar;
  }
  scalar.restored = input.RestoreMarks(begin, end, value);
  return scalar;
}

Result<Config> ReadWithFixes(const ReadWith& read) {
  std::vector<InputFix> fixes;
  std::optional<Reading> reading = read(fixes);
  if (!reading) return Error{"yaml: unknown problem parsing YAML content"};
  while (reading->fix && fixes.size() < kMaxInputFixes &&
         std::find(fixes.begin(), fixes.end(), *reading->fix) == fixes.end()) {
    std::vector<InputFix> more = fixes;
    more.insert(std::upper_bound(more.begin(), more.end(), *reading->fix), *reading->fix);
    std::optional<Reading> next = read(more);
    if (!next || next->ends_early) break;
    fixes = std::move(more);
    reading = std::move(next);
  }
  return std::move(reading->config);
}

}  // namespace imgcollect::config_internal

// libyaml 0.2.5's readings that differ from YAML 1.1, and their mends: the
// rules are described in config_libyaml.h, one by one.
#include "config_libyaml.h"

#include <yaml.h>

#include <algorithm>
#include <utility>


namespace imgcollect::config_internal {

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

bool CharacterNotes::See(char32_t c, std::size_t position, std::size_t line, bool line_start) {
  bool stand_in = false;
  if (c == kByteOrderMark && line_start) {
    stand_ins_.push_back({position, true});
    stand_in = true;
  } else if (c == kMarkStandIn) {
    stand_ins_.push_back({position, false});
  }
  if (c == '/' && odd_backslashes_) slash_escapes_.push_back({position, line + 1});
  odd_backslashes_ = c == '\\' && !odd_backslashes_;
  return stand_in;
}

Yaml11Scalar CharacterNotes::Read(std::size_t begin, std::size_t end, bool double_quoted, std::string_view value) {
  Yaml11Scalar scalar;
  if (double_quoted) {
    scalar.unknown_escape_line = SlashEscapeLine(begin, end);
    if (scalar.unknown_escape_line != 0) return scalar;
  }
  scalar.restored = RestoreMarks(begin, end, value);
  return scalar;
}

std::optional<std::string> CharacterNotes::RestoreMarks(std::size_t begin, std::size_t end, std::string_view value) {
  while (!stand_ins_.empty() && stand_ins_.front().position < begin) stand_ins_.pop_front();
  std::size_t in_range = 0;
  bool any_mark = false;
  for (; in_range < stand_ins_.size() && stand_ins_[in_range].position < end; ++in_range) {
    any_mark = any_mark || stand_ins_[in_range].for_mark;
  }
  if (!any_mark) return std::nullopt;
  // The stand-ins of the value are those of the file, in the same order,
  // unless escapes of a double-quoted scalar wrote more.
  std::size_t count = 0;
  for (std::size_t at = value.find(kMarkStandInUtf8); at != std::string_view::npos;
       at = value.find(kMarkStandInUtf8, at + kMarkStandInUtf8.size())) {
    ++count;
  }
  if (count != in_range) return std::nullopt;
  std::string out;
  std::size_t from = 0;
  for (std::size_t k = 0; k < in_range; ++k) {
    const std::size_t at = value.find(kMarkStandInUtf8, from);
    out.append(value, from, at - from);
    out += stand_ins_[k].for_mark ? kByteOrderMarkUtf8 : kMarkStandInUtf8;
    from = at + kMarkStandInUtf8.size();
  }
  out.append(value, from);
  return out;
}

// The 1-based line of the first "\/" between `begin` and `end`, or 0.
std::size_t CharacterNotes::SlashEscapeLine(std::size_t begin, std::size_t end) {
  while (!slash_escapes_.empty() && slash_escapes_.front().position < begin) slash_escapes_.pop_front();
  if (slash_escapes_.empty() || slash_escapes_.front().position >= end) return 0;
  return slash_escapes_.front().line;
}

Result<Config> ReadWithFixes(Reading first, const ReadAgain& read_again) {
  std::vector<InputFix> fixes;
  Reading reading = std::move(first);
  while (reading.fix && fixes.size() < kMaxInputFixes &&
         std::find(fixes.begin(), fixes.end(), *reading.fix) == fixes.end()) {
    std::vector<InputFix> more = fixes;
    more.insert(std::upper_bound(more.begin(), more.end(), *reading.fix), *reading.fix);
    std::optional<Reading> next = read_again(more);
    if (!next || next->ends_early) break;
    fixes = std::move(more);
    reading = std::move(*next);
  }
  return std::move(reading.config);
}

}  // namespace imgcollect::config_internal

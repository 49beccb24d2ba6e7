// Internal to the config module: every place where libyaml 0.2.5 reads a
// configuration file otherwise than YAML 1.1 does, and how the module mends
// it. The rest of the module (config_input: bytes to libyaml; config_document:
// libyaml's events to nodes; config_decode: nodes to the record) follows
// libyaml; the rules below are the only exceptions, and they are written for
// 0.2.5 alone (cmake/Dependencies.cmake refuses any other version): another
// release may word its problems differently or read these characters as
// YAML 1.1 does, and then a mend would misfire.
//
// Two kinds of mend:
//
//   On the way in, every character passes by these rules once (ConfigInput),
//   and every scalar comes back by them once (`CharacterNotes`). Such a mend
//   changes nothing of the file's length as libyaml counts it.
//
//   After a problem, the file is read again from the start with a change at
//   the place where libyaml stopped (`FixFor`, `ReadWithFixes`). libyaml has
//   no way to go on after a problem, and the problems below arise only where
//   YAML 1.1 reads on, so a new reading is the one way to follow YAML 1.1.
//
// The rules, each with its reason:
//
//   1. A byte-order mark after a line break.
//      YAML 1.1 takes U+FEFF as a byte-order mark only at the very start of
//      the stream, where it chooses the encoding; anywhere else it is an
//      ordinary character (it may begin a plain scalar, or stand in a
//      quoted one). libyaml 0.2.5 also skips one at the start of a later
//      line where it looks for the next token, as if it were not there.
//      Every mark that starts a line is handed to libyaml as kMarkStandIn,
//      U+FDD0, a noncharacter of the same encoded length (three bytes in
//      UTF-8, one unit in UTF-16), which libyaml reads as any other letter;
//      a scalar that holds a stand-in put there for a mark gets the mark
//      back. A stand-in that the file itself holds is noted too, so the two
//      are told apart; only where an escape of a double-quoted scalar
//      ("\uFDD0") writes one as well can they not be, and the scalar keeps
//      libyaml's value.
//
//   2. "\/" in a double-quoted scalar.
//      YAML 1.1 has no such escape: a backslash before "/" is an unknown
//      escape, a syntax error. libyaml 0.2.5 takes it as "/" (a YAML 1.2
//      escape). Each "/" after an odd run of backslashes is noted on the way
//      in, and a double-quoted scalar that holds one fails as libyaml fails
//      on an unknown escape: "found unknown escape character" on its line.
//      Outside double quotes the note is unused: a backslash is a letter
//      there.
//
//   3. "," "[" or "]" inside a tag.
//      YAML 1.1 allows them in a tag (they are URI characters); libyaml 0.2.5
//      ends a tag's suffix there and then stops with "did not find expected
//      whitespace or line break" while scanning a tag. The character is
//      written percent-encoded (%2C, %5B, %5D), which libyaml decodes back
//      into the tag. Inside brackets libyaml ends a tag at "," without a
//      problem ("[!a,b]": an empty value tagged !a, then b); that reading
//      gives no problem to mend, and stays.
//
//   4. ":" right before "," "}" or "]" inside brackets.
//      YAML 1.1 ends a key whose value is empty there ("{a:}"); libyaml 0.2.5
//      stops with "found unexpected ':'". A space after the ":" gives
//      libyaml the same key with the same empty value.
//
//   5. A mended reading must end the first document as YAML 1.1 does.
//      libyaml 0.2.5 ends a document that has no "..." as soon as its root
//      node is complete, whatever follows: of "!a !b" (two tags on one node,
//      no YAML 1.1 document) it makes a document holding an empty scalar
//      tagged !a, and reports the stray "!b" only when the next document is
//      asked for, which never happens here. A mend of rule 3 or 4 can bring
//      a file to exactly that place ("![ !<g,>": the tag "![" mended, then a
//      second tag), and so would turn a syntax error into a loaded document.
//      A reading with mends therefore counts only when libyaml finds, after
//      the first document, the end of the stream, "---" or a directive;
//      otherwise the problem that called for the last mend stays. A file
//      that needs no mend is left to libyaml as it is: "!a !b" still loads
//      as an empty value tagged !a.
//
// Positions are libyaml's mark indexes: characters from the start of the
// stream, a leading byte-order mark not counted.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config.h"

struct yaml_parser_s;
struct yaml_event_s;

namespace imgcollect::config_internal {

// Rule 1: the mark, and the character handed to libyaml in its place.
inline constexpr char32_t kByteOrderMark = 0xFEFF;
inline constexpr std::string_view kByteOrderMarkUtf8 = "\xEF\xBB\xBF";
inline constexpr char32_t kMarkStandIn = 0xFDD0;
inline constexpr std::string_view kMarkStandInUtf8 = "\xEF\xB7\x90";

// Rules 3 and 4: a change to the file as libyaml gets it, at a character of
// the file.
struct InputFix {
  enum class Kind : std::uint8_t {
    kTagCharacter,  // rule 3: "," "[" or "]" inside a tag, written as %2C, %5B or %5D
    kEmptyValue,    // rule 4: "," "}" or "]" after "key:", a space put before it
  };
  std::size_t position = 0;  // counted in the file, before any change
  Kind kind = Kind::kTagCharacter;
  auto operator<=>(const InputFix&) const = default;
};

// Most places in one file that are mended by reading it again; each costs a
// reading of the whole file.
inline constexpr std::size_t kMaxInputFixes = 8;

// Text to put in at one character on the way to libyaml (UTF-8, ASCII only),
// and whether it replaces the character or goes before it.
struct Splice {
  std::string_view text;
  bool replaces = false;
};

// Rules 3 and 4: what `kind` puts in at the character `c`. Nothing when `c`
// is not a character the fix is for (libyaml then stops there again, and
// the problem stays).
Splice FixText(InputFix::Kind kind, char32_t c);

// Rules 3 and 4: the fix for the problem that stopped `parser`, whose problem
// mark is the character `problem_position` of the file; nullopt for a
// problem that YAML 1.1 has too.
std::optional<InputFix> FixFor(const yaml_parser_s& parser, std::size_t problem_position);

// Rule 5: false when the first document ended at `document_end` (its
// DOCUMENT-END event) without "...", before something that begins no
// document. Reads nothing more: libyaml has looked at that token already.
bool EndsAsYaml11(const yaml_parser_s& parser, const yaml_event_s& document_end);

// Rules 1 and 2 on the way out: a scalar as YAML 1.1 reads it.
struct Yaml11Scalar {
  // 1-based line of a "\/" in a double-quoted scalar, 0 for none: YAML 1.1
  // refuses it as "found unknown escape character".
  std::size_t unknown_escape_line = 0;
  // The value with each stand-in for a mark a mark again; nullopt when it
  // is libyaml's value unchanged.
  std::optional<std::string> restored;
};

// Rules 1 and 2, from the characters on their way in to the scalars that
// libyaml makes of them. ConfigInput shows every character once, in file
// order (`See`, or `SeePlain` for a run of `IsPlain` characters); the
// document builder asks for every scalar once, in file order (`Read`), and
// what lies before a scalar asked for is forgotten.
class CharacterNotes {
 public:
  // Printable ASCII that neither rule looks at ("/" and "\" excepted).
  static bool IsPlain(char c) { return c >= 0x20 && c < 0x7F && c != '/' && c != '\\'; }

  // The character `c`, at libyaml's `position` on the 0-based `line`, the
  // first of a line (not the stream's first) when `line_start`. True when it
  // goes to libyaml as kMarkStandIn (rule 1).
  bool See(char32_t c, std::size_t position, std::size_t line, bool line_start);
  // A run of IsPlain characters.
  void SeePlain() { odd_backslashes_ = false; }

  // The scalar `value` that libyaml read between the positions `begin` and
  // `end`. A stand-in for a mark becomes a mark again; where escapes of a
  // double-quoted scalar also wrote the stand-in, which is which cannot be
  // told, and the value stays as libyaml gave it.
  Yaml11Scalar Read(std::size_t begin, std::size_t end, bool double_quoted, std::string_view value);

 private:
  // A stand-in in the stream: put there for a mark, or the file's own.
  struct StandIn {
    std::size_t position;
    bool for_mark;
  };
  struct SlashEscape {
    std::size_t position;
    std::size_t line;  // 1-based
  };

  std::optional<std::string> RestoreMarks(std::size_t begin, std::size_t end, std::string_view value);
  std::size_t SlashEscapeLine(std::size_t begin, std::size_t end);

  bool odd_backslashes_ = false;  // the last characters were an odd run of "\"
  std::deque<StandIn> stand_ins_;
  std::deque<SlashEscape> slash_escapes_;
};

// One reading of the file with a set of fixes (sorted by position).
struct Reading {
  Result<Config> config;
  std::optional<InputFix> fix;  // the fix for the problem that stopped it
  bool ends_early = false;      // rule 5: the first document ended before a stray token
};
// Reads the file again with `fixes`; nullopt when it cannot be opened again.
using ReadAgain = std::function<std::optional<Reading>(const std::vector<InputFix>& fixes)>;

// Rules 3 to 5: from the `first` reading (without fixes), reads the file again
// with one more fix as long as a problem calls for one, up to
// kMaxInputFixes. A problem that its fix does not mend stays, and so does one
// whose fix gives a reading that rule 5 refuses.
Result<Config> ReadWithFixes(Reading first, const ReadAgain& read_again);

}  // namespace imgcollect::config_internal

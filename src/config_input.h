// Internal to the config module: the bytes of the configuration file on their
// way to libyaml, with the two characters libyaml 0.2.5 reads otherwise than
// YAML 1.1 marked, so that the parsed document reads as YAML 1.1 does.
//
// - A byte-order mark is special only at the very start of the stream, where
//   it chooses the encoding. libyaml also skips one at the start of any later
//   line, as if it were not there. Such a mark is handed on as kMarkStandIn,
//   an ordinary character of the same encoded length, and scalars that hold a
//   stand-in for a mark get the mark back (`RestoreMarks`).
// - "\/" is no escape of YAML 1.1; libyaml takes it as "/". Each "/" that
//   follows an odd run of backslashes is noted, and a double-quoted scalar
//   that holds one fails as an unknown escape does (`SlashEscapeLine`).
//
// Two more readings of libyaml's are mended by reading the file again with
// a change at the place where libyaml stopped (`InputFix`): it ends a tag at
// "," "[" or "]", which YAML 1.1 allows in tags, and it refuses a ":" right
// before "," "}" or "]" in brackets, where YAML 1.1 ends a key whose value is
// empty.
//
// Positions are libyaml's mark indexes: characters from the start of the
// stream, a leading byte-order mark not counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"

namespace imgcollect::config_internal {

// U+FDD0, a noncharacter: three bytes in UTF-8, one unit in UTF-16, as the mark.
inline constexpr char32_t kMarkStandIn = 0xFDD0;

// A change to the file as libyaml gets it, at a character of the file.
struct InputFix {
  enum class Kind : std::uint8_t {
    kTagCharacter,  // "," "[" or "]" inside a tag: written as %2C, %5B or %5D
    kEmptyValue,    // "," "}" or "]" after "key:": a space before it
  };
  std::size_t position = 0;  // counted in the file, before any change
  Kind kind = Kind::kTagCharacter;
  auto operator<=>(const InputFix&) const = default;
};

class ConfigInput {
 public:
  // `fixes` sorted by position.
  ConfigInput(platform::File& file, std::vector<InputFix> fixes) : file_(file), fixes_(std::move(fixes)) {}

  // Gives up to `size` bytes for libyaml; 0 at the end of the file.
  // Errors: the file's read failure.
  Result<std::size_t> Read(char* buffer, std::size_t size);

  // The scalar `value` that libyaml read between the positions `begin` and
  // `end`, with each stand-in that replaced a byte-order mark a mark again;
  // nullopt when there is none. Forgets every note before `begin`: scalars
  // come in the order of the file. Where escapes of a double-quoted scalar
  // also wrote the stand-in, which is which cannot be told: nullopt.
  std::optional<std::string> RestoreMarks(std::size_t begin, std::size_t end, std::string_view value);

  // The 1-based line of the first "\/" between `begin` and `end`, or 0.
  // Forgets every note before `begin`.
  std::size_t SlashEscapeLine(std::size_t begin, std::size_t end);

  // The position in the file of libyaml's position `position`.
  std::size_t FilePosition(std::size_t position) const;

 private:
  enum class Encoding : std::uint8_t { kUnknown, kUtf8, kUtf16Le, kUtf16Be };

  // A stand-in character in the stream: put there for a mark, or written so.
  struct StandIn {
    std::size_t position;
    bool for_mark;
  };
  struct SlashEscape {
    std::size_t position;
    std::size_t line;
  };

  // Reads more of the file into raw_; false at its end.
  Result<bool> Fill();
  void DetectEncoding();
  // Moves the complete characters of raw_ into ready_, changed where needed.
  void Pass(bool at_end);
  // Notes one character at `bytes` (`width` bytes long, in the file's
  // encoding), changes it in place where it keeps its length, and gives the
  // text to put before it (UTF-8, "" mostly) and whether that text replaces it.
  struct Splice {
    std::string_view text;
    bool replaces = false;
  };
  Splice See(char32_t c, char* bytes, std::size_t width);
  std::size_t PlainRun(std::size_t from);
  std::size_t NextFixPosition();
  // What a fix puts in at character `c`; nothing when `c` is not the
  // character the fix is for (libyaml then stops there again).
  static Splice Fix(InputFix::Kind kind, char32_t c);
  void AppendEncoded(std::string_view ascii);

  platform::File& file_;
  Encoding encoding_ = Encoding::kUnknown;
  std::string raw_;      // read, not yet looked at
  std::string ready_;    // looked at, not yet handed to libyaml
  std::size_t ready_offset_ = 0;
  bool end_ = false;

  std::size_t position_ = 0;  // of the next character
  std::size_t line_ = 0;      // 0-based, as libyaml counts
  bool line_start_ = true;
  bool after_cr_ = false;
  bool odd_backslashes_ = false;
  std::deque<StandIn> stand_ins_;
  std::deque<SlashEscape> slash_escapes_;

  std::vector<InputFix> fixes_;
  std::size_t next_fix_ = 0;
  std::size_t file_position_ = 0;  // of the next character, in the file
  // Characters added, each at the position (libyaml's) where they begin.
  std::vector<std::pair<std::size_t, std::size_t>> added_;
};

}  // namespace imgcollect::config_internal

// Internal to the config module: the bytes of the configuration file on their
// way to libyaml. The file is decoded only as far as needed to count
// characters and lines as libyaml does, and to apply libyaml 0.2.5's mends
// on the way in (config_libyaml.h, rules 1 to 4): a byte-order mark at a line
// start handed on as a stand-in, "\/" noted, and the fixes of an earlier
// reading put in. What was noted is asked for scalar by scalar (`notes`).
//
// Positions are libyaml's mark indexes: characters from the start of the
// stream, a leading byte-order mark not counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config_libyaml.h"
#include "platform/platform.h"

namespace imgcollect::config_internal {

class ConfigInput {
 public:
  // `fixes` sorted by position.
  ConfigInput(platform::File& file, std::vector<InputFix> fixes) : file_(file), fixes_(std::move(fixes)) {}

  // Gives up to `size` bytes for libyaml; 0 at the end of the file.
  // Errors: the file's read failure.
  Result<std::size_t> Read(char* buffer, std::size_t size);

  // What rules 1 and 2 of config_libyaml.h noted on the way in, for the
  // scalars to come.
  CharacterNotes& notes() { return notes_; }

  // The position in the file of libyaml's position `position`.
  std::size_t FilePosition(std::size_t position) const;

 private:
  enum class Encoding : std::uint8_t { kUnknown, kUtf8, kUtf16Le, kUtf16Be };

  // Reads more of the file into raw_; false at its end.
  Result<bool> Fill();
  void DetectEncoding();
  // Moves the complete characters of raw_ into ready_, changed where needed.
  void Pass(bool at_end);
  // Notes one character at `bytes` (`width` bytes long, in the file's
  // encoding), changes it in place where it keeps its length, and gives the
  // text to put before it or in its place ("" mostly).
  Splice See(char32_t c, char* bytes, std::size_t width);
  std::size_t PlainRun(std::size_t from);
  std::size_t NextFixPosition();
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
  CharacterNotes notes_;

  std::vector<InputFix> fixes_;
  std::size_t next_fix_ = 0;
  std::size_t file_position_ = 0;  // of the next character, in the file
  // Characters added, each at the position (libyaml's) where they begin.
  std::vector<std::pair<std::size_t, std::size_t>> added_;
};

}  // namespace imgcollect::config_internal

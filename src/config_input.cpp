// The configuration file's bytes on their way to libyaml: decoded only as far
// as needed to count characters and lines as libyaml does and to apply the
// mends of config_libyaml.h where they fall.
#include "config_input.h"

#include <algorithm>
#include <string_view>

#include "common/utf8.h"

namespace imgcollect::config_internal {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr char32_t kNotACharacter = 0xFFFFFFFF;  // a malformed sequence: libyaml reports it

// libyaml's line breaks: LF, CR (CR LF counts once), NEL, LS and PS.
bool IsBreak(char32_t c) { return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

// The length of the UTF-8 sequence that `lead` begins; 1 for a byte that
// begins none (libyaml rejects it).
std::size_t Utf8Width(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

// Where the next fix applies, npos for none. One fix a character: a second
// one at the same place is passed over.
std::size_t ConfigInput::NextFixPosition() {
  while (next_fix_ < fixes_.size() && fixes_[next_fix_].position < file_position_) ++next_fix_;
  return next_fix_ < fixes_.size() ? fixes_[next_fix_].position : std::string::npos;
}

// A run of plain characters (CharacterNotes::IsPlain) from raw_[from] on, up
// to the next fix: it changes nothing but the counts, so it is only counted.
// Gives its length.
std::size_t ConfigInput::PlainRun(std::size_t from) {
  std::size_t end = raw_.size();
  if (const std::size_t fix = NextFixPosition(); fix != std::string::npos) {
    end = std::min(end, from + (fix - file_position_));
  }
  std::size_t i = from;
  while (i < end && CharacterNotes::IsPlain(raw_[i])) ++i;
  const std::size_t run = i - from;
  if (run != 0) {
    position_ += run;
    file_position_ += run;
    line_start_ = after_cr_ = false;
    notes_.SeePlain();
  }
  return run;
}

Result<std::size_t> ConfigInput::Read(char* buffer, std::size_t size) {
  while (ready_offset_ == ready_.size()) {
    ready_.clear();
    ready_offset_ = 0;
    if (end_) return std::size_t{0};
    Result<bool> more = Fill();
    if (!more) return more.error();
    // libyaml looks at up to three bytes for the byte-order mark.
    if (encoding_ == Encoding::kUnknown) {
      if (more.value() && raw_.size() < 3) continue;
      DetectEncoding();
    }
    Pass(!more.value());
  }
  const std::size_t n = std::min(size, ready_.size() - ready_offset_);
  ready_.copy(buffer, n, ready_offset_);
  ready_offset_ += n;
  return n;
}

Result<bool> ConfigInput::Fill() {
  const std::size_t old = raw_.size();
  raw_.resize(old + kChunk);
  Result<std::size_t> n = file_.Read(raw_.data() + old, kChunk);
  raw_.resize(old + (n ? n.value() : 0));
  if (!n) return n.error();
  if (n.value() == 0) end_ = true;
  return n.value() != 0;
}

// As libyaml decides: by the byte-order mark, else UTF-8. The mark itself
// goes on unchanged and uncounted.
void ConfigInput::DetectEncoding() {
  std::size_t mark = 0;
  if (raw_.starts_with("\xFF\xFE")) {
    encoding_ = Encoding::kUtf16Le, mark = 2;
  } else if (raw_.starts_with("\xFE\xFF")) {
    encoding_ = Encoding::kUtf16Be, mark = 2;
  } else {
    encoding_ = Encoding::kUtf8;
    if (raw_.starts_with(kByteOrderMarkUtf8)) mark = 3;
  }
  ready_.append(raw_, 0, mark);
  raw_.erase(0, mark);
}

void ConfigInput::Pass(bool at_end) {
  std::size_t i = 0;
  std::size_t done = 0;  // raw_ before this is in ready_
  while (i < raw_.size()) {
    if (encoding_ == Encoding::kUtf8) {
      if (const std::size_t run = PlainRun(i); run != 0) {
        i += run;
        continue;
      }
    }
    char* at = raw_.data() + i;
    const auto* bytes = reinterpret_cast<const unsigned char*>(at);
    const std::size_t left = raw_.size() - i;
    std::size_t width;
    char32_t c;
    if (encoding_ == Encoding::kUtf8) {
      width = Utf8Width(bytes[0]);
      if (width > left) break;
      const DecodedCodePoint decoded = DecodeUTF8(std::string_view(at, width));
      c = decoded.length == width ? decoded.code_point : kNotACharacter;
    } else {
      if (left < 2) break;
      const bool le = encoding_ == Encoding::kUtf16Le;
      const auto unit = [&](std::size_t k) -> char32_t {
        return le ? bytes[k] | bytes[k + 1] << 8 : bytes[k] << 8 | bytes[k + 1];
      };
      c = unit(0);
      width = 2;
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (left < 4) break;
        const char32_t low = unit(2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          width = 4;
        } else {
          c = kNotACharacter;
        }
      }
    }
    if (const Splice splice = See(c, at, width); !splice.text.empty()) {
      ready_.append(raw_, done, i - done);
      AppendEncoded(splice.text);
      done = splice.replaces ? i + width : i;
    }
    i += width;
  }
  // What is left is the start of a character; at the end of the file libyaml
  // gets it as it is and reports it.
  const std::size_t whole = at_end ? raw_.size() : i;
  ready_.append(raw_, done, whole - done);
  raw_.erase(0, whole);
}

void ConfigInput::AppendEncoded(std::string_view ascii) {
  for (const char ch : ascii) {
    if (encoding_ == Encoding::kUtf16Le) {
      ready_ += ch;
      ready_ += '\0';
    } else if (encoding_ == Encoding::kUtf16Be) {
      ready_ += '\0';
      ready_ += ch;
    } else {
      ready_ += ch;
    }
  }
}

Splice ConfigInput::See(char32_t c, char* bytes, std::size_t width) {
  Splice splice;
  if (NextFixPosition() == file_position_) {
    splice = FixText(fixes_[next_fix_++].kind, c);
    if (!splice.text.empty()) {
      const std::size_t added = splice.text.size() - (splice.replaces ? 1 : 0);
      added_.emplace_back(position_, added);
      position_ += added;
    }
  }
  ++file_position_;
  if (notes_.See(c, position_, line_, line_start_)) {
    // Rule 1: the mark goes on as the stand-in, of the same width.
    if (encoding_ == Encoding::kUtf8) {
      kMarkStandInUtf8.copy(bytes, width);
    } else {
      const bool le = encoding_ == Encoding::kUtf16Le;
      bytes[le ? 0 : 1] = static_cast<char>(kMarkStandIn & 0xFF);
      bytes[le ? 1 : 0] = static_cast<char>(kMarkStandIn >> 8);
    }
  }
  if (IsBreak(c) && !(c == '\n' && after_cr_)) ++line_;
  after_cr_ = c == '\r';
  line_start_ = IsBreak(c);
  ++position_;
  return splice;
}

std::size_t ConfigInput::FilePosition(std::size_t position) const {
  std::size_t in_file = position;
  for (const auto& [at, count] : added_) {
    if (at < position) in_file -= std::min(count, position - at);
  }
  return in_file;
}

}  // namespace imgcollect::config_internal

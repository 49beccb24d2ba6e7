/*
 * Escapes and unescapes text byte by byte, each in one pass; decoding copies "+" unchanged, so it
 * does not undo SpaceForm::kPlus.
 */
#include "common/percent.h"

#include "common/hex.h"

namespace imgcollect {
namespace {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

}  // namespace

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string PercentEncode(std::string_view text, bool (*stays)(char), SpaceForm space) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (stays(c)) {
      out += c;
    } else if (c == ' ' && space == SpaceForm::kPlus) {
      out += '+';
    } else {
      // Where char is signed, a byte such as 0xE9 is negative, and shifting it would index before
      // the table.
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kUpperHexDigits[byte >> 4];
      out += kUpperHexDigits[byte & 0x0F];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" with fewer than two characters after it is copied, as in "5%4"; decoded bytes are not
    // read again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && common::IsHexDigit(text[i + 1]) &&
        common::IsHexDigit(text[i + 2])) {
      out.push_back(static_cast<char>(common::HexDigitValue(text[i + 1]) * 16 +
                                      common::HexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace imgcollect

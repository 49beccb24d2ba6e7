/*
 * Turns bytes into padded Base64 text and back, three bytes to four characters, by way of a 24-bit
 * value. Encoding accepts all input, while decoding gives nothing as soon as a length or character
 * breaks the grouping.
 */
#include "common/base64.h"

#include <cstddef>
#include <cstdint>

namespace imgcollect {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr std::size_t kGroup = 4;   // characters of one group
constexpr std::size_t kBytes = 3;   // bytes of one group
// Of a last group, at most the last two characters may be padding.
constexpr std::size_t kFirstPadPosition = 2;

// The six bits `c` stands for, or -1 when it is not in the alphabet.
int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + kBytes - 1) / kBytes * kGroup);
  const auto byte = [&](std::size_t at) -> std::uint32_t {
    // The unsigned cast stops bytes from 0x80 up from sign-extending over the rest of the group;
    // positions past the end read as zero.
    return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0u;
  };
  for (std::size_t i = 0; i < bytes.size(); i += kBytes) {
    // A lone "M" (0x4D) gives v = 0x4D0000, sextets 19 and 16, written "TQ==".
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    const std::size_t present = bytes.size() - i;  // bytes of this group, 1 or more
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += present > 1 ? kAlphabet[v >> 6 & 63] : kPad;
    out += present > 2 ? kAlphabet[v & 63] : kPad;
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (const char c : text) {
    // Dropped before the length test, so wrapped text still counts in fours; blanks and tabs are
    // kept and refused.
    if (!IsLineBreak(c)) chars += c;
  }
  // Text missing its padding fails here; empty text passes and decodes to an empty string.
  if (chars.size() % kGroup != 0) return std::nullopt;
  std::string out;
  out.reserve(chars.size() / kGroup * kBytes);
  for (std::size_t at = 0; at < chars.size(); at += kGroup) {
    const bool last = at + kGroup == chars.size();
    std::uint32_t bits = 0;
    std::size_t padding = 0;
    for (std::size_t k = 0; k < kGroup; ++k) {
      const char c = chars[at + k];
      int sextet = 0;
      // A "=" anywhere else reaches SextetOf, which refuses it.
      if (c == kPad && last && k >= kFirstPadPosition) {
        ++padding;
      } else {
        if (padding > 0) return std::nullopt;  // data after "="
        sextet = SextetOf(c);
        if (sextet < 0) return std::nullopt;
      }
      // Padding shifts in zeros, so the first byte stays at bits 16 to 23: "TQ==" gives 0x4D0000
      // and, with padding 2, only "M".
      bits = bits << 6 | static_cast<std::uint32_t>(sextet);
    }
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (padding < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

}  // namespace imgcollect

/*
 * Decodes one code point: the lead byte sets the length and the first bits, continuation bytes add
 * six bits each, and range checks reject what the lead byte alone cannot.
 */
#include "common/utf8.h"

namespace imgcollect {
namespace {

constexpr std::uint32_t kHighestCodePoint = 0x10FFFF;
constexpr std::uint32_t kFirstSurrogate = 0xD800;
constexpr std::uint32_t kLastSurrogate = 0xDFFF;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DecodedCodePoint DecodeUTF8(std::string_view text) {
  if (text.empty()) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // A NUL byte also gives code point 0, so only the length tells it from a failure.
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  std::uint32_t shortest = 0;  // the lowest code point this length may carry
  std::uint32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, shortest = 0x80, code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, shortest = 0x800, code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, shortest = 0x10000, code_point = lead & 0x07u;
  } else {
    return {};  // a continuation byte, C0, C1 or F5 to FF
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if (!IsContinuation(byte(i))) return {};
    // For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (byte(i) & 0x3Fu);
  }
  // E0 80 80 has an accepted lead but gives 0, below 0x800; F4 90 80 80 gives 0x110000, above the
  // limit.
  if (code_point < shortest || code_point > kHighestCodePoint) return {};
  if (code_point >= kFirstSurrogate && code_point <= kLastSurrogate) return {};
  return {code_point, length};
}

}  // namespace imgcollect

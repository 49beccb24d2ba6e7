// Hexadecimal digits: reading one, and writing a number in a fixed width.
#pragma once

#include <cstdint>
#include <string>

namespace imgcollect::common {

constexpr bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit (either case).
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Appends the lowest `digits` hexadecimal digits of `value` (lower case,
// leading zeros kept) to `out`.
inline void AppendHex(std::string& out, std::uint32_t value, int digits) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

}  // namespace imgcollect::common

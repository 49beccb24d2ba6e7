// Fixed-width lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <string>

namespace imgcollect::common {

// Appends the lowest `digits` hexadecimal digits of `value` (lower case,
// leading zeros kept) to `out`.
inline void AppendHex(std::string& out, std::uint32_t value, int digits) {
  constexpr char kHexDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

}  // namespace imgcollect::common

// Test bodies whose content shows where a piece went missing or moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace imgcollect::test {

// `size` bytes of a xorshift sequence (a longer body starts with the bytes
// of a shorter one): a piece lost, doubled or moved does not compare equal.
inline std::string PatternBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

}  // namespace imgcollect::test

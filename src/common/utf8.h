// UTF-8 decoding one code point at a time, by RFC 3629: shortest forms only,
// no surrogates, nothing above U+10FFFF. What happens to bytes that begin no
// valid sequence is each caller's own rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace imgcollect {

struct DecodedCodePoint {
  std::uint32_t code_point = 0;
  std::size_t length = 0;  // bytes of the sequence, 1 to 4; 0 when there is none
};

// The code point at the front of `text`.
// - A valid sequence: its code point and its length.
// - No valid sequence there: length 0 and code point 0. That is the case for
//   an empty `text`, a continuation byte, the lead bytes C0, C1 and F5 to FF,
//   a lead byte not followed by enough continuation bytes (before the end of
//   `text` or before another byte), an overlong form, a surrogate
//   (U+D800 to U+DFFF) and a value above U+10FFFF.
DecodedCodePoint DecodeUTF8(std::string_view text);

}  // namespace imgcollect

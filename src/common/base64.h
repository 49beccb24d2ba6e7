// Base64 with the standard alphabet ("A" to "Z", "a" to "z", "0" to "9", "+",
// "/") and "=" padding (RFC 4648, section 4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace imgcollect {

// `bytes` as Base64: four characters for every three bytes, the last group
// padded with "=" (one byte left: "xx==", two bytes left: "xxx=").
std::string EncodeBase64(std::string_view bytes);

// The bytes `text` stands for, or nullopt when it is not Base64.
// - Carriage returns and line feeds anywhere are skipped; every other
//   character counts (a space or a tab makes the text invalid).
// - What remains is groups of four characters of the alphabet; its length is
//   a multiple of four (the empty text gives no bytes).
// - Only the last group may end in "=" (three characters and "=") or "=="
//   (two characters and "=="); no character of the alphabet follows an "=".
// - Bits of the last character that fall beyond the last whole byte are
//   ignored ("QR==" gives "A" as "QQ==" does).
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace imgcollect

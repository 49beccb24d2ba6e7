// Percent-encoding (RFC 3986, section 2.1): each byte outside a given set
// becomes "%" and two upper-case hexadecimal digits; and decoding.
#pragma once

#include <string>
#include <string_view>

namespace imgcollect {

// The unreserved characters of RFC 3986: "A" to "Z", "a" to "z", "0" to "9",
// "-", ".", "_" and "~".
bool IsUnreserved(char c);

// What becomes of a space that is not in the set left as it stands.
enum class SpaceForm {
  kEscaped,  // "%20"
  kPlus,     // "+", as in HTML form data
};

// `text` with every byte for which `stays` is false written as "%HH" (a space
// as `space` says); the bytes for which it is true are copied, "%" included
// when it is in the set. Bytes above 0x7F are escaped one by one unless
// `stays` keeps them.
std::string PercentEncode(std::string_view text, bool (*stays)(char),
                          SpaceForm space = SpaceForm::kEscaped);

// `text` with every "%" followed by two hexadecimal digits (either case)
// replaced by the byte they write; any other "%" stays as it is.
std::string PercentDecode(std::string_view text);

}  // namespace imgcollect

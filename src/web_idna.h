// International host names in the ASCII form that name resolution and the
// Host header take: each label with characters beyond ASCII becomes "xn--"
// and its Punycode (RFC 3492). In a name that has such characters, ASCII
// letters are folded to lower case and the others are taken as written (links
// carry names in their usual lower-case, composed form); a name all in ASCII
// stays as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace imgcollect::web {

// The ASCII form of `host`, or nullopt when it is not valid UTF-8.
std::optional<std::string> HostToASCII(std::string_view host);

}  // namespace imgcollect::web

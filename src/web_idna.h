// International host names in the ASCII form that name resolution and the
// Host header take, mapped as every client maps them first: UTS 46
// (Unicode IDNA Compatibility Processing), non-transitional, through
// libidn2, with the flags libcurl gives it. Upper case is folded
// ("BÜCHER.de" is "xn--bcher-kva.de"), decomposed accents are composed,
// fullwidth forms and ligatures are mapped ("ﬁ" is "fi"), and the full stops
// U+3002, U+FF0E and U+FF61 separate labels as "." does. A name all in ASCII
// stays exactly as written, without any call to the library.
//
// Names the library refuses. libidn2 refuses a whole name for any one label
// it finds wrong, even an ASCII one, while hosts go by such names all the
// same and other clients reach them: symbols and emoji ("i❤.ws"), a label
// that begins or ends with a hyphen or has "--" in its third and fourth
// places (browsers allow both), a label that breaks the right-to-left rule.
// Such a name is taken label by label instead, "." and the three other full
// stops between them:
// - a label all in ASCII has its letters folded to lower case and stays as
//   it is otherwise;
// - any other label is mapped by libidn2 alone, non-transitional first, and
//   when that refuses it, transitional, which skips the checks of labels:
//   the lookup libcurl itself falls back to ("i❤" is "xn--i-7iq", as libcurl
//   and browsers send it);
// - a label that both refuse ("-bücher", "bü--cher") is converted without
//   mapping: ASCII letters folded to lower case, the other characters taken
//   as written, and the Punycode of that ("xn---bcher-4ya", the name
//   browsers reach).
// So a name the library accepts is what libcurl and browsers send, and one
// it refuses is still sent, as near to what browsers send as it can be.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace imgcollect::web {

// The ASCII form of `host`, or nullopt when it is not valid UTF-8.
std::optional<std::string> HostToASCII(std::string_view host);

}  // namespace imgcollect::web

// Quoting of texts inside error descriptions: double quotes around the text,
// a backslash before a double quote or backslash, and escapes for everything
// that cannot be printed.
#pragma once

#include <string>
#include <string_view>

namespace imgcollect::web {

// "\a\b\f\n\r\t\v" get their one-letter escapes; other control bytes and bytes
// that are not valid UTF-8 become \xHH; other code points that cannot be
// printed become \uHHHH or \UHHHHHHHH; printable characters stay as they are.
std::string Quote(std::string_view text);

}  // namespace imgcollect::web

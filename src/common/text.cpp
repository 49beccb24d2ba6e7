/*
 * Folds, compares and trims text byte by byte; the trimming functions return views into the
 * caller's characters, which must outlive them.
 */
#include "common/text.h"

#include <algorithm>

namespace imgcollect {

std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::string_view TrimStart(std::string_view text, std::string_view set) {
  const std::size_t first = text.find_first_not_of(set);
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view TrimEnd(std::string_view text, std::string_view set) {
  const std::size_t last = text.find_last_not_of(set);
  // `last` is an index, so "ab" and two spaces give 1 and keep 2 bytes.
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view Trim(std::string_view text, std::string_view set) {
  return TrimEnd(TrimStart(text, set), set);
}

}  // namespace imgcollect

// ASCII letter case and trimming, for the protocol texts the tool reads
// (header fields, schemes, host names, proxy lists): only "A" to "Z" fold,
// whatever the locale, and every other byte stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace imgcollect {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string AsciiLowered(std::string_view text);

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Space, tab, carriage return and line feed.
inline constexpr std::string_view kWhitespace = " \t\r\n";

// `text` without the bytes of `set` at its start, at its end, or at both.
std::string_view TrimStart(std::string_view text, std::string_view set = kWhitespace);
std::string_view TrimEnd(std::string_view text, std::string_view set = kWhitespace);
std::string_view Trim(std::string_view text, std::string_view set = kWhitespace);

}  // namespace imgcollect

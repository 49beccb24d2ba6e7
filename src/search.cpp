// The request of one result page: the escaped query, the start index and the
// request URL.
#include "search.h"

#include <array>
#include <cstdint>
#include <string>

namespace imgcollect {
namespace {

constexpr std::array<char, 16> kUpperHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                  '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// A to Z, a to z, 0 to 9 and "-._~": copied unchanged into a query component.
bool IsUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
         byte == '~';
}

}  // namespace

std::string EscapeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte)) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHexDigits[byte >> 4];
      out += kUpperHexDigits[byte & 0x0F];
    }
  }
  return out;
}

std::int64_t SearchStartIndex(std::int64_t page, std::int64_t results_per_page) {
  // Unsigned arithmetic wraps where signed overflow would be undefined; the
  // conversion back is two's complement.
  const std::uint64_t start =
      (static_cast<std::uint64_t>(page) - 1u) * static_cast<std::uint64_t>(results_per_page) + 1u;
  return static_cast<std::int64_t>(start);
}

std::string BuildSearchURL(std::string_view escaped_query, std::string_view cx,
                           std::string_view key, std::int64_t start, std::string_view service) {
  // cx and key go in as they are: the service receives them unchanged.
  std::string url;
  url.reserve(service.size() + kSearchPath.size() + escaped_query.size() + cx.size() +
              key.size() + 64);
  url += service;
  url += kSearchPath;
  url += "?q=";
  url += escaped_query;
  url += "&cx=";
  url += cx;
  url += "&key=";
  url += key;
  url += "&searchType=image&start=";
  url += std::to_string(start);
  return url;
}

}  // namespace imgcollect

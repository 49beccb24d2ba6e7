// The request of one result page: the escaped query, the start index and the
// request URL.
#include "search.h"

#include <cstdint>
#include <string>

#include "common/percent.h"

namespace imgcollect {

std::string EscapeQueryComponent(std::string_view text) {
  return PercentEncode(text, IsUnreserved, SpaceForm::kPlus);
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

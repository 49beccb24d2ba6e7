// Image search: the request of one result page and the page loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config.h"
#include "report.h"
#include "storage.h"
#include "web.h"

namespace imgcollect {

// Scheme and host of the custom search service; the path is fixed.
inline constexpr std::string_view kSearchService = "https://www.googleapis.com";
inline constexpr std::string_view kSearchPath = "/customsearch/v1";
inline constexpr std::int64_t kHighestStartIndex = 91;
inline constexpr std::chrono::seconds kSearchTimeLimit{15};
inline constexpr std::chrono::seconds kPagePause{1};
// The most of a result page (after decoding) that is held: a real page is
// some 10-60 KB, and a page answer that grows without bound (a small gzip can
// decode to gigabytes) must not take the memory with it.
inline constexpr std::size_t kPageSizeLimit = 4 * 1024 * 1024;

// --- The request of one page ---

std::string EscapeQueryComponent(std::string_view text);
std::int64_t SearchStartIndex(std::int64_t page, std::int64_t results_per_page);
std::string BuildSearchURL(std::string_view escaped_query, std::string_view cx,
                           std::string_view key, std::int64_t start,
                           std::string_view service = kSearchService);

// --- The page loop ---

// What reading links keeps from one page to the next: the JSON reader and the
// padded copy of the page text, whose buffers grow to the largest page read.
// The run owns one, so that each page does not set up buffers anew.
class LinkReader {
 public:
  LinkReader();
  ~LinkReader();
  LinkReader(const LinkReader&) = delete;
  LinkReader& operator=(const LinkReader&) = delete;

 private:
  friend std::vector<std::string> ExtractImageLinks(std::string_view body, LinkReader& reader);
  struct State;
  std::unique_ptr<State> state_;
};

// The `link` values of the elements of the top-level `items` array, in order.
std::vector<std::string> ExtractImageLinks(std::string_view body, LinkReader& reader);
// The same with a reader of its own.
std::vector<std::string> ExtractImageLinks(std::string_view body);

struct SearchRunOptions {
  const ReportWriter* out = nullptr;  // required
  std::string service = std::string(kSearchService);
  std::chrono::milliseconds page_time_limit = kSearchTimeLimit;
  std::chrono::milliseconds page_pause = kPagePause;
  std::size_t page_size_limit = kPageSizeLimit;
  DownloadOptions download;  // its `out` is set from `out` when empty
};

// The whole run, every request through `client`. Fails only when a page's
// request URL is an invalid address.
Result<void> FetchGoogleImages(const Config& config, WebClient& client,
                               const SearchRunOptions& options);

}  // namespace imgcollect

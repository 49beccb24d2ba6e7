// The search run: one result page after the other, each page's links handed
// to DownloadImage, until a limit is reached.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "search.h"
#include "web.h"

namespace imgcollect {
namespace {

// Reads the rest of a body into `body`. On a read failure `body` keeps what
// arrived before it.
Result<void> ReadWholeBody(Response& response, std::string& body) {
  constexpr std::size_t kPiece = kCopyBufferSize;
  for (;;) {
    const std::size_t filled = body.size();
    body.resize(filled + kPiece);
    Result<std::size_t> read = response.Read(body.data() + filled, kPiece);
    body.resize(filled + (read ? read.value() : 0));
    if (!read) return read.error();
    if (read.value() == 0) return {};
  }
}

enum class PageEnd {
  kPassedOver,  // the page failed and was reported; the next follows at once
  kRead,        // the body was read whole and its links worked through
};

struct Run {
  const Config& config;
  const SearchRunOptions& options;
  const ReportWriter& out;
  DownloadOptions download;
  std::string query_folder;
  std::int64_t image_counter = 0;

  bool ImageLimitReached() const { return image_counter >= config.MaxImages; }

  void DownloadLinks(const std::vector<std::string>& links) {
    for (const std::string& link : links) {
      if (ImageLimitReached()) return;
      Result<void> stored = DownloadImage(link, query_folder, image_counter, download);
      if (!stored) {
        out.Line("⚠️ Skipped Failed Image: " + link + ", Error: " + stored.error().description);
        continue;  // the next link takes the same sequence number
      }
      ++image_counter;
    }
  }

  // Requests one page and works through it. Fails only when the request URL
  // is an invalid address.
  Result<PageEnd> Page(const std::string& url) {
    out.Line("Requesting: " + url);  // the writer hides the key
    WebOutcome outcome = WebGet(url, options.page_time_limit, config.GoogleAPIKey);
    if (auto* invalid = std::get_if<InvalidAddress>(&outcome)) return Error{invalid->description};
    if (auto* failure = std::get_if<TransferFailure>(&outcome)) {
      out.Line("❌ Google API Timeout: " + failure->description);
      return PageEnd::kPassedOver;
    }
    Response& response = std::get<Response>(outcome);
    const int status = response.status();
    std::string body;
    Result<void> read = ReadWholeBody(response, body);
    response.Release();
    if (status != 200) {
      // Printed as received; what arrived before a read failure is printed.
      out.Line("Google API Response: " + body);
      return PageEnd::kPassedOver;
    }
    if (!read) {
      out.Line("❌ Error reading API response: " + read.error().description);
      return PageEnd::kPassedOver;
    }
    DownloadLinks(ExtractImageLinks(body));
    return PageEnd::kRead;
  }
};

}  // namespace

Result<void> FetchGoogleImages(const Config& config, const SearchRunOptions& options) {
  Run run{config, options, *options.out, options.download, PrepareFolders(config)};
  if (!run.download.out) run.download.out = options.out;
  const std::string query = EscapeQueryComponent(config.SearchQuery);

  for (std::int64_t page = 1; page <= config.MaxPages; ++page) {
    if (run.ImageLimitReached()) break;
    const std::int64_t start = SearchStartIndex(page, config.ResultsPerPage);
    if (start > kHighestStartIndex) break;  // ends the run; no later page is tried

    const std::string url =
        BuildSearchURL(query, config.CX, config.GoogleAPIKey, start, options.service);
    Result<PageEnd> end = run.Page(url);
    if (!end) return end.error();
    // The run pauses with the same sleeper as its downloads.
    if (end.value() == PageEnd::kRead) Pause(options.download.sleep, options.page_pause);

    if (page == std::numeric_limits<std::int64_t>::max()) break;  // no page after the last
  }
  return {};
}

}  // namespace imgcollect

// The search run: one result page after the other, each page's links handed
// to DownloadImage, until a limit is reached.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "search.h"
#include "web.h"

namespace imgcollect {
namespace {

// "4 MiB" for a whole number of MiB, else the number of bytes.
std::string SizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Reads the rest of a body into `body`, holding at most `limit` bytes: its
// storage grows to what the body needs, never past the limit and a byte. On
// a read failure `body` keeps what arrived before it; a body longer than
// `limit` fails as soon as it is seen, with its first `limit` bytes kept.
Result<void> ReadPageBody(Response& response, std::size_t limit, std::vector<char>& body) {
  for (;;) {
    const std::size_t filled = body.size();
    // One byte past the limit tells a longer body from one of the limit's size.
    const std::size_t room = std::min(kCopyBufferSize, limit + 1 - filled);
    if (body.capacity() < filled + room) {
      body.reserve(std::min(std::max(2 * body.capacity(), filled + room), limit + 1));
    }
    body.resize(filled + room);
    Result<std::size_t> read = response.Read(body.data() + filled, room);
    body.resize(filled + (read ? read.value() : 0));
    if (!read) return read.error();
    if (read.value() == 0) return {};
    if (body.size() > limit) {
      body.resize(limit);
      return Error{"response body larger than " + SizeText(limit) +
                       ", the most a result page may hold",
                   ErrorKind::kRead};
    }
  }
}

enum class PageEnd {
  kPassedOver,  // the page failed and was reported; the next follows at once
  kRead,        // the body was read whole and its links worked through
};

struct Run {
  const Config& config;
  WebClient& client;
  const SearchRunOptions& options;
  const ReportWriter& out;
  DownloadOptions download;
  std::string query_folder;
  std::int64_t image_counter = 0;
  LinkReader link_reader;

  bool ImageLimitReached() const { return image_counter >= config.MaxImages; }

  void DownloadLinks(const std::vector<std::string>& links) {
    for (const std::string& link : links) {
      if (ImageLimitReached()) return;
      Result<void> stored = DownloadImage(client, link, query_folder, image_counter, download);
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
    Result<Response> fetched = WebGet(client, url, options.page_time_limit, config.GoogleAPIKey);
    if (!fetched) {
      if (fetched.error().kind == ErrorKind::kInvalidAddress) return fetched.error();
      out.Line("❌ Google API Timeout: " + fetched.error().description);
      return PageEnd::kPassedOver;
    }
    Response& response = fetched.value();
    const int status = response.status();
    std::vector<char> bytes;
    Result<void> read = ReadPageBody(response, options.page_size_limit, bytes);
    response.Release();
    const std::string_view body(bytes.data(), bytes.size());
    if (status != 200) {
      // Printed as received; what arrived before a read failure, or up to
      // the limit, is printed.
      out.Line("Google API Response: ", body);
      return PageEnd::kPassedOver;
    }
    if (!read) {
      out.Line("❌ Error reading API response: " + read.error().description);
      return PageEnd::kPassedOver;
    }
    DownloadLinks(ExtractImageLinks(body, link_reader));
    return PageEnd::kRead;
  }
};

}  // namespace

Result<void> FetchGoogleImages(const Config& config, WebClient& client,
                               const SearchRunOptions& options) {
  Run run{config, client, options, *options.out, options.download, PrepareFolders(config), 0, {}};
  if (!run.download.out) run.download.out = options.out;
  run.download.hide = config.GoogleAPIKey;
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

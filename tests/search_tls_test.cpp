// The search run against a search service that answers over TLS with a page
// that neither Content-Length nor chunks frame, so that the page ends when
// its connection closes: a page closed without close_notify may be cut
// short, and none of its links is used, not even those that arrived whole;
// a page closed after close_notify is whole.
//
// The service runs on loopback with a certificate of the test CA, which only
// the private mount namespace of the inner test trusts (support/tls.h).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "search.h"
#include "support/http_raw.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/tls.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;

constexpr const char* kKey = "AIzaTlsPageKey-0123";
constexpr const char* kServicePath = "/customsearch/v1";
constexpr milliseconds kPause = 13ms;  // recorded, never slept

std::string Page(const std::vector<std::string>& links) {
  std::string body = "{\n \"kind\": \"customsearch#search\",\n \"items\": [";
  for (std::size_t i = 0; i < links.size(); ++i) {
    body += (i ? ",\n" : "\n");
    body += "  {\"title\": \"t\", \"link\": \"" + links[i] + "\", \"mime\": \"image/jpeg\"}";
  }
  return body + "\n ]\n}\n";
}

// The line of a page whose body could not be read because its connection
// closed without close_notify: the program's own words, or libcurl's where
// libcurl checks by itself (OpenSSL's words for the close).
bool IsPageClosedWithoutNotify(const std::string& line) {
  const std::string head = "❌ Error reading API response: ";
  return line == head + "TLS connection closed without close_notify before the end of the body" ||
         (line.starts_with(head) && line.find("unexpected eof while reading") != std::string::npos);
}

TEST(SearchTls, APageEndedByItsConnectionIsReadOnlyAfterCloseNotify) {
  test::ExpectInnerTestPasses(
      "DISABLED_SearchTlsInside.APageEndedByItsConnectionIsReadOnlyAfterCloseNotify");
}

TEST(DISABLED_SearchTlsInside, APageEndedByItsConnectionIsReadOnlyAfterCloseNotify) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of SearchTls tests";
  test::TempDir dir;
  RawHttpServer images([](const RawRequest& request, RawConnection& c) {
    c.Send(RawHttpServer::Reply(200, "image " + request.target));
  });
  // Three pages of three links each: the first and the last cut by a FIN
  // without close_notify in the middle of their third link, after two whole
  // items; the second whole, ended by close_notify.
  std::vector<std::vector<std::string>> links(3);
  for (std::size_t page = 0; page < links.size(); ++page) {
    for (int i = 1; i <= 3; ++i) {
      links[page].push_back(images.Url("/" + std::string(1, static_cast<char>('a' + page)) +
                                       std::to_string(i) + ".jpg"));
    }
  }
  RawHttpServer service(
      [&](const RawRequest& request, RawConnection& c) {
        const std::string start = request.target.substr(request.target.rfind("start=") + 6);
        const std::size_t page = start == "1" ? 0 : start == "11" ? 1 : 2;
        const std::string body = Page(links[page]);
        c.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n");
        c.Wait(100ms);
        if (page == 1) {
          c.Send(body);
          c.Wait(100ms);
          c.Close();  // close_notify, then FIN
        } else {
          const std::string& third = links[page][2];
          c.Send(body.substr(0, body.find(third) + third.size() / 2));
          c.Wait(100ms);
          c.Fin();
          c.Close();
        }
      },
      test::TlsServerOptions{pki->server_cert, pki->server_key});

  Config config;
  config.GoogleAPIKey = kKey;
  config.CX = "engine-id";
  config.SearchQuery = "red cat";
  config.MaxImages = 20;
  config.ResultsPerPage = 10;
  config.MaxPages = 3;
  config.DownloadFolder = (dir.path() / "images").string();
  std::string output;
  std::vector<milliseconds> pauses;
  const ReportWriter out{[&](std::string_view line) { output += line; }, kKey};
  SearchRunOptions options;
  options.out = &out;
  options.service = service.Url("");
  options.page_time_limit = 5000ms;  // only guards against hangs
  options.page_pause = kPause;
  options.download.time_limit = 5000ms;
  options.download.sleep = [&](milliseconds pause) { pauses.push_back(pause); };
  WebClient client{web::ProxyEnvironment{}};

  ASSERT_TRUE(FetchGoogleImages(config, client, options));

  const auto requesting = [&](int start) {
    return "Requesting: " + service.Url(kServicePath) +
           "?q=red+cat&cx=engine-id&key=***&searchType=image&start=" + std::to_string(start);
  };
  const std::vector<std::string> lines = test::Lines(output);
  ASSERT_EQ(lines.size(), 8u) << output;
  EXPECT_EQ(lines[0], requesting(1));
  EXPECT_TRUE(IsPageClosedWithoutNotify(lines[1])) << lines[1];
  EXPECT_EQ(lines[2], requesting(11));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[3 + i], "✅ Downloaded: " + links[1][i]);
  EXPECT_EQ(lines[6], requesting(21));
  EXPECT_TRUE(IsPageClosedWithoutNotify(lines[7])) << lines[7];
  // Only the whole page was worked through (and paused after).
  EXPECT_EQ(pauses, std::vector<milliseconds>{kPause});

  // No link of a cut page reached the image server or the folder.
  std::vector<std::string> targets;
  for (const RawRequest& request : images.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/b1.jpg", "/b2.jpg", "/b3.jpg"}));
  const fs::path folder = dir.path() / "images" / "red_cat";
  EXPECT_EQ(test::FileNames(folder), (std::vector<std::string>{"0-b1.jpg", "1-b2.jpg", "2-b3.jpg"}));
  EXPECT_EQ(test::ReadFile(folder / "0-b1.jpg"), "image /b1.jpg");
  EXPECT_EQ(service.requests().size(), 3u);
}

}  // namespace
}  // namespace imgcollect

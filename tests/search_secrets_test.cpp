// The API key never leaks: one search run against loopback servers that walk
// it through every failure a page or an image can meet, with a key that holds
// characters quoting and percent-encoding would change. No byte of the output
// shows any part of the key, no redirect target receives it in a Referer, and
// no file name holds it, while the search service received it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "search.h"
#include "support/fake_web.h"
#include "support/http_raw.h"
#include "support/key_leak.h"
#include "support/process.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::Leak;
using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;

// The two marks around characters that quoting escapes (a quote) and that
// percent-encoding changes (a quote, a letter outside ASCII, a percent sign
// that begins no escape).
const std::string kKey = "Qz7LkA\"\xC3\xA9%Wv3RtB";

std::string Reply(int status, std::string_view body, std::string_view headers = {}) {
  return RawHttpServer::Reply(status, body, headers);
}
std::string Redirect(std::string_view location) {
  return Reply(302, "", "Location: " + std::string(location) + "\r\n");
}
std::string Param(const RawRequest& request, std::string_view name) {
  const std::string key = "&" + std::string(name) + "=";
  const std::size_t at = request.target.find(key);
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size();
  return request.target.substr(from, request.target.find('&', from) - from);
}

class KeyNeverLeaks : public ::testing::Test {
 protected:
  KeyNeverLeaks() {
    options_.out = &out_;
    options_.page_time_limit = milliseconds(700);
    options_.download.time_limit = milliseconds(700);
    options_.download.sleep = [](milliseconds) {};
  }

  // Every request that every server saw.
  std::vector<RawRequest> AllRequests() const {
    std::vector<RawRequest> all;
    for (const RawHttpServer* server : {&service_, &elsewhere_, &images_}) {
      for (RawRequest& r : server->requests()) all.push_back(std::move(r));
    }
    return all;
  }

  void ExpectNothingLeaked() const {
    EXPECT_EQ(Leak(output_), "") << output_;
    for (const RawRequest& r : AllRequests()) {
      EXPECT_EQ(Leak(r.Header("Referer")), "") << r.head;
    }
    test::ExpectNoFileNameLeaks(dir_.path());
  }

  test::TempDir dir_;
  std::string output_;
  const ReportWriter out_{[this](std::string_view line) { output_ += line; }, kKey};
  SearchRunOptions options_;
  WebClient client_{web::ProxyEnvironment{}};

  // Another host: the image links' redirects and the pages' redirects end here.
  RawHttpServer elsewhere_{[](const RawRequest& request, RawConnection& c) {
                             c.Send(Reply(request.target == "/final.jpg" ? 200 : 500,
                                          "Referer was: " + request.Header("Referer")));
                           },
                           /*ipv6=*/true};
  test::RefusedPort refused_;

  // Image links, each carrying the key in its query.
  RawHttpServer images_{[this](const RawRequest& request, RawConnection& c) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/stored.jpg" || path == "/blocked.jpg") {
      c.Send(Reply(200, "image"));
    } else if (path == "/missing.jpg") {
      c.Send(Reply(404, "no image for key " + kKey));
    } else if (path == "/moved.jpg") {
      c.Send(Redirect(elsewhere_.Url("/final.jpg")));
    } else if (path == "/cut.jpg") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nkey " + kKey);
      c.Close();
    } else if (path == "/silent.jpg") {
      c.Wait(std::chrono::seconds(5));
      c.Close();
    }
  }};

  std::vector<std::string> ImageLinks() const {
    const std::string query = "?key=" + kKey;
    return {images_.Url("/stored.jpg" + query),  images_.Url("/missing.jpg" + query),
            images_.Url("/moved.jpg" + query),   images_.Url("/cut.jpg" + query),
            images_.Url("/silent.jpg" + query),  refused_.Url("/refused.jpg" + query),
            images_.Url("/blocked.jpg" + query), images_.Url("/bad\x01.jpg" + query),
            images_.Url("/" + kKey + ".jpg" + query)};
  }

  // The search service: each page (by its start index) fails in its own way,
  // and the last one lists the image links.
  RawHttpServer service_{[this](const RawRequest& request, RawConnection& c) {
    const std::string start = Param(request, "start");
    if (start == "1") {
      c.Send(Reply(403, "{\"error\": {\"message\": \"API key not valid: " + kKey + "\"}}"));
    } else if (start == "11") {
      c.Send(Redirect(elsewhere_.Url("/moved-page?key=" + kKey)));
    } else if (start == "21") {
      c.Send(Redirect(request.target + "&hop=1"));  // a loop that echoes the key
    } else if (start == "31") {
      c.Wait(std::chrono::seconds(5));  // no answer within the limit
      c.Close();
    } else if (start == "41") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"items\": [\"" + kKey);
      c.Close();
    } else if (start == "51") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"key\": \"" + kKey);
      c.Wait(std::chrono::seconds(5));  // the body stalls past the limit
      c.Close();
    } else {
      std::string page = "{\"items\": [";
      for (const std::string& link : ImageLinks()) {
        std::string escaped;
        for (const char ch : link) {
          if (ch == '"' || ch == '\\') escaped += '\\';
          if (ch == '\x01') {
            escaped += "\\u0001";
            continue;
          }
          escaped += ch;
        }
        page += (page.back() == '[' ? "" : ", ") + std::string("{\"link\": \"") + escaped + "\"}";
      }
      c.Send(Reply(200, page + "]}"));
    }
  }};
};

TEST_F(KeyNeverLeaks, ThroughEveryFailureOfPagesAndImages) {
  Config config;
  config.GoogleAPIKey = kKey;
  config.CX = "engine";
  config.SearchQuery = "cats";
  config.MaxImages = 100;
  config.ResultsPerPage = 10;
  config.MaxPages = 7;
  config.DownloadFolder = (dir_.path() / "images").string();
  options_.service = service_.Url("");
  // The image that follows the stored, missing, moved, cut, silent and
  // refused ones takes counter 6: a folder of its name fails the create.
  fs::create_directories(dir_.path() / "images" / "cats" / "6-blocked.jpg");

  ASSERT_TRUE(FetchGoogleImages(config, client_, options_));

  ExpectNothingLeaked();
  // Every kind of line was reached.
  for (const char* expected :
       {"Google API Response: {\"error\"", "stopped after 10 redirects", "❌ Google API Timeout: ",
        "awaiting the response headers)", "❌ Error reading API response: ", "while reading the body)",
        "⚠️ Skipping ", "⚠️ Download failed, retrying (3/3): ", "⚠️ Attempt 3 failed for ",
        "⚠️ Skipped Failed Image: ", "failed to create file: ", ", Error: parse ", "✅ Downloaded: "}) {
    EXPECT_NE(output_.find(expected), std::string::npos) << expected << "\n" << output_;
  }
  // The service received the key itself.
  const std::vector<RawRequest> pages = service_.requests();
  ASSERT_FALSE(pages.empty());
  EXPECT_NE(pages.front().target.find("key=" + kKey.substr(0, 6)), std::string::npos)
      << pages.front().target;
  EXPECT_EQ(test::ReadFile(dir_.path() / "images" / "cats" / "0-stored.jpg"), "image");
  EXPECT_EQ(test::ReadFile(dir_.path() / "images" / "cats" / "2-moved.jpg"), "Referer was: ");
}

// Keys and engine ids that make the request URL an invalid address: the run
// ends with an error whose description shows the display form only.
TEST_F(KeyNeverLeaks, WhenTheRequestCannotBeFormed) {
  struct Case {
    std::string key, cx;
  };
  const Case cases[] = {
      {"Qz7LkA\x01Wv3RtB", "engine"},               // a control byte in the key
      {kKey + "\x7F", "engine"},                     // DEL behind it
      {kKey, "engine#%zz"},                          // a bad escape behind a number sign
      {"Qz7LkA%Wv3RtB#", "engine\x01"},             // a number sign in the key itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cx);
    output_.clear();
    Config config;
    config.GoogleAPIKey = c.key;
    config.CX = c.cx;
    config.MaxImages = 1;
    config.ResultsPerPage = 10;
    config.MaxPages = 1;
    config.DownloadFolder = (dir_.path() / "images").string();
    options_.service = service_.Url("");
    const ReportWriter out([this](std::string_view line) { output_ += line; }, c.key);
    options_.out = &out;
    Result<void> run = FetchGoogleImages(config, client_, options_);
    ASSERT_FALSE(run);
    out.Line("❌ Error: " + run.error().description);  // as the program writes it
    EXPECT_EQ(Leak(output_), "") << output_;
    EXPECT_NE(output_.find("key=***"), std::string::npos) << output_;
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(KeyNeverLeaks, WhenTheServiceRefusesConnections) {
  // The key as the service would get it, and keys that writing the address
  // back would change: a space is encoded, and a number sign cuts the query.
  for (const std::string& key : {kKey, std::string("Qz7LkA Wv3RtB"), std::string("Qz7LkA Wv3RtB#x")}) {
    SCOPED_TRACE(key);
    output_.clear();
    Config config;
    config.GoogleAPIKey = key;
    config.MaxImages = 1;
    config.ResultsPerPage = 10;
    config.MaxPages = 2;
    options_.service = refused_.Url("");
    const ReportWriter out([this](std::string_view line) { output_ += line; }, key);
    options_.out = &out;
    ASSERT_TRUE(FetchGoogleImages(config, client_, options_));
    EXPECT_EQ(Leak(output_), "") << output_;
    EXPECT_NE(output_.find("❌ Google API Timeout: Get \"" + refused_.Url("/customsearch/v1?q=&cx=&key=***&")),
              std::string::npos)
        << output_;
  }
}

}  // namespace
}  // namespace imgcollect

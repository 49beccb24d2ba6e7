// The search run against a scripted search service and image servers on
// loopback: pages requested, lines written, images counted, pauses taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "search.h"
#include "support/fake_web.h"
#include "support/gzip.h"
#include "support/http_raw.h"
#include "support/process.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::Gzip;
using test::FakeWeb;
using test::Reply;

// Goes both into the requests and into the report writer. Requests must carry it as it stands,
// while written lines must show *** in its place.
constexpr const char* kKey = "AIzaTestKey-0123456789";
constexpr const char* kEngine = "engine-id";
constexpr const char* kServicePath = "/customsearch/v1";

// Links are pasted in without JSON escaping, so a caller can pass an escape for the reader to
// decode, but a bare quote in a link would break the page. The text ends in a closing brace and a
// line feed, which the test of the exact size limit relies on when it inserts spaces.
std::string Page(const std::vector<std::string>& links) {
  std::string body = "{\n \"kind\": \"customsearch#search\",\n \"items\": [";
  for (std::size_t i = 0; i < links.size(); ++i) {
    body += (i ? ",\n" : "\n");
    body += "  {\"title\": \"t\", \"link\": \"" + links[i] + "\", \"mime\": \"image/jpeg\"}";
  }
  return body + "\n ]\n}\n";
}

// Runs FetchGoogleImages against two loopback servers, one for result pages and one for images.
// Tests script the servers, adjust config_ or options_, call Run() and then compare output_,
// pauses_, the files and the requests seen.
class SearchRunTest : public ::testing::Test {
 protected:
  // The defaults allow three pages of ten results, with start indexes 1, 11 and 21, and 15 images.
  // Tests override only what they are about.
  SearchRunTest() {
    config_.GoogleAPIKey = kKey;
    config_.CX = kEngine;
    // The space shows up in two forms: red+cat in the request address and red_cat in the folder
    // name.
    config_.SearchQuery = "red cat";
    config_.MaxImages = 15;
    config_.ResultsPerPage = 10;
    config_.MaxPages = 3;
    config_.DownloadFolder = (dir_.path() / "images").string();
    options_.out = &out_;
    options_.service = service_.Url("");
    options_.page_time_limit = milliseconds(5000);  // only guards against hangs
    options_.download.time_limit = milliseconds(5000);
    // Records each pause instead of waiting, so tests run at full speed and can check how many
    // pauses were taken and how long each was.
    options_.download.sleep = [this](milliseconds pause) { pauses_.push_back(pause); };
  }

  Result<void> Run() { return FetchGoogleImages(config_, client_, options_); }

  fs::path QueryFolder() const { return dir_.path() / "images" / "red_cat"; }

  // An image server link whose answer is scripted.
  std::string Image(const std::string& name, Reply reply) {
    images_.Script("/img/" + name, {std::move(reply)});
    return images_.Url("/img/" + name);
  }

  // The line expected before each page request to service_; tests that start their own server
  // spell it out themselves. The key is already masked, and cx is inserted as given, even with a
  // control character in it.
  std::string RequestLine(std::int64_t start, const std::string& cx = kEngine) const {
    return "Requesting: " + service_.Url(kServicePath) + "?q=red+cat&cx=" + cx +
           "&key=***&searchType=image&start=" + std::to_string(start) + "\n";
  }

  std::vector<std::string> StartsRequested() const {
    std::vector<std::string> starts;
    for (const test::SeenRequest& r : service_.requests()) {
      // The start index is the last parameter, so what follows "start=" (six characters) up to the
      // end is its value: "&start=11" gives "11". It stays text, so "-4" compares just as simply.
      starts.push_back(r.target.substr(r.target.rfind("start=") + 6));
    }
    return starts;
  }

  test::TempDir dir_;
  FakeWeb service_;
  // Separate from service_, so that requests for images never mix with the page requests that
  // tests count and compare.
  FakeWeb images_;
  std::string output_;
  // Appends to output_, which is declared before it and therefore outlives it. The writer masks
  // kKey, so output_ holds the lines as a user would see them.
  ReportWriter out_{[this](std::string_view line) { output_ += line; }, kKey};
  std::vector<milliseconds> pauses_;
  Config config_;
  SearchRunOptions options_;
  // Gets an empty proxy environment, so the loopback requests are given no proxy to go through.
  WebClient client_{web::ProxyEnvironment{}};
};

// Held as milliseconds, the element type of pauses_, so that expected lists can be built from it
// directly.
const milliseconds kOnePage = kPagePause;

TEST_F(SearchRunTest, TypicalRunStopsAtTheImageLimitInsideTheSecondPage) {
  std::vector<std::string> first, second;
  // All twenty images are scripted although only fifteen may be taken, so a run that went past the
  // limit would find them and be caught by the checks at the end.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "cat" + std::to_string(i) + ".jpg";
    (i < 10 ? first : second).push_back(Image(name, Reply::Ok("image " + std::to_string(i))));
  }
  service_.Script(kServicePath, {Reply::Ok(Page(first), "application/json"),
                                 Reply::Ok(Page(second), "application/json")});

  ASSERT_TRUE(Run());

  std::string expected = RequestLine(1);
  for (int i = 0; i < 10; ++i) expected += "✅ Downloaded: " + first[i] + "\n";
  expected += RequestLine(11);
  for (int i = 0; i < 5; ++i) expected += "✅ Downloaded: " + second[i] + "\n";
  EXPECT_EQ(output_, expected);
  // The second page also gets its pause, although the image limit was reached in the middle of it.
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{kOnePage, kOnePage}));

  // The service got the key itself and exactly the five parameters.
  const std::vector<test::SeenRequest> requests = service_.requests();
  // Three pages are allowed; the image limit keeps the third from being requested.
  ASSERT_EQ(requests.size(), 2u);
  for (int page = 0; page < 2; ++page) {
    EXPECT_EQ(requests[page].target, std::string(kServicePath) + "?q=red+cat&cx=engine-id&key=" +
                                         kKey + "&searchType=image&start=" + (page ? "11" : "1"));
  }
  for (int i = 0; i < 20; ++i) {
    // The number in front of the file name runs on across pages: the third link of the second page
    // is stored as 12-cat12.jpg.
    const fs::path file = QueryFolder() / (std::to_string(i) + "-cat" + std::to_string(i) + ".jpg");
    if (i < 15) {
      EXPECT_EQ(test::ReadFile(file), "image " + std::to_string(i));
    } else {
      EXPECT_FALSE(fs::exists(file));
      // A missing file alone could also mean a failed download; the count shows that the image was
      // never requested.
      EXPECT_EQ(images_.Count("/img/cat" + std::to_string(i) + ".jpg"), 0);
    }
  }
}

// A limit of zero or below: the folders are made and nothing else happens.
struct Limits {
  std::int64_t max_pages;
  std::int64_t max_images;
};

class NoPage : public SearchRunTest, public ::testing::WithParamInterface<Limits> {};

// In each case one limit is zero or negative and the other is usable, so either one alone must
// keep the run from requesting a page.
TEST_P(NoPage, MakesTheFoldersOnly) {
  config_.MaxPages = GetParam().max_pages;
  config_.MaxImages = GetParam().max_images;
  ASSERT_TRUE(Run());
  EXPECT_EQ(output_, "");
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(fs::is_directory(QueryFolder()));
}

INSTANTIATE_TEST_SUITE_P(Limits, NoPage,
                         ::testing::Values(Limits{0, 15}, Limits{3, 0}, Limits{-1, 15},
                                           Limits{3, -5}));

// The start index ends the run before a page beyond result 91; every page
// read whole (here without items) is followed by one pause.
struct Stepping {
  std::int64_t results_per_page;
  std::int64_t max_pages;
  // The start index of every request in order, as text. Its length is also the number of pauses
  // expected, since each page is read whole.
  std::vector<std::string> starts;
};

class PageSteps : public SearchRunTest, public ::testing::WithParamInterface<Stepping> {};

TEST_P(PageSteps, RequestsTheseStartIndexes) {
  config_.ResultsPerPage = GetParam().results_per_page;
  config_.MaxPages = GetParam().max_pages;
  config_.MaxImages = 1000;
  // This one reply serves every page of the run. It has no items, so the image limit cannot end
  // the run early.
  service_.Script(kServicePath, {Reply::Ok(R"({"items": []})", "application/json")});

  ASSERT_TRUE(Run());
  EXPECT_EQ(StartsRequested(), GetParam().starts);
  EXPECT_EQ(pauses_, std::vector<milliseconds>(GetParam().starts.size(), kOnePage));
}

// Each start is the one before plus the results per page. With 50, the third would be 101, beyond
// 91, so two of five pages are requested. With 0 or -5 the index never passes 91 and only the page
// limit ends the run.
INSTANTIATE_TEST_SUITE_P(
    Steps, PageSteps,
    ::testing::Values(Stepping{10, 20, {"1", "11", "21", "31", "41", "51", "61", "71", "81", "91"}},
                      Stepping{50, 5, {"1", "51"}}, Stepping{100, 5, {"1"}},
                      Stepping{0, 3, {"1", "1", "1"}}, Stepping{-5, 3, {"1", "-4", "-9"}}));

TEST_F(SearchRunTest, FailedPagesAreReportedAndPassedOverWithoutPause) {
  config_.MaxPages = 6;
  // The service repeats the key in its answer, which checks that masking covers printed response
  // bodies as well as request addresses.
  const std::string refused_body =
      std::string("{\n  \"error\": {\"code\": 403, \"message\": \"key ") + kKey +
      " refused\"}\n}\n";
  const std::string found = Image("found.jpg", Reply::Ok("found"));
  // A refusal whose body breaks off: what arrived is printed, and no more.
  Reply refusal_cut = Reply::BreaksOff("access denied, and the rest never comes", 13);
  refusal_cut.status = 403;
  // The six pages in order: a refusal with a body, a page that breaks off, an error with an empty
  // body, a good page, a page without items, and a refusal that breaks off after the 13 bytes of
  // "access denied".
  service_.Script(kServicePath,
                  {Reply::Status(403, refused_body), Reply::BreaksOff(Page({found}), 20),
                   Reply::Status(500, ""), Reply::Ok(Page({found}), "application/json"),
                   Reply::Ok("{}", "application/json"), refusal_cut});

  ASSERT_TRUE(Run());

  const std::string masked_body =
      "{\n  \"error\": {\"code\": 403, \"message\": \"key *** refused\"}\n}\n";
  // The reason behind this prefix comes from the transport and is not fixed here, so the output is
  // compared in two parts, before this line and after it.
  const std::string reading = RequestLine(11) + "❌ Error reading API response: ";
  const std::size_t read_line = output_.find(reading);
  ASSERT_NE(read_line, std::string::npos) << output_;
  // The search starts behind the whole prefix because the prefix itself contains the line feed
  // that ends the request line.
  const std::size_t after_read_line = output_.find('\n', read_line + reading.size()) + 1;
  EXPECT_EQ(output_.substr(0, read_line),
            RequestLine(1) + "Google API Response: " + masked_body + "\n");
  // The page at 41 holds no items and adds nothing but its request line, while the empty error
  // body still gets a response line.
  EXPECT_EQ(output_.substr(after_read_line), RequestLine(21) + "Google API Response: \n" +
                                                 RequestLine(31) + "✅ Downloaded: " + found + "\n" +
                                                 RequestLine(41) + RequestLine(51) +
                                                 "Google API Response: access denied\n");
  EXPECT_EQ(output_.find(kKey), std::string::npos);
  // Pauses only after the two pages read whole; the broken page used no link.
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{kOnePage, kOnePage}));
  // The link stood in both the broken page and the good one, so a single request shows that the
  // broken page's link was not used.
  EXPECT_EQ(images_.Count("/img/found.jpg"), 1);
}

TEST_F(SearchRunTest, ServiceThatCannotBeReachedGivesOneLinePerPage) {
  test::RefusedPort refused;
  // A refused connection, and a proxy variable that names no usable proxy:
  // the request cannot be sent, yet the address was whole.
  WebClient unusable_proxy(
      web::ProxyEnvironment{"ftp://proxy.example:21", "ftp://proxy.example:21", ""});
  const std::pair<std::string, WebClient*> cases[] = {
      {refused.Url(""), &client_},
      {"http://search.example", &unusable_proxy},
  };
  for (const auto& [service, client] : cases) {
    SCOPED_TRACE(service);
    options_.service = service;
    config_.MaxPages = 2;
    output_.clear();

    ASSERT_TRUE(FetchGoogleImages(config_, *client, options_)) << output_;
    for (std::int64_t start : {1, 11}) {
      const std::string url =
          service + kServicePath +
          "?q=red+cat&cx=engine-id&key=***&searchType=image&start=" + std::to_string(start);
      // The error repeats the address, and the key must be masked there too. The cause after the
      // last colon differs between the two cases and is left open.
      const std::string lines =
          "Requesting: " + url + "\n❌ Google API Timeout: Get \"" + url + "\": ";
      EXPECT_NE(output_.find(lines), std::string::npos) << output_;
    }
    // Two pages with two lines each, so nothing else was written, such as a second attempt or a
    // closing message.
    EXPECT_EQ(std::count(output_.begin(), output_.end(), '\n'), 4);
    EXPECT_EQ(output_.find(kKey), std::string::npos);
    EXPECT_TRUE(pauses_.empty());
  }
}

// The five links meet, in order, a folder in the way, an address that does not parse, a 404, a
// good answer and the image limit.
TEST_F(SearchRunTest, ImagesThatFailToStoreKeepTheCounterAndOthersCount) {
  config_.MaxImages = 2;
  fs::create_directories(QueryFolder() / "0-blocked.jpg");  // a folder where the file should go
  const std::string blocked = Image("blocked.jpg", Reply::Ok("never stored"));
  // The doubled backslash puts a JSON escape into the page, so the control character appears only
  // once the reader has decoded the link.
  const std::string bad = images_.Url("/img/bad\\u0001.jpg");  // a control character once decoded
  const std::string missing = Image("missing.jpg", Reply::Status(404));
  const std::string kept = Image("kept.jpg", Reply::Ok("kept"));
  const std::string unused = Image("unused.jpg", Reply::Ok("unused"));
  service_.Script(kServicePath,
                  {Reply::Ok(Page({blocked, bad, missing, kept, unused}), "application/json")});

  ASSERT_TRUE(Run());

  // Built with the same path function and number 0, so the expected message follows the naming
  // rules of the stored files.
  const std::string blocked_path = ImageFilePath(blocked, config_.DownloadFolder + "\\red_cat", 0);
  // The hex escape ends at the dot, which is no hex digit, so this is the single control character
  // the reader should have decoded.
  const std::string bad_link = images_.Url("/img/bad\x01.jpg");
  const std::string expected_start =
      RequestLine(1) + "⚠️ Skipped Failed Image: " + blocked +
      ", Error: failed to create file: " + blocked_path + ", error: open " + blocked_path + ": " +
      std::strerror(EISDIR) + "\n" + "⚠️ Skipped Failed Image: " + bad_link + ", Error: parse ";
  // Checks only that the output begins this way, because the parser's own wording after "parse "
  // is not fixed here.
  ASSERT_EQ(output_.rfind(expected_start, 0), 0u) << output_;
  const std::size_t rest = output_.find('\n', expected_start.size()) + 1;
  EXPECT_EQ(output_.substr(rest),
            "⚠️ Skipping " + missing + ", Status: 404\n✅ Downloaded: " + kept + "\n");
  // Number 1 shows that just one of the three failures before it moved the counter on. With this
  // image the counter reaches the limit of 2, so the last link is not requested.
  EXPECT_EQ(test::ReadFile(QueryFolder() / "1-kept.jpg"), "kept");
  EXPECT_EQ(images_.Count("/img/unused.jpg"), 0);
  // The image limit ends the run after the page's pause.
  EXPECT_EQ(pauses_, std::vector<milliseconds>{kOnePage});
  EXPECT_EQ(service_.requests().size(), 1u);
}

// Unlike a service that cannot be reached, an address that cannot be parsed ends the whole run
// with an error. By then the folders exist and the request line is written, but nothing has been
// sent.
TEST_F(SearchRunTest, RequestThatCannotBeFormedEndsTheRunWithItsError) {
  config_.CX = "engine\x01id";
  Result<void> result = Run();
  ASSERT_FALSE(result);
  EXPECT_EQ(output_, RequestLine(1, config_.CX));
  EXPECT_EQ(result.error().description.rfind("parse ", 0), 0u) << result.error().description;
  // The error is returned and not written through the report writer, so its text must already be
  // masked.
  EXPECT_NE(result.error().description.find("key=***"), std::string::npos);
  EXPECT_EQ(result.error().description.find(kKey), std::string::npos);
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(fs::is_directory(QueryFolder()));
}

// A page answer past the size limit: a gzip of a little more than the limit,
// small on the wire, whose head announces more that never comes. A reader
// that went on past the limit would wait for the rest until its time limit.
TEST_F(SearchRunTest, APageLargerThanTheLimitIsCutThereWhateverItsStatus) {
  // One repeated letter packs very small, so the size limit can only be noticed by counting
  // decoded bytes, not those on the wire.
  const std::string too_long(kPageSizeLimit + 64 * 1024, 'a');
  const std::string packed = Gzip(too_long);
  for (const int status : {200, 403}) {
    SCOPED_TRACE(status);
    test::RawHttpServer service([&](const test::RawRequest& request, test::RawConnection& c) {
      // Compares the last eight characters: a target ending in "&start=11" ends in "start=11"
      // there, so only the first page gets the oversized answer. The second is a valid empty page,
      // which shows that the run goes on.
      if (request.target.substr(request.target.size() - 8) != "&start=1") {
        c.Send(test::RawHttpServer::Reply(200, R"({"items": []})"));
        return;
      }
      c.Send("HTTP/1.1 " + std::to_string(status) +
             " X\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(packed.size() + 1000) + "\r\n\r\n" + packed);
      // Keeps the connection open for longer than the client's limit of 30 seconds, so a reader
      // waiting for the announced bytes would run into its time limit and report a different
      // error.
      c.Wait(60s);
      c.Close();
    });
    options_.service = service.Url("");
    options_.page_time_limit = 30s;
    config_.MaxPages = 2;
    output_.clear();
    pauses_.clear();

    ASSERT_TRUE(Run());

    const std::string first_line = "Requesting: " + service.Url(kServicePath) +
                                   "?q=red+cat&cx=engine-id&key=***&searchType=image&start=1\n";
    // A result page past the limit is an error and none of it is used, whereas a refusal is
    // printed up to exactly the limit.
    const std::string page_line =
        status == 200 ? "❌ Error reading API response: response body larger than 4 MiB, the "
                        "most a result page may hold\n"
                      : "Google API Response: " + too_long.substr(0, kPageSizeLimit) + "\n";
    const std::string second_line = "Requesting: " + service.Url(kServicePath) +
                                    "?q=red+cat&cx=engine-id&key=***&searchType=image&start=11\n";
    // Compared inside EXPECT_TRUE so that a failure prints 300 bytes and the size, not megabytes
    // of text.
    EXPECT_TRUE(output_ == first_line + page_line + second_line)
        << output_.substr(0, 300) << "... (" << output_.size() << " bytes)";
    EXPECT_EQ(pauses_, std::vector<milliseconds>{kOnePage});  // after the second page only
  }
}

// A gzipped page answer whose checksum is wrong: zlib finds that only after
// the text, in the same call that decodes it. A refusal is printed as far as
// it was decoded; a page of results fails as unreadable.
TEST_F(SearchRunTest, AGzippedAnswerWithAWrongChecksumKeepsWhatWasDecoded) {
  const std::string refusal = "access denied for this key";
  std::string packed = Gzip(refusal);
  // A gzip stream ends in eight bytes, four of checksum and then four of length, so this is the
  // first checksum byte. XOR with a nonzero value is sure to change it.
  packed[packed.size() - 8] = static_cast<char>(packed[packed.size() - 8] ^ 0x5A);  // the CRC-32
  for (const int status : {403, 200}) {
    SCOPED_TRACE(status);
    test::RawHttpServer service([&](const test::RawRequest&, test::RawConnection& c) {
      c.Send(test::RawHttpServer::Reply(status, packed, "Content-Encoding: gzip\r\n"));
    });
    options_.service = service.Url("");
    config_.MaxPages = 1;
    output_.clear();

    ASSERT_TRUE(Run());

    const std::string page_line =
        status == 200 ? "❌ Error reading API response: gzip: incorrect data check\n"
                      : "Google API Response: " + refusal + "\n";
    EXPECT_EQ(output_, "Requesting: " + service.Url(kServicePath) +
                           "?q=red+cat&cx=engine-id&key=***&searchType=image&start=1\n" + page_line);
    // Neither answer counts as a page read whole, so neither is followed by a pause.
    EXPECT_TRUE(pauses_.empty());
  }
}

// A page of exactly the limit is read whole, plain or gzipped.
TEST_F(SearchRunTest, APageOfExactlyTheLimitIsReadWhole) {
  const std::string link = Image("edge.jpg", Reply::Ok("edge"));
  std::string page = Page({link});
  // The spaces go in before the final brace and line feed, where JSON allows them, and bring the
  // page to exactly the limit without changing its meaning.
  page.insert(page.size() - 2, std::string(kPageSizeLimit - page.size(), ' '));
  ASSERT_EQ(page.size(), kPageSizeLimit);
  // The different last three letters would reveal an answer cut even one byte short, which a run
  // of equal letters would show only by its length.
  const std::string refused = std::string(kPageSizeLimit - 3, 'r') + "end";
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    test::RawHttpServer service([&](const test::RawRequest& request, test::RawConnection& c) {
      const bool first = request.target.substr(request.target.size() - 8) == "&start=1";
      const std::string& body = first ? page : refused;
      const std::string extra = gzip ? "Content-Encoding: gzip\r\n" : "";
      c.Send(test::RawHttpServer::Reply(first ? 200 : 403, gzip ? Gzip(body) : body, extra));
    });
    options_.service = service.Url("");
    config_.MaxPages = 2;
    output_.clear();
    pauses_.clear();
    // Removes the image stored by the plain round, so the file check below proves that the gzip
    // round stored it again.
    fs::remove_all(QueryFolder());

    ASSERT_TRUE(Run());

    EXPECT_TRUE(output_ ==
                "Requesting: " + service.Url(kServicePath) +
                    "?q=red+cat&cx=engine-id&key=***&searchType=image&start=1\n✅ Downloaded: " +
                    link + "\nRequesting: " + service.Url(kServicePath) +
                    "?q=red+cat&cx=engine-id&key=***&searchType=image&start=11\nGoogle API "
                    "Response: " +
                    refused + "\n")
        << output_.substr(0, 300);
    EXPECT_EQ(test::ReadFile(QueryFolder() / "0-edge.jpg"), "edge");
  }
}

}  // namespace
}  // namespace imgcollect

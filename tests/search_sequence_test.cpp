// Whole runs, one after the other in one process, against a small model of
// what the run must write. Each scenario is drawn from a seed: a few result
// pages, each working or failing in its own way, whose links each behave in
// one way from a catalogue (an image, a gzip image, a status, a redirect,
// names that do not resolve, cut heads and bodies, loops, links that cannot
// be formed into a request, ...). The model gives the exact lines, the files,
// the pauses and the requests of every link; the real run is compared with
// it. Since all scenarios share the process, whatever one request leaves
// behind meets every later one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "search.h"
#include "support/fake_web.h"
#include "support/gzip.h"
#include "support/http_raw.h"
#include "support/libcurl_text.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "web_transfer.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::Gzip;
using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;

constexpr const char* kKey = "AIzaSequenceKey-42";
constexpr int kScenarios = 40;
constexpr std::uint32_t kFirstSeed = 20261215;
// Short, so that links that hang cost little; plenty for loopback otherwise.
constexpr milliseconds kImageLimit = 700ms;
constexpr milliseconds kRetryPause = 7ms;      // recorded, never slept
constexpr milliseconds kPagePause = 1000ms;    // recorded, never slept
constexpr std::string_view kPageBodyRefused = R"({"error":{"code":403,"message":"refused"}})";

// --- The catalogue of links ---

enum class Link {
  kImage,          // 200 and the image
  kGzipImage,      // 200, the image gzipped
  kNotFound,       // 404
  kNoContent,      // 204
  kServerError,    // 500
  kRedirect,       // 302 to the image
  kNoSuchHost,     // a host name that does not resolve
  kRefused,        // nothing listens
  kHeadCut,        // the status line, then the connection closes
  kBodyCut,        // part of the body, then the connection closes
  kNotGzip,        // claims gzip, is not
  kRedirectLoop,   // redirects to itself
  kBadLocation,    // a Location that cannot be parsed
  kUnformable,     // the link cannot be formed into a request
  kHeadNeverComes, // the server never answers
  kBodyStalls,     // part of the body, then nothing
};

// How often each kind is drawn, in the order above: the slow ones are rare.
constexpr int kWeights[] = {6, 2, 1, 1, 1, 2, 3, 1, 2, 2, 1, 1, 1, 1, 1, 1};

const char* Name(Link kind) {
  static constexpr const char* kNames[] = {
      "image",  "gzip",    "notfound", "nocontent", "servererror", "redirect",
      "nohost", "refused", "headcut",  "bodycut",   "notgzip",     "loop",
      "badloc", "bad",     "hang",     "stall"};
  return kNames[static_cast<int>(kind)];
}

enum class PageKind {
  kItems,    // 200 with the links
  kRefused,  // 403 with an error body
  kHeadCut,  // the status line, then the connection closes
  kBodyCut,  // 200, part of the body, then the connection closes
};

struct PlannedLink {
  Link kind;
  int id;  // unique in the whole test
};

struct PlannedPage {
  PageKind kind;
  std::vector<PlannedLink> links;
};

struct Scenario {
  std::uint32_t seed;
  std::int64_t max_images;
  std::vector<PlannedPage> pages;
};

Scenario Draw(std::uint32_t seed, int& next_id) {
  std::mt19937 random(seed);
  const auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  std::discrete_distribution<int> link_kind(std::begin(kWeights), std::end(kWeights));
  Scenario scenario{seed, uniform(1, 12), {}};
  const int pages = uniform(1, 3);
  for (int p = 0; p < pages; ++p) {
    const int roll = uniform(0, 9);
    PlannedPage page{roll < 7 ? PageKind::kItems
                              : static_cast<PageKind>(1 + (roll - 7) % 3),
                     {}};
    const int links = uniform(0, 5);
    for (int l = 0; l < links; ++l) {
      page.links.push_back({static_cast<Link>(link_kind(random)), next_id++});
    }
    scenario.pages.push_back(std::move(page));
  }
  return scenario;
}

// --- The servers ---

std::string ImageBody(int id) { return "image " + std::to_string(id); }

// Every image server link of the test, answered by the kind in its path:
// /b/<kind>-<id>.jpg (and /t/<id> for where a redirect leads).
void AnswerImage(const RawRequest& request, RawConnection& c) {
  const std::string& target = request.target;
  if (target.rfind("/t/", 0) == 0) {
    c.Send(RawHttpServer::Reply(200, ImageBody(std::stoi(target.substr(3)))));
    return;
  }
  const std::size_t dash = target.rfind('-');
  const std::string kind = target.substr(3, dash - 3);
  const int id = std::atoi(target.c_str() + dash + 1);
  if (kind == "image") return (void)c.Send(RawHttpServer::Reply(200, ImageBody(id)));
  if (kind == "gzip") {
    c.Send(RawHttpServer::Reply(200, Gzip(ImageBody(id)), "Content-Encoding: gzip\r\n"));
    return;
  }
  if (kind == "notfound") return (void)c.Send(RawHttpServer::Reply(404, "missing"));
  if (kind == "nocontent") return (void)c.Send("HTTP/1.1 204 No Content\r\n\r\n");
  if (kind == "servererror") return (void)c.Send(RawHttpServer::Reply(500, "oops"));
  if (kind == "redirect") {
    c.Send(RawHttpServer::Reply(302, "", "Location: /t/" + std::to_string(id) + "\r\n"));
    return;
  }
  if (kind == "headcut") {
    c.Send("HTTP/1.1 200 OK\r\n");
    return c.Close();
  }
  if (kind == "bodycut") {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    return c.Close();
  }
  if (kind == "notgzip") {
    c.Send(RawHttpServer::Reply(200, "not packed", "Content-Encoding: gzip\r\n"));
    return;
  }
  if (kind == "loop") {
    c.Send(RawHttpServer::Reply(302, "", "Location: " + target + "\r\n"));
    return;
  }
  if (kind == "badloc") {
    c.Send(RawHttpServer::Reply(302, "", "Location: http://[::1/x\r\n"));
    return;
  }
  if (kind == "hang") {
    c.Wait(30s);
    return c.Close();
  }
  if (kind == "stall") {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    c.Wait(30s);
    return c.Close();
  }
  c.Send(RawHttpServer::Reply(404, "unknown kind"));
}

// What the service sends for one page, and whether it then closes.
struct PageAnswer {
  std::string bytes;
  bool close = false;
};

struct Servers {
  RawHttpServer images{AnswerImage};
  test::RefusedPort refused;
  // The pages of the scenario being run, by start index.
  std::mutex mutex;
  std::map<std::int64_t, PageAnswer> pages;
  RawHttpServer service{[this](const RawRequest& request, RawConnection& c) {
    const std::size_t at = request.target.rfind("start=");
    PageAnswer answer;
    {
      const std::lock_guard lock(mutex);
      answer = pages[std::stoll(request.target.substr(at + 6))];
    }
    c.Send(answer.bytes);
    if (answer.close) c.Close();
  }};

  std::string LinkAddress(const PlannedLink& link) const {
    const std::string name =
        "/b/" + std::string(Name(link.kind)) + "-" + std::to_string(link.id) + ".jpg";
    switch (link.kind) {
      case Link::kNoSuchHost:
        return "http://nothing-" + std::to_string(link.id) + ".invalid" + name;
      case Link::kRefused:
        return refused.Url(name);
      case Link::kUnformable:
        return "http://bad host" + name;
      default:
        return images.Url(name);
    }
  }
};

std::string PageBody(const std::vector<std::string>& links) {
  std::string body = "{\"kind\": \"customsearch#search\", \"items\": [";
  for (std::size_t i = 0; i < links.size(); ++i) {
    body += (i ? ", " : "") + std::string("{\"link\": \"") + links[i] + "\"}";
  }
  return body + "]}";
}

PageAnswer AnswerFor(PageKind kind, const std::string& body) {
  switch (kind) {
    case PageKind::kItems:
      return {RawHttpServer::Reply(200, body, "Content-Type: application/json\r\n")};
    case PageKind::kRefused:
      return {RawHttpServer::Reply(403, kPageBodyRefused)};
    case PageKind::kHeadCut:
      return {"HTTP/1.1 200 OK\r\n", true};
    case PageKind::kBodyCut:
      return {"HTTP/1.1 200 OK\r\nContent-Length: 900\r\n\r\n" + body.substr(0, 20), true};
  }
  return {};
}

// --- The model ---

// A line as expected: whole, or only its beginning where the rest is
// libcurl's own detail (timings, ports) or a parser's wording.
struct Expected {
  std::string text;
  bool whole = true;
};

struct Model {
  std::vector<Expected> lines;
  std::set<std::string> files;                 // names in the query folder
  std::map<std::string, std::string> content;  // name -> bytes
  std::map<std::string, int> requests;         // image server target -> count
  std::vector<milliseconds> pauses;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// What one attempt of a link that fails to send says, after "failed for <link>: ".
Expected SendFailure(const PlannedLink& link, const std::string& address) {
  const std::string get = "Get " + Quoted(address) + ": ";
  switch (link.kind) {
    case Link::kNoSuchHost:
      return {get + test::CurlWords(test::CurlText::kHostNotResolved), false};
    case Link::kRefused:
      return {get + test::CurlWords(test::CurlText::kNotConnected), false};
    case Link::kHeadCut:
      return {get + std::string(web::kHeadCutShort)};
    case Link::kRedirectLoop:
      return {"Get " + Quoted(address.substr(address.find("/b/"))) +
              ": stopped after 10 redirects"};
    case Link::kBadLocation:
      return {get + "failed to parse Location header \"http://[::1/x\": parse ", false};
    case Link::kHeadNeverComes:
      return {get + "timeout after 700ms " + std::string(web::kAwaitingHeadNote)};
    default:
      return {"(not a send failure)"};
  }
}

void ModelLink(const PlannedLink& link, const Servers& servers, std::int64_t& counter,
               Model& model) {
  const std::string address = servers.LinkAddress(link);
  const std::string path = "/b/" + std::string(Name(link.kind)) + "-" + std::to_string(link.id) +
                           ".jpg";
  const std::string file = std::to_string(counter) + "-" + std::string(Name(link.kind)) + "-" +
                           std::to_string(link.id) + ".jpg";
  const auto retried = [&](const auto& attempt_line) {
    for (int n = 1; n <= kDownloadAttempts; ++n) {
      model.lines.push_back(attempt_line(n));
      model.pauses.push_back(kRetryPause);
    }
    model.lines.push_back({"❌ Skipped after 3 failed attempts: " + address});
  };
  switch (link.kind) {
    case Link::kImage:
    case Link::kGzipImage:
    case Link::kRedirect:
      model.lines.push_back({"✅ Downloaded: " + address});
      model.files.insert(file);
      model.content[file] = ImageBody(link.id);
      model.requests[path] = 1;
      if (link.kind == Link::kRedirect) model.requests["/t/" + std::to_string(link.id)] = 1;
      break;
    case Link::kNotFound:
    case Link::kNoContent:
    case Link::kServerError: {
      const int status = link.kind == Link::kNotFound ? 404
                         : link.kind == Link::kNoContent ? 204
                                                          : 500;
      model.lines.push_back({"⚠️ Skipping " + address + ", Status: " + std::to_string(status)});
      model.requests[path] = 1;
      break;
    }
    case Link::kNoSuchHost:
    case Link::kRefused:
    case Link::kHeadCut:
    case Link::kRedirectLoop:
    case Link::kBadLocation:
    case Link::kHeadNeverComes: {
      const Expected cause = SendFailure(link, address);
      retried([&](int n) {
        return Expected{"⚠️ Attempt " + std::to_string(n) + " failed for " + address + ": " +
                            cause.text,
                        cause.whole};
      });
      if (link.kind != Link::kNoSuchHost && link.kind != Link::kRefused) {
        model.requests[path] = link.kind == Link::kRedirectLoop ? 30 : 3;
      }
      break;
    }
    case Link::kBodyCut:
    case Link::kNotGzip:
    case Link::kBodyStalls:
      retried([&](int n) {
        return Expected{"⚠️ Download failed, retrying (" + std::to_string(n) + "/3): " + address};
      });
      model.requests[path] = 3;
      break;
    case Link::kUnformable:
      model.lines.push_back({"⚠️ Skipped Failed Image: " + address + ", Error: parse ", false});
      return;  // takes no number
  }
  ++counter;
}

Model Predict(const Scenario& scenario, const Servers& servers, const std::string& service,
              const std::string& cx) {
  Model model;
  std::int64_t counter = 0;
  for (std::size_t p = 0; p < scenario.pages.size(); ++p) {
    if (counter >= scenario.max_images) break;
    const PlannedPage& page = scenario.pages[p];
    const std::int64_t start = static_cast<std::int64_t>(p) * 10 + 1;
    std::string url = BuildSearchURL(EscapeQueryComponent("red cat"), cx, kKey, start, service);
    url.replace(url.find(kKey), std::string_view(kKey).size(), "***");
    model.lines.push_back({"Requesting: " + url});
    switch (page.kind) {
      case PageKind::kRefused:
        model.lines.push_back({"Google API Response: " + std::string(kPageBodyRefused)});
        continue;
      case PageKind::kHeadCut:
        model.lines.push_back({"❌ Google API Timeout: Get " + Quoted(url) + ": " +
                               std::string(web::kHeadCutShort)});
        continue;
      case PageKind::kBodyCut:
        model.lines.push_back({"❌ Error reading API response: ", false});
        continue;
      case PageKind::kItems:
        break;
    }
    for (const PlannedLink& link : page.links) {
      if (counter >= scenario.max_images) break;
      ModelLink(link, servers, counter, model);
    }
    model.pauses.push_back(kPagePause);
  }
  return model;
}

// The first line where `actual` leaves the model, or "" when none does.
std::string FirstDifference(const std::vector<std::string>& actual,
                            const std::vector<Expected>& expected) {
  for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    const std::string got = i < actual.size() ? actual[i] : "(no line)";
    if (i >= expected.size()) return "line " + std::to_string(i + 1) + ": unexpected " + got;
    const Expected& want = expected[i];
    const bool same = want.whole ? got == want.text : got.rfind(want.text, 0) == 0;
    if (!same) {
      return "line " + std::to_string(i + 1) + ":\n  expected " + want.text +
             (want.whole ? "" : "...") + "\n  got      " + got;
    }
  }
  return {};
}

std::map<std::string, int> ImageRequests(const RawHttpServer& images, std::size_t from) {
  std::map<std::string, int> counts;
  const std::vector<RawRequest> requests = images.requests();
  for (std::size_t i = from; i < requests.size(); ++i) ++counts[requests[i].target];
  return counts;
}

TEST(SearchSequence, SeededRunsMatchTheModelOneAfterAnother) {
  WebClient client{web::ProxyEnvironment{}};  // one for all runs: what one leaves, the next meets
  Servers servers;
  test::TempDir dir;
  int next_id = 1;
  for (int s = 0; s < kScenarios; ++s) {
    const Scenario scenario = Draw(kFirstSeed + static_cast<std::uint32_t>(s), next_id);
    SCOPED_TRACE("seed " + std::to_string(scenario.seed));
    const std::string cx = "engine-" + std::to_string(s);
    {
      const std::lock_guard lock(servers.mutex);
      servers.pages.clear();
      for (std::size_t p = 0; p < scenario.pages.size(); ++p) {
        std::vector<std::string> links;
        for (const PlannedLink& link : scenario.pages[p].links) {
          links.push_back(servers.LinkAddress(link));
        }
        servers.pages[static_cast<std::int64_t>(p) * 10 + 1] =
            AnswerFor(scenario.pages[p].kind, PageBody(links));
      }
    }

    Config config;
    config.GoogleAPIKey = kKey;
    config.CX = cx;
    config.SearchQuery = "red cat";
    config.MaxImages = scenario.max_images;
    config.ResultsPerPage = 10;
    config.MaxPages = static_cast<std::int64_t>(scenario.pages.size());
    config.DownloadFolder = (dir.path() / ("run" + std::to_string(s))).string();
    std::string output;
    const ReportWriter out([&](std::string_view line) { output += line; }, kKey);
    std::vector<milliseconds> pauses;
    SearchRunOptions options;
    options.out = &out;
    options.service = servers.service.Url("");
    options.page_time_limit = 5s;
    options.page_pause = kPagePause;
    options.download.time_limit = kImageLimit;
    options.download.retry_pause = kRetryPause;
    options.download.sleep = [&](milliseconds pause) { pauses.push_back(pause); };
    const std::size_t image_requests_before = servers.images.requests().size();

    ASSERT_TRUE(FetchGoogleImages(config, client, options));

    const Model model = Predict(scenario, servers, servers.service.Url(""), cx);
    const std::string difference = FirstDifference(test::Lines(output), model.lines);
    ASSERT_EQ(difference, "") << output;
    EXPECT_EQ(pauses, model.pauses);
    EXPECT_EQ(ImageRequests(servers.images, image_requests_before), model.requests);
    const fs::path folder = fs::path(config.DownloadFolder) / "red_cat";
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      files.insert(entry.path().filename().string());
    }
    EXPECT_EQ(files, model.files);
    for (const auto& [name, bytes] : model.content) {
      EXPECT_EQ(test::ReadFile(folder / name), bytes) << name;
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace imgcollect

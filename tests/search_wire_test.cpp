// Whole runs against an image server that misbehaves at the byte level, one
// after the other in one process, checked against what must hold whatever
// the server sends.
//
// Each seed draws a run: a few result pages of links, each link with up to
// three responses drawn part by part (support/wire_recipe.h: status lines,
// Content-Length and chunked forms, content codings, Location forms, folded
// and long lines, pauses, hangs, cuts, bytes after the body on a kept
// connection); the link's k-th request gets its k-th response, the last one
// repeating. Each response is judged as the libcurl in use reads its head (a
// libcurl that joins folded lines hands the program a folded framing field
// as one line, which then frames the body). The server records each request,
// the connection it came on and the response it played. After the run:
// - the run succeeds and writes nothing on standard error;
// - the lines are one of the known shapes, link after link: attempts and
//   failed copies numbered from 1, then one final line; never "Status: 0",
//   never "Out of memory" (the run never runs out of memory);
// - every attempt reached the server (one request each), no link beyond the
//   ones the run uses was requested, and each attempt's line is one that the
//   response it got allows: a whole 200 is stored, a final status is skipped
//   with that status, an unusable response is a transfer failure decided
//   when its head is in (never a wait for the time limit), a body that fails
//   is a failed copy;
// - every file is the image of a stored link and holds exactly the body of
//   the response stored (decoded), and nothing else is in the folder;
// - no request comes on a connection after a response that must close it
//   (bytes after its body, unusable, cut, ...);
// - a pause follows each failed attempt and each page.
// A failing seed prints its seed, what failed, and the smallest response
// that still fails in the same way: the failing link's response (or the one
// before it on the connection) is shrunk by re-running one- or two-link runs,
// each against a server of its own. Each kind of failure is shrunk once (the
// first seed that shows it); a later seed shows its response as drawn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "search.h"
#include "support/http_raw.h"
#include "support/libcurl_text.h"
#include "support/loopback_listener.h"
#include "support/temp_dir.h"
#include "support/process.h"
#include "support/wire_recipe.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
namespace wire = test::wire;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "AIzaWireKey-77";
constexpr int kRuns = 48;
constexpr std::uint32_t kFirstSeed = 20261216;
// Short, so that hangs cost little; plenty for loopback otherwise (the short
// pauses of a response add up to well under half of it).
constexpr milliseconds kImageLimit = 700ms;
constexpr milliseconds kHang = kImageLimit + 500ms;
constexpr milliseconds kResetPause = 20ms;
// Recorded, never slept; unlike each other, so that the record tells them apart.
constexpr milliseconds kRetryPause = 11ms;
constexpr milliseconds kPagePause = 13ms;
// Shrinking: candidate runs for one failure, and time for all of them.
constexpr int kShrinkRuns = 60;
constexpr auto kShrinkTime = 120s;

// How the libcurl in use reads a head's field lines before the program sees them.
wire::Reading LibcurlReading() {
  return {test::CurlReads(test::CurlReading::kUnfoldsFieldLines)};
}

// --- The image server ---

// A response of the run: its link and its place among the link's responses.
struct Culprit {
  int link = 0;
  int index = 0;
};

struct Played {
  int connection = 0;
  int link = 0;                  // 0: no link of the run
  int index = -1;                // the response played; -1 for a redirect's target
  std::optional<Culprit> after;  // an earlier response on this connection that must have closed it
};

// Serves /w/<link>/i.jpg with the link's responses and /w/<link>/to-<n> (the
// targets of redirects) with a plain 200. Each connection has a thread of
// its own.
class WireServer {
 public:
  WireServer() {
    listener_.Start([this](int fd, int connection) { Serve(fd, connection); });
  }
  ~WireServer() { listener_.Stop(); }
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  std::string LinkAddress(int link) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/w/" + std::to_string(link) +
           "/i.jpg";
  }
  wire::Place PlaceOf(int link, int index) const { return {listener_.port(), link, index}; }

  void Plan(int link, const std::vector<wire::Recipe>& recipes) {
    LinkPlan plan;
    for (std::size_t i = 0; i < recipes.size(); ++i) {
      const wire::Place place = PlaceOf(link, static_cast<int>(i));
      plan.recipes.push_back(recipes[i]);
      plan.wires.push_back(wire::Compile(recipes[i], place));
      plan.judgements.push_back(
          wire::Judge(recipes[i], place, plan.wires.back(), LibcurlReading()));
    }
    const std::lock_guard lock(mutex_);
    plans_[link] = std::move(plan);
  }
  wire::Recipe RecipeOf(Culprit c) const {
    const std::lock_guard lock(mutex_);
    return plans_.at(c.link).recipes.at(static_cast<std::size_t>(c.index));
  }
  std::vector<wire::Recipe> RecipesOf(int link) const {
    const std::lock_guard lock(mutex_);
    return plans_.at(link).recipes;
  }
  wire::Judgement JudgementOf(Culprit c) const {
    const std::lock_guard lock(mutex_);
    return plans_.at(c.link).judgements.at(static_cast<std::size_t>(c.index));
  }
  std::vector<Played> log() const {
    const std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  struct LinkPlan {
    std::vector<wire::Recipe> recipes;
    std::vector<wire::Wire> wires;
    std::vector<wire::Judgement> judgements;
    int requests = 0;
  };
  enum class End { kKeep, kClose, kReset };

  End Play(int fd, const wire::Recipe& recipe, const wire::Wire& w) {
    const std::size_t end = recipe.cut ? recipe.cut->at : w.bytes.size();
    const std::string_view bytes(w.bytes);
    std::size_t sent = 0;
    for (const wire::Pause& pause : recipe.pauses) {
      if (!test::SendAll(fd, bytes.substr(sent, pause.at - sent))) return End::kClose;
      sent = pause.at;
      if (!listener_.Wait(pause.hang ? kHang : pause.duration)) return End::kClose;
    }
    if (!test::SendAll(fd, bytes.substr(sent, end - sent))) return End::kClose;
    if (recipe.cut) {
      if (recipe.cut->kind == wire::CutKind::kClose) return End::kClose;
      listener_.Wait(kResetPause);
      return End::kReset;
    }
    return recipe.close_at_end ? End::kClose : End::kKeep;
  }

  void Serve(int fd, int connection) {
    std::string buffer;
    std::optional<Culprit> closes_it;
    End end = End::kKeep;
    while (end == End::kKeep) {
      const std::optional<std::string> head = listener_.ReceiveHead(fd, buffer);
      if (!head) break;
      const std::size_t start = head->find(' ') + 1;
      const std::string target = head->substr(start, head->find(' ', start) - start);
      Played played{connection, 0, -1, closes_it};
      int link = 0;
      char rest[16] = {};
      if (std::sscanf(target.c_str(), "/w/%d/%15[^?]", &link, rest) != 2) {
        test::SendAll(fd, test::RawHttpServer::Reply(404, "unknown"));
        continue;
      }
      const std::string name = rest;
      if (name.rfind("to-", 0) == 0) {
        {
          const std::lock_guard lock(mutex_);
          played.link = link;
          log_.push_back(played);
        }
        const int index = std::atoi(name.c_str() + 3);
        if (!test::SendAll(fd, test::RawHttpServer::Reply(200, wire::TargetBody(link, index))))
          break;
        continue;
      }
      wire::Recipe recipe;
      wire::Wire w;
      {
        const std::lock_guard lock(mutex_);
        const auto found = plans_.find(link);
        if (found == plans_.end()) {
          played.link = link;
          log_.push_back(played);
          continue;  // no answer: a request the run should not make
        }
        LinkPlan& plan = found->second;
        const int count = static_cast<int>(plan.recipes.size());
        const int index = std::min(++plan.requests, count) - 1;
        played.link = link;
        played.index = index;
        log_.push_back(played);
        recipe = plan.recipes[static_cast<std::size_t>(index)];
        w = plan.wires[static_cast<std::size_t>(index)];
        if (plan.judgements[static_cast<std::size_t>(index)].closes) {
          closes_it = Culprit{link, index};
        }
      }
      end = Play(fd, recipe, w);
    }
    if (end == End::kReset) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      listener_.Release(fd, /*shutdown_first=*/false);
    } else {
      listener_.Release(fd, /*shutdown_first=*/true);
    }
  }

  mutable std::mutex mutex_;
  std::map<int, LinkPlan> plans_;
  std::vector<Played> log_;
  test::LoopbackListener listener_;  // last: stopped before the rest goes
};

// --- Runs ---

struct PlannedLink {
  int id = 0;
  std::vector<wire::Recipe> recipes;
};

struct Scenario {
  std::uint32_t seed = 0;
  std::int64_t max_images = 0;
  std::vector<std::vector<PlannedLink>> pages;
};

Scenario DrawScenario(std::uint32_t seed, const WireServer& images, int& next_link,
                      std::uint32_t& next_recipe) {
  std::mt19937 random(seed);
  const auto uniform = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  Scenario scenario;
  scenario.seed = seed;
  const int pages = uniform(1, 3);
  int links = 0;
  for (int p = 0; p < pages; ++p) {
    std::vector<PlannedLink> page;
    const int count = uniform(0, 6);
    for (int l = 0; l < count; ++l) {
      PlannedLink link{next_link++, {}};
      const int roll = uniform(0, 9);
      const int recipes = roll < 5 ? 1 : roll < 8 ? 2 : 3;
      for (int r = 0; r < recipes; ++r) {
        link.recipes.push_back(wire::Draw(random, next_recipe++, images.PlaceOf(link.id, r)));
      }
      page.push_back(std::move(link));
    }
    links += count;
    scenario.pages.push_back(std::move(page));
  }
  scenario.max_images = uniform(1, links + 2);
  return scenario;
}

// Standard error, sent to a file while it is held.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Take(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Gives standard error back and what was written meanwhile.
  std::string Take() {
    if (saved_ < 0) return {};
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    return test::ReadFile(file_);
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

struct RunResult {
  bool ok = false;
  std::string errors;  // standard error
  std::vector<std::string> lines;
  std::vector<milliseconds> pauses;
  std::vector<Played> log;
  std::map<std::string, std::string> files;  // name -> bytes
};

// The run's client, the search service and the folders, shared by every run
// of the test: what one run leaves (pooled connections above all), the next
// meets.
class Harness {
 public:
  RunResult Run(const Scenario& scenario, WireServer& images) {
    const int number = ++runs_;
    std::vector<std::vector<std::string>> page_links;
    for (const auto& page : scenario.pages) {
      std::vector<std::string>& links = page_links.emplace_back();
      for (const PlannedLink& link : page) {
        images.Plan(link.id, link.recipes);
        links.push_back(images.LinkAddress(link.id));
      }
    }
    {
      const std::lock_guard lock(mutex_);
      pages_.clear();
      for (std::size_t p = 0; p < page_links.size(); ++p) {
        pages_[static_cast<std::int64_t>(p) * 10 + 1] = PageBody(page_links[p]);
      }
    }
    Config config;
    config.GoogleAPIKey = kKey;
    config.CX = "wire";
    config.SearchQuery = "red cat";
    config.MaxImages = scenario.max_images;
    config.ResultsPerPage = 10;
    config.MaxPages = static_cast<std::int64_t>(scenario.pages.size());
    config.DownloadFolder = (dir_.path() / ("run" + std::to_string(number))).string();

    RunResult result;
    std::string output;
    const ReportWriter out([&](std::string_view line) { output += line; }, kKey);
    SearchRunOptions options;
    options.out = &out;
    options.service = service_.Url("");
    options.page_time_limit = 5s;
    options.page_pause = kPagePause;
    options.download.time_limit = kImageLimit;
    options.download.retry_pause = kRetryPause;
    options.download.sleep = [&](milliseconds pause) { result.pauses.push_back(pause); };
    const std::size_t logged = images.log().size();
    {
      StderrCapture errors(dir_.path() / "stderr.txt");
      result.ok = static_cast<bool>(FetchGoogleImages(config, client_, options));
      result.errors = errors.Take();
    }
    result.lines = test::Lines(output);
    const std::vector<Played> log = images.log();
    result.log.assign(log.begin() + static_cast<std::ptrdiff_t>(logged), log.end());
    const fs::path folder = fs::path(config.DownloadFolder) / "red_cat";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      result.files[entry.path().filename().string()] = test::ReadFile(entry.path());
    }
    return result;
  }

  std::string ServiceAddress() const { return service_.Url(""); }

 private:
  static std::string PageBody(const std::vector<std::string>& links) {
    std::string body = "{\"kind\": \"customsearch#search\", \"items\": [";
    for (std::size_t i = 0; i < links.size(); ++i) {
      body += (i ? ", " : "") + std::string("{\"link\": \"") + links[i] + "\"}";
    }
    return body + "]}";
  }

  WebClient client_{web::ProxyEnvironment{}};
  test::TempDir dir_;
  int runs_ = 0;
  std::mutex mutex_;
  std::map<std::int64_t, std::string> pages_;
  test::RawHttpServer service_{[this](const test::RawRequest& request, test::RawConnection& c) {
    const std::size_t at = request.target.rfind("start=");
    std::string body;
    {
      const std::lock_guard lock(mutex_);
      body = pages_[std::stoll(request.target.substr(at + 6))];
    }
    c.Send(test::RawHttpServer::Reply(200, body, "Content-Type: application/json\r\n"));
  }};
};

// --- What must hold ---

struct Violation {
  std::string tag;     // the invariant
  std::string reason;  // what kind of response broke it (the same for a smaller one)
  std::string text;
  std::optional<Culprit> blamed;  // the response that got the wrong treatment
  std::optional<Culprit> before;  // the response before it (on its connection, or in the run)
};

enum class Outcome { kStored, kSkipped, kTransferFailure, kCopyFailure, kGaveUp };

struct LineSeen {
  Outcome outcome;
  int number = 0;    // the attempt's number on a failure line
  int status = 0;    // kSkipped
  std::string rest;  // the cause of a transfer failure
  std::string line;
};

// Reads one line about `link`; nothing when it is about something else.
std::optional<LineSeen> ReadLine(const std::string& line, const std::string& link) {
  const auto after = [&](std::string_view prefix, std::string& rest) {
    if (line.rfind(prefix, 0) != 0) return false;
    rest = line.substr(prefix.size());
    return true;
  };
  std::string rest;
  if (after("✅ Downloaded: ", rest) && rest == link)
    return LineSeen{Outcome::kStored, 0, 0, {}, line};
  if (after("❌ Skipped after 3 failed attempts: ", rest) && rest == link) {
    return LineSeen{Outcome::kGaveUp, 0, 0, {}, line};
  }
  if (after("⚠️ Skipping " + link + ", Status: ", rest) && !rest.empty() &&
      rest.find_first_not_of("0123456789") == std::string::npos && rest.size() < 6) {
    return LineSeen{Outcome::kSkipped, 0, std::stoi(rest), {}, line};
  }
  int number = 0;
  int consumed = 0;
  if (std::sscanf(line.c_str(), "⚠️ Attempt %d failed for %n", &number, &consumed) == 1 &&
      consumed > 0) {
    const std::string tail = line.substr(static_cast<std::size_t>(consumed));
    if (tail.rfind(link + ": ", 0) == 0) {
      return LineSeen{Outcome::kTransferFailure, number, 0, tail.substr(link.size() + 2), line};
    }
  }
  if (after("⚠️ Download failed, retrying (", rest)) {
    int total = 0;
    consumed = 0;
    if (std::sscanf(rest.c_str(), "%d/%d): %n", &number, &total, &consumed) == 2 && total == 3 &&
        consumed > 0 && rest.substr(static_cast<std::size_t>(consumed)) == link) {
      return LineSeen{Outcome::kCopyFailure, number, 0, {}, line};
    }
  }
  return std::nullopt;
}

std::string Excerpt(const std::string& bytes) {
  std::string out;
  for (const char c : bytes.substr(0, 48)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  return "\"" + out + (bytes.size() > 48 ? "...\"" : "\"") + " (" + std::to_string(bytes.size()) +
         " bytes)";
}

// Whether `seen` may follow from a response judged `j`; the reason when not.
std::optional<std::string> Forbidden(const LineSeen& seen, const wire::Judgement& j,
                                     const std::string& link) {
  using wire::Verdict;
  const std::string judged =
      std::string("the response was ") + wire::VerdictName(j.verdict) + " (" + j.why + ")";
  switch (seen.outcome) {
    case Outcome::kStored:
      if (j.verdict == Verdict::kWhole || j.verdict == Verdict::kFollow) return std::nullopt;
      return "stored, but " + judged;
    case Outcome::kSkipped:
      if (j.verdict == Verdict::kFinal && seen.status == j.status) return std::nullopt;
      if (j.verdict == Verdict::kUpgrade && seen.status == 101) return std::nullopt;
      return "skipped with status " + std::to_string(seen.status) + ", but " + judged;
    case Outcome::kTransferFailure: {
      const bool failure = j.verdict == Verdict::kNoHead || j.verdict == Verdict::kUnusable ||
                           j.verdict == Verdict::kUpgrade || j.verdict == Verdict::kBadLocation;
      if (!failure && !j.either) return "a transfer failure, but " + judged;
      if (seen.rest.rfind("Get \"" + link + "\": ", 0) != 0) {
        return "a transfer failure that does not name the link's request";
      }
      if (j.verdict == Verdict::kBadLocation && !j.either &&
          seen.rest.find("failed to parse Location header") == std::string::npos) {
        return "a transfer failure that does not name the Location, but " + judged;
      }
      return std::nullopt;
    }
    case Outcome::kCopyFailure:
      if (j.verdict == Verdict::kBroken || j.either) return std::nullopt;
      return "a failed copy, but " + judged;
    case Outcome::kGaveUp:
      break;
  }
  return std::nullopt;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The failures found in one run.
class Findings {
 public:
  void Add(std::string tag, std::string reason, std::string text,
           std::optional<Culprit> blamed = {}, std::optional<Culprit> before = {}) {
    list_.push_back({std::move(tag), std::move(reason), std::move(text), blamed, before});
  }
  std::vector<Violation> Take() { return std::move(list_); }

 private:
  std::vector<Violation> list_;
};

// The lines of a run, told apart link by link.
struct RunLines {
  std::vector<PlannedLink> used;            // the links the run uses, in order
  std::set<int> unused;                     // the links it must not request
  std::map<int, std::vector<LineSeen>> of;  // link -> its lines
  std::vector<milliseconds> pauses;         // the pauses they call for
  bool readable = true;
};

// Reads the lines as the run must write them: each page's request, then for
// each link it uses its failures numbered from 1 and one final line.
RunLines ReadRunLines(const Scenario& scenario, const RunResult& run, const WireServer& images,
                      const std::string& service, Findings& found) {
  RunLines out;
  std::size_t at = 0;
  const auto got = [&] { return at < run.lines.size() ? run.lines[at] : std::string("(no line)"); };
  const auto unreadable = [&](std::string what) {
    if (out.readable) found.Add("line shape", "", "line " + std::to_string(at + 1) + ": " + what);
    out.readable = false;
  };
  std::int64_t counter = 0;
  for (std::size_t p = 0; p < scenario.pages.size(); ++p) {
    if (counter >= scenario.max_images) {
      for (std::size_t q = p; q < scenario.pages.size(); ++q) {
        for (const PlannedLink& link : scenario.pages[q]) out.unused.insert(link.id);
      }
      break;
    }
    std::string url = BuildSearchURL(EscapeQueryComponent("red cat"), "wire", kKey,
                                     static_cast<std::int64_t>(p) * 10 + 1, service);
    url.replace(url.find(kKey), std::string_view(kKey).size(), "***");
    if (got() != "Requesting: " + url) {
      unreadable("expected the request of page " + std::to_string(p + 1) + ", got " + got());
    }
    ++at;
    for (const PlannedLink& link : scenario.pages[p]) {
      if (counter >= scenario.max_images) {
        out.unused.insert(link.id);
        continue;
      }
      ++counter;
      out.used.push_back(link);
      const std::string address = images.LinkAddress(link.id);
      std::vector<LineSeen>& lines = out.of[link.id];
      while (out.readable) {
        const std::optional<LineSeen> line = ReadLine(got(), address);
        if (!line) {
          unreadable("expected a line about " + address + ", got " + got());
          break;
        }
        const int failures = static_cast<int>(lines.size());
        const bool failure =
            line->outcome == Outcome::kTransferFailure || line->outcome == Outcome::kCopyFailure;
        if ((failure && line->number != failures + 1) ||
            (line->outcome == Outcome::kGaveUp) != (failures == kDownloadAttempts)) {
          unreadable("out of order: " + line->line);
          break;
        }
        ++at;
        lines.push_back(*line);
        if (!failure) break;
        out.pauses.push_back(kRetryPause);
      }
    }
    out.pauses.push_back(kPagePause);
  }
  if (at < run.lines.size()) unreadable("after the end: " + got());
  return out;
}

// The attempts that a link's lines say were made.
int Attempts(const std::vector<LineSeen>& lines) {
  if (lines.empty()) return 0;
  return static_cast<int>(lines.size()) - (lines.back().outcome == Outcome::kGaveUp ? 1 : 0);
}

std::vector<Violation> Check(const Scenario& scenario, const RunResult& run,
                             const WireServer& images, const std::string& service) {
  Findings found;
  if (!run.ok) found.Add("exit", "", "the run failed");
  if (!run.errors.empty()) found.Add("stderr", "", "standard error got " + Excerpt(run.errors));
  const RunLines lines = ReadRunLines(scenario, run, images, service, found);
  if (!lines.readable) {  // the lines cannot be told apart: each line on its own
    for (const std::string& line : run.lines) {
      if (EndsWith(line, "Status: 0"))
        found.Add("status 0", "", "a line reports status 0: " + line);
      if (line.find("Out of memory") != std::string::npos) {
        found.Add("out of memory", "", "a line says the run ran out of memory: " + line);
      }
    }
  } else if (run.pauses != lines.pauses) {
    found.Add("pauses", "",
              std::to_string(run.pauses.size()) + " pauses instead of " +
                  std::to_string(lines.pauses.size()));
  }

  // Requests: none for links the run does not use, none on a connection that
  // an earlier response must have closed.
  std::map<int, std::vector<const Played*>> requests;  // link -> its requests, in order
  std::set<int> used;
  for (const PlannedLink& link : lines.used) used.insert(link.id);
  for (const Played& played : run.log) {
    if (!used.count(played.link)) {
      found.Add("unused link", "",
                "a request for link " + std::to_string(played.link) +
                    (lines.unused.count(played.link) ? ", which the run does not use"
                                                     : ", which no page holds"));
      continue;
    }
    if (played.index >= 0) requests[played.link].push_back(&played);
    if (played.after) {
      const Culprit c = *played.after;
      const wire::Judgement j = images.JudgementOf(c);
      found.Add("reused", j.closes_why,
                "a request for link " + std::to_string(played.link) + " came on connection " +
                    std::to_string(played.connection) + " after response " +
                    std::to_string(c.index + 1) + " of link " + std::to_string(c.link) +
                    ", which must have closed it (" + j.closes_why +
                    "; the response: " + wire::VerdictName(j.verdict) + ", " + j.why + ")",
                played.index >= 0 ? std::optional<Culprit>(Culprit{played.link, played.index})
                                  : std::nullopt,
                c);
    }
  }

  // Attempt by attempt: each attempt is one request, and its line and file
  // are what the response it got allows.
  std::set<std::string> expected_files;
  std::optional<Culprit> previous;  // the last response of the links before
  for (std::size_t n = 0; n < lines.used.size(); ++n) {
    const int link = lines.used[n].id;
    const std::string address = images.LinkAddress(link);
    const std::vector<LineSeen>& seen = lines.of.at(link);
    const std::vector<const Played*>& got = requests[link];
    const std::optional<Culprit> before = previous;
    if (!got.empty()) previous = Culprit{link, got.back()->index};
    const std::string file = std::to_string(n) + "-i.jpg";
    const auto file_text = [&] {
      const auto stored = run.files.find(file);
      return stored == run.files.end() ? std::string("nothing") : Excerpt(stored->second);
    };
    if (!seen.empty() && seen.back().outcome == Outcome::kStored) expected_files.insert(file);
    if (seen.empty()) continue;  // the lines broke off before
    if (static_cast<int>(got.size()) != Attempts(seen)) {
      found.Add("requests", "",
                address + ": " + std::to_string(Attempts(seen)) + " attempt(s), but " +
                    std::to_string(got.size()) + " request(s) reached the server; " + file +
                    " holds " + file_text(),
                Culprit{link, 0}, before);
      continue;
    }
    for (std::size_t k = 0; k < got.size(); ++k) {
      const LineSeen& line = seen[k];
      const Played& request = *got[k];
      const Culprit culprit{link, request.index};
      const wire::Judgement j = images.JudgementOf(culprit);
      // The response before this one on its connection, else the one before in the run.
      std::optional<Culprit> on_connection = k > 0 ? Culprit{link, got[k - 1]->index} : before;
      for (const Played& played : run.log) {
        if (&played == &request) break;
        if (played.connection == request.connection && played.index >= 0) {
          on_connection = Culprit{played.link, played.index};
        }
      }
      const std::string where = address + " attempt " + std::to_string(k + 1) + " (response " +
                                std::to_string(culprit.index + 1) + "): ";
      const std::string judged = std::string(wire::VerdictName(j.verdict)) + ", " + j.why;
      const std::string shown = "\n    line: " + line.line;
      const auto add = [&](std::string tag, std::string reason, std::string text) {
        found.Add(std::move(tag), std::move(reason), where + text + shown, culprit, on_connection);
      };
      if (EndsWith(line.line, "Status: 0"))
        add("status 0", j.why, "status 0; the response: " + judged);
      if (line.line.find("Out of memory") != std::string::npos) {
        add("out of memory", j.why, "says the run ran out of memory; the response: " + judged);
      }
      if (const std::optional<std::string> wrong = Forbidden(line, j, address)) {
        add("outcome", judged,
            *wrong + (line.outcome == Outcome::kStored ? "; " + file + " holds " + file_text()
                                                       : std::string()));
      } else if (line.outcome == Outcome::kTransferFailure &&
                 line.rest.find("timeout after") != std::string::npos && !j.may_time_out) {
        add("waited", judged,
            "waited for the time limit, but " + judged + " is decided as soon as the head is in");
      } else if (line.outcome == Outcome::kStored) {
        const auto stored = run.files.find(file);
        if (stored == run.files.end() || stored->second != j.stored) {
          add("file", judged, file + " holds " + file_text() + " instead of " + Excerpt(j.stored));
        }
      }
    }
  }
  for (const auto& [name, bytes] : run.files) {
    if (!expected_files.count(name)) {
      found.Add("stray file", "", "the folder holds " + name + ": " + Excerpt(bytes));
    }
  }
  return found.Take();
}

// --- Shrinking ---

// One or two links, each with its responses; the response to shrink is the
// first one of the first link.
struct Shape {
  std::vector<PlannedLink> links;
  // What follows the response to shrink: nothing that matters (empty), the
  // same link's next attempt, or the next link.
  std::string next;
};

// A whole, plain 200: what a link gets after the responses of a shape, so
// that a shape's run does not spend three attempts on each failure.
wire::Recipe Clean() {
  wire::Recipe recipe;
  recipe.body = "clean";
  return recipe;
}

class Shrinker {
 public:
  Shrinker(Harness& harness, Clock::time_point deadline) : harness_(harness), deadline_(deadline) {}

  // Whether a run of `shape`, on a server of its own, breaks the invariant
  // of `v` in the same way, with the shape's first response to blame.
  bool Fails(const Shape& shape, const Violation& v) {
    WireServer images;
    Scenario scenario;
    scenario.max_images = static_cast<std::int64_t>(shape.links.size());
    scenario.pages.push_back(shape.links);
    const RunResult run = harness_.Run(scenario, images);
    const Culprit first{shape.links[0].id, 0};
    const auto at_first = [&](const std::optional<Culprit>& c) {
      return c && c->link == first.link && c->index == first.index;
    };
    for (const Violation& found : Check(scenario, run, images, harness_.ServiceAddress())) {
      if (found.tag == v.tag && found.reason == v.reason &&
          (at_first(found.blamed) || at_first(found.before))) {
        return true;
      }
    }
    return false;
  }

  // The shape with its first response made as small as it goes while the
  // shape still fails like `v`, within `budget` runs.
  Shape Shrink(Shape shape, const Violation& v, int& budget) {
    std::set<std::string> passed;  // responses tried that did not fail, as shown
    bool smaller = true;
    while (smaller && budget > 0 && !out_of_time()) {
      smaller = false;
      const PlannedLink& first = shape.links[0];
      const wire::Place place = Place(first.id, 0);
      for (const wire::Recipe& candidate : wire::Simpler(first.recipes[0], place)) {
        if (budget <= 0 || out_of_time()) break;
        if (!passed.insert(wire::Show(candidate, place)).second) continue;
        --budget;
        Shape next = shape;
        next.links[0].recipes[0] = candidate;
        if (Fails(next, v)) {
          shape = std::move(next);
          smaller = true;
          break;
        }
      }
    }
    return shape;
  }

  bool out_of_time() const { return Clock::now() >= deadline_; }

  // Where a response is shown and shrunk: each run has a server of its own,
  // on a port that differs from run to run but always has five digits (so
  // that the offsets of pauses and cuts stay where they were); a response
  // shown names port 10000 in its Location.
  static wire::Place Place(int link, int index) { return {10000, link, index}; }

 private:
  Harness& harness_;
  Clock::time_point deadline_;
};

// The shapes that may show `v` again, each with the response to shrink first.
std::vector<Shape> ShapesFor(const Violation& v, const WireServer& images) {
  std::vector<Shape> shapes;
  if (!v.blamed && !v.before) return shapes;
  const auto alone = [&](Culprit c) { return PlannedLink{c.link, {images.RecipeOf(c)}}; };
  const auto then_clean = [](PlannedLink link) {
    link.recipes.push_back(Clean());
    return link;
  };
  // The response before, then the blamed one (or all of the blamed link's).
  const auto pair = [&](bool all_of_the_link) {
    Shape shape{{}, "next link"};
    if (!v.blamed) {  // a redirect's target came after it: any link will do
      shape.links = {alone(*v.before), then_clean(PlannedLink{v.before->link + 1000000, {}})};
    } else if (v.blamed->link == v.before->link) {
      shape.next = "same link's next attempt";
      shape.links = {then_clean(
          PlannedLink{v.before->link, {images.RecipeOf(*v.before), images.RecipeOf(*v.blamed)}})};
    } else {
      PlannedLink next = all_of_the_link
                             ? PlannedLink{v.blamed->link, images.RecipesOf(v.blamed->link)}
                             : alone(*v.blamed);
      shape.links = {alone(*v.before), then_clean(next)};
    }
    return shape;
  };
  if (v.tag == "reused") {
    if (v.before) shapes.push_back(pair(false));
    return shapes;
  }
  if (v.tag == "requests") {
    if (v.before) shapes.push_back(pair(true));
    return shapes;
  }
  if (v.blamed) shapes.push_back(Shape{{then_clean(alone(*v.blamed))}, ""});
  if (v.blamed && v.before) shapes.push_back(pair(false));
  return shapes;
}

// The response to blame for `v`, shrunk unless `shrink` is false.
std::string Report(const Violation& v, const WireServer& images, Shrinker& shrinker, bool shrink) {
  const std::vector<Shape> shapes = ShapesFor(v, images);
  if (shapes.empty()) return "  (no single response to blame)\n";
  const auto show = [](const Shape& shape) {
    const PlannedLink& first = shape.links[0];
    const wire::Place place = Shrinker::Place(first.id, 0);
    const wire::Recipe& recipe = first.recipes[0];
    const wire::Judgement j =
        wire::Judge(recipe, place, wire::Compile(recipe, place), LibcurlReading());
    std::string text = "    " + wire::Show(recipe, place) + "\n      (" +
                       wire::VerdictName(j.verdict) + ": " + j.why +
                       (j.closes ? "; closes the connection: " + j.closes_why : "") + ")\n";
    if (!shape.next.empty()) {
      const PlannedLink& then = shape.links.size() > 1 ? shape.links[1] : first;
      const int index = shape.links.size() > 1 ? 0 : 1;
      text += "  then, for the " + shape.next + ":\n    " +
              wire::Show(then.recipes[static_cast<std::size_t>(index)],
                         Shrinker::Place(then.id, index)) +
              "\n";
    }
    return text;
  };
  if (!shrink) return "  the response:\n" + show(shapes.front());
  if (shrinker.out_of_time()) {
    return "  the response (no time left to shrink it):\n" + show(shapes.front());
  }
  int budget = kShrinkRuns;
  for (const Shape& shape : shapes) {
    --budget;
    if (!shrinker.Fails(shape, v)) continue;
    return "  the smallest response that still fails in the same way:\n" +
           show(shrinker.Shrink(shape, v, budget));
  }
  return "  the response (it does not fail again in a run of its own):\n" + show(shapes.front());
}

TEST(SearchWire, SeededRunsAgainstMisbehavingImageServersKeepTheInvariants) {
  Harness harness;
  WireServer images;
  Shrinker shrinker(harness, Clock::now() + kShrinkTime);
  int next_link = 1;
  std::uint32_t next_recipe = 1;
  std::vector<std::uint32_t> failing;
  std::map<std::string, std::uint32_t> shrunk;  // kind of failure -> the seed it was shrunk for
  for (int r = 0; r < kRuns; ++r) {
    const std::uint32_t seed = kFirstSeed + static_cast<std::uint32_t>(r);
    const Scenario scenario = DrawScenario(seed, images, next_link, next_recipe);
    const RunResult run = harness.Run(scenario, images);
    const std::vector<Violation> found = Check(scenario, run, images, harness.ServiceAddress());
    if (found.empty()) continue;
    failing.push_back(seed);
    std::string message = "seed " + std::to_string(seed) + ": " + std::to_string(found.size()) +
                          " broken invariant(s)\n";
    std::set<std::string> kinds;
    for (const Violation& v : found) {
      if (!kinds.insert(v.tag + v.reason).second) continue;  // the first of each kind
      message += "- [" + v.tag + "] " + v.text + "\n";
    }
    // One failure with a response to blame is shrunk: the first of a kind
    // not shrunk before, else the first (each kind is shrunk once).
    const auto kind = [](const Violation& v) { return v.tag + ": " + v.reason; };
    const auto blamable = [](const Violation& v) { return v.blamed || v.before; };
    auto chosen = std::find_if(found.begin(), found.end(), [&](const Violation& v) {
      return blamable(v) && !shrunk.count(kind(v));
    });
    if (chosen == found.end()) chosen = std::find_if(found.begin(), found.end(), blamable);
    if (chosen == found.end()) chosen = found.begin();
    const auto [earlier, fresh] = shrunk.emplace(kind(*chosen), seed);
    message += "  shrinking [" + chosen->tag + "]" +
               (chosen->reason.empty() ? "" : " (" + chosen->reason + ")");
    message += fresh ? "\n"
                     : ": the same kind as for seed " + std::to_string(earlier->second) +
                           ", shrunk there\n";
    message += Report(*chosen, images, shrinker, fresh);
    std::string lines;
    for (const std::string& line : run.lines) lines += "    " + line.substr(0, 240) + "\n";
    ADD_FAILURE() << message << "  the run's lines:\n" << lines;
  }
  if (!failing.empty()) {
    std::string seeds;
    for (const std::uint32_t seed : failing) seeds += " " + std::to_string(seed);
    ADD_FAILURE() << failing.size() << " of " << kRuns << " seeds fail:" << seeds;
  }
}

}  // namespace
}  // namespace imgcollect

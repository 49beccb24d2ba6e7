// Faults on the wire during the download of one image, against a loopback
// server that misbehaves at the byte level, and a disk that fills in the
// middle of a body: for each, the report lines, the attempts and pauses, and
// what is left on disk (never a partial file; an image file from an earlier
// run stays as it was unless a whole body replaces it).
#include <sys/resource.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage.h"
#include "support/gzip.h"
#include "support/misbehaving_server.h"
#include "support/process.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::Script;

std::string Body(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 13 + i / 251) % 256);
  return bytes;
}

const std::string kWhole = Body(100000);
const std::string kPacked = test::Gzip(kWhole);

std::string Head(std::string_view headers) {
  return "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n" + std::string(headers) + "\r\n";
}
std::string Length(std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

// What one attempt ends in, as its report line shows it.
enum class End { kCopyFailed, kSendingFailed, kStored };

struct FaultCase {
  const char* name;
  std::vector<Script> scripts;  // one per request, the last repeated
  milliseconds time_limit;
  std::vector<End> attempts;
  // kSendingFailed: the end of its line, after the failed address.
  std::string cause;
  int requests;
  // Bytes a file may grow to before a write fails as on a full disk; 0: no bound.
  rlim_t disk_room = 0;
};

// While it lives, a write that would make a file of this process larger than
// `bytes` fails (EFBIG) as a write to a full disk does, instead of raising
// SIGXFSZ.
class DiskRoom {
 public:
  explicit DiskRoom(rlim_t bytes) {
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    if (getrlimit(RLIMIT_FSIZE, &saved_) != 0) return;
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~DiskRoom() {
    if (set_) setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  DiskRoom(const DiskRoom&) = delete;
  DiskRoom& operator=(const DiskRoom&) = delete;
  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
  void (*saved_handler_)(int) = SIG_DFL;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

std::vector<FaultCase> Cases() {
  using test::Close, test::Hang, test::Pause, test::Reset, test::Send, test::Trickle;
  const std::string half(kWhole.substr(0, kWhole.size() / 2));
  const Script whole = {Send(Head(Length(kWhole.size())) + kWhole)};
  const Script reset_in_body = {Send(Head(Length(kWhole.size())) + half), Pause(milliseconds(50)), Reset()};
  const Script hang = {Hang()};
  const Script packed_cut = {
      Send(Head("Content-Encoding: gzip\r\n" + Length(kPacked.size() / 2)) + kPacked.substr(0, kPacked.size() / 2))};
  const Script packed_whole = {Send(Head("Content-Encoding: gzip\r\n" + Length(kPacked.size())) + kPacked)};
  const Script loop = {Send("HTTP/1.1 302 Found\r\nLocation: /img.jpg\r\nContent-Length: 0\r\n\r\n")};
  const std::string chunk_size = "8000\r\n";  // 32768 bytes
  const Script chunked_cut = {Send(Head("Transfer-Encoding: chunked\r\n") + chunk_size + kWhole.substr(0, 0x8000) +
                                   "\r\n" + chunk_size + kWhole.substr(0x8000, 0x4000)),
                              Close()};
  const Script chunked_unended = {Send(Head("Transfer-Encoding: chunked\r\n") + chunk_size +
                                       kWhole.substr(0, 0x8000) + "\r\n"),
                                  Close()};
  const Script length_too_large = {Send(Head(Length(kWhole.size() + 1)) + kWhole), Close()};
  const Script one_byte_a_second = {Send(Head(Length(10))), Trickle("0123456789", milliseconds(1000))};
  const Script head_cut = {Send("HTTP/1.1 200 OK\r\nContent-Len"), Close()};
  const Script reset_at_once = {Reset()};

  const milliseconds guard(5000);  // only against hangs
  const milliseconds short_limit(700);
  const std::vector<End> three_copies(3, End::kCopyFailed);
  const std::vector<End> three_sends(3, End::kSendingFailed);
  return {
      {"ResetInTheMiddleOfTheBody", {reset_in_body}, guard, three_copies, "", 3},
      {"ChunkedBodyCutInsideAChunk", {chunked_cut}, guard, three_copies, "", 3},
      {"ChunkedBodyWithoutItsLastChunk", {chunked_unended}, guard, three_copies, "", 3},
      {"ContentLengthLargerThanTheBody", {length_too_large}, guard, three_copies, "", 3},
      {"GzipBodyCutShort", {packed_cut}, guard, three_copies, "", 3},
      {"OneBytePerSecond", {one_byte_a_second}, short_limit, three_copies, "", 3},
      {"NeverAnswers", {hang}, short_limit, three_sends, "awaiting the response headers)", 3},
      {"HeadCutShort", {head_cut}, guard, three_sends, "", 3},
      {"ResetBeforeAnswering", {reset_at_once}, guard, three_sends, "", 3},
      // The tenth response is again a redirect: its Location, as received, is
      // the address the line quotes.
      {"RedirectLoop", {loop}, guard, three_sends, "Get \"/img.jpg\": stopped after 10 redirects", 30},
      // A fault, then a whole body: the file holds exactly that body.
      {"ResetThenWhole", {reset_in_body, whole}, guard, {End::kCopyFailed, End::kStored}, "", 2},
      {"GzipCutThenWhole", {packed_cut, packed_whole}, guard, {End::kCopyFailed, End::kStored}, "", 2},
      {"NeverAnswersThenWhole", {hang, whole}, short_limit, {End::kSendingFailed, End::kStored},
       "awaiting the response headers)", 2},
      {"LengthTooLargeTwiceThenWhole", {length_too_large, length_too_large, whole}, guard,
       {End::kCopyFailed, End::kCopyFailed, End::kStored}, "", 3},
      // The whole body arrives each time, but the disk fills halfway through it.
      {"DiskFillsInTheMiddleOfTheBody", {whole}, guard, three_copies, "", 3, kWhole.size() / 2},
  };
}

std::vector<std::string> Lines(const std::string& output) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0, end; (end = output.find('\n', pos)) != std::string::npos; pos = end + 1) {
    lines.push_back(output.substr(pos, end - pos));
  }
  return lines;
}

class WireFault : public ::testing::TestWithParam<std::tuple<FaultCase, bool>> {};

TEST_P(WireFault, ReportsRetriesAndLeavesNothingPartial) {
  const auto& [c, earlier_file] = GetParam();
  test::MisbehavingServer server(c.scripts);
  test::TempDir dir;
  if (earlier_file) dir.Write("0-img.jpg", "an image of an earlier run");
  std::string output;
  const ReportWriter out([&](std::string_view line) { output += line; }, "");
  std::vector<milliseconds> pauses;
  DownloadOptions options;
  options.out = &out;
  options.time_limit = c.time_limit;
  options.sleep = [&](milliseconds pause) { pauses.push_back(pause); };
  const std::string link = server.Url("/img.jpg");

  std::optional<DiskRoom> room;
  if (c.disk_room != 0) {
    room.emplace(c.disk_room);
    ASSERT_TRUE(room->set()) << "the file size limit could not be set";
  }
  WebClient client{web::ProxyEnvironment{}};
  ASSERT_TRUE(DownloadImage(client, link, dir.path().string(), 0, options));
  room.reset();

  const std::vector<std::string> lines = Lines(output);
  const bool stored = c.attempts.back() == End::kStored;
  ASSERT_EQ(lines.size(), c.attempts.size() + (stored ? 0 : 1)) << output;
  for (std::size_t i = 0; i < c.attempts.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    switch (c.attempts[i]) {
      case End::kCopyFailed:
        EXPECT_EQ(lines[i], "⚠️ Download failed, retrying (" + n + "/3): " + link);
        break;
      case End::kSendingFailed:
        EXPECT_TRUE(lines[i].starts_with("⚠️ Attempt " + n + " failed for " + link + ": Get \"")) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(c.cause)) << lines[i];
        break;
      case End::kStored:
        EXPECT_EQ(lines[i], "✅ Downloaded: " + link);
        break;
    }
  }
  if (!stored) {
    EXPECT_EQ(lines.back(), "❌ Skipped after 3 failed attempts: " + link);
  }
  const std::size_t failures = c.attempts.size() - (stored ? 1 : 0);
  EXPECT_EQ(pauses, std::vector<milliseconds>(failures, kRetryPause));
  EXPECT_EQ(server.requests(), c.requests);

  const fs::path image = dir.path() / "0-img.jpg";
  if (stored) {
    EXPECT_EQ(test::FileNames(dir.path()), std::vector<std::string>{"0-img.jpg"});
    EXPECT_EQ(test::ReadFile(image), kWhole);
  } else if (earlier_file) {
    EXPECT_EQ(test::FileNames(dir.path()), std::vector<std::string>{"0-img.jpg"});
    EXPECT_EQ(test::ReadFile(image), "an image of an earlier run");
  } else {
    EXPECT_EQ(test::FileNames(dir.path()), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WireFault, ::testing::Combine(::testing::ValuesIn(Cases()), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<FaultCase, bool>>& param_info) {
      return std::string(std::get<0>(param_info.param).name) +
             (std::get<1>(param_info.param) ? "_OverAnEarlierFile" : "_IntoAnEmptyFolder");
    });

}  // namespace
}  // namespace imgcollect

// The whole program as a process: interrupted in the middle of an image, and
// started with standard descriptors closed. The binary runs as in
// e2e_run_test.cpp: a private mount namespace that trusts a test CA and maps
// the search service's host to 127.0.0.1, where a fake service lists links
// to image servers on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/loopback_listener.h"
#include "support/misbehaving_server.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::kServicePath;
using test::Reply;

// Whatever a correct program needs to end after an interruption is far below this.
constexpr milliseconds kEndsWithin{1000};

std::string Config(int max_images, int max_pages) {
  return "google_api_key: AIzaE2E-process-key\ncx: engine\nsearch_query: red cat\nmax_images: " +
         std::to_string(max_images) + "\nresults_per_page: 10\nmax_pages: " + std::to_string(max_pages) +
         "\ndownload_folder: images\n";
}

class E2EProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::PrivateNamespaceUnavailable()) FAIL() << *why;
    try {
      service_ = &fake_.Start();
    } catch (const std::runtime_error& e) {
      GTEST_FAIL() << e.what();
    }
    fs::create_directories(QueryFolder());
  }

  fs::path QueryFolder() const { return fake_.work().path() / "images" / "red_cat"; }

  // The temporary files in the query folder.
  std::vector<std::string> TemporaryFiles() const {
    std::vector<std::string> found;
    for (const std::string& name : test::FileNames(QueryFolder())) {
      if (name.starts_with(".imgcollect-") && name.ends_with(".part")) found.push_back(name);
    }
    return found;
  }

  test::FakeService fake_;
  test::FakeWeb* service_ = nullptr;
};

// Sends `signal` to the program once `ready` holds (checked every 10 ms for
// up to 20 s), on a thread of its own, and keeps the moment it did.
class Interrupter {
 public:
  Interrupter(int signal, std::function<bool()> ready) : signal_(signal), ready_(std::move(ready)) {}
  ~Interrupter() {
    if (thread_.joinable()) thread_.join();
  }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  // For ProcessOptions::started.
  void Start(int pid) {
    thread_ = std::thread([this, pid] {
      for (int i = 0; i < 2000 && !ready_(); ++i) std::this_thread::sleep_for(milliseconds(10));
      sent_at_ = std::chrono::steady_clock::now();
      sent_ = ::kill(pid, signal_) == 0;
    });
  }
  void Join() { thread_.join(); }
  bool sent() const { return sent_; }
  std::chrono::steady_clock::time_point sent_at() const { return sent_at_; }

 private:
  int signal_;
  std::function<bool()> ready_;
  std::thread thread_;
  std::atomic<bool> sent_{false};
  std::chrono::steady_clock::time_point sent_at_;
};

struct SignalCase {
  int signal;
  bool earlier_image;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << strsignal(c.signal) << (c.earlier_image ? ", over an earlier image" : ", a new name");
}

class InterruptedInTheBody : public E2EProcess, public ::testing::WithParamInterface<SignalCase> {};

// The second image trickles in (one byte every 200 ms); once its temporary
// file exists the program is signalled. It ends by that signal within a
// second, no temporary file is left, the image's name holds what it held
// before (or does not exist), and the first image is whole.
TEST_P(InterruptedInTheBody, LeavesNoTemporaryFileAndNoNewName) {
  const SignalCase c = GetParam();
  test::FakeWeb images;
  images.Script("/first.jpg", {Reply::Ok("first image")});
  const std::string slow_body(100, 'x');
  test::MisbehavingServer slow({{test::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
                                 test::Trickle(slow_body, milliseconds(200))}});
  service_->Script(kServicePath, {Reply::Ok(test::ResultPage({images.Url("/first.jpg"), slow.Url("/slow.jpg")}),
                                            "application/json")});
  if (c.earlier_image) {
    std::ofstream(QueryFolder() / "1-slow.jpg", std::ios::binary) << "an image of an earlier run";
  }
  // The first image is stored, and the second one's temporary file is there.
  Interrupter interrupter(c.signal, [&] {
    return fs::exists(QueryFolder() / "0-first.jpg") && !TemporaryFiles().empty();
  });
  test::ProcessOptions options;
  options.started = [&](int pid) { interrupter.Start(pid); };
  options.time_limit = std::chrono::seconds(30);

  const test::ProcessResult r = fake_.Run(Config(5, 1), options);
  interrupter.Join();

  ASSERT_TRUE(interrupter.sent());
  EXPECT_EQ(r.signal, c.signal) << "exit status " << r.exit_status << ", output:\n" << r.out << r.err;
  EXPECT_FALSE(r.core_dumped) << "a core file was written";
  EXPECT_LT(r.ended - interrupter.sent_at(), kEndsWithin);
  EXPECT_EQ(slow.requests(), 1);
  EXPECT_TRUE(TemporaryFiles().empty()) << testing::PrintToString(test::FileNames(QueryFolder()));
  if (c.earlier_image) {
    EXPECT_EQ(test::FileNames(QueryFolder()), (std::vector<std::string>{"0-first.jpg", "1-slow.jpg"}));
    EXPECT_EQ(test::ReadFile(QueryFolder() / "1-slow.jpg"), "an image of an earlier run");
  } else {
    EXPECT_EQ(test::FileNames(QueryFolder()), std::vector<std::string>{"0-first.jpg"});
  }
  EXPECT_EQ(test::ReadFile(QueryFolder() / "0-first.jpg"), "first image");
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedInTheBody,
                         ::testing::Values(SignalCase{SIGINT, false}, SignalCase{SIGINT, true},
                                           SignalCase{SIGTERM, false}, SignalCase{SIGTERM, true},
                                           SignalCase{SIGHUP, false}, SignalCase{SIGHUP, true},
                                           SignalCase{SIGQUIT, false}, SignalCase{SIGQUIT, true}));

// SIGKILL cannot be handled: the temporary file may stay, but no image name
// comes into being without its whole body, and an earlier image keeps its bytes.
TEST_F(E2EProcess, KilledInTheBodyCreatesNoImageName) {
  const std::string slow_body(100, 'x');
  test::MisbehavingServer slow({{test::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
                                 test::Trickle(slow_body, milliseconds(200))}});
  service_->Script(kServicePath, {Reply::Ok(test::ResultPage({slow.Url("/new.jpg"), slow.Url("/old.jpg")}),
                                            "application/json")});
  std::ofstream(QueryFolder() / "1-old.jpg", std::ios::binary) << "an image of an earlier run";
  Interrupter interrupter(SIGKILL, [&] { return !TemporaryFiles().empty(); });
  test::ProcessOptions options;
  options.started = [&](int pid) { interrupter.Start(pid); };
  options.time_limit = std::chrono::seconds(30);

  const test::ProcessResult r = fake_.Run(Config(5, 1), options);
  interrupter.Join();

  ASSERT_TRUE(interrupter.sent());
  EXPECT_EQ(r.signal, SIGKILL);
  std::vector<std::string> names = test::FileNames(QueryFolder());
  EXPECT_EQ(TemporaryFiles().size(), 1u);
  std::erase_if(names, [](const std::string& name) { return name.ends_with(".part"); });
  EXPECT_EQ(names, std::vector<std::string>{"1-old.jpg"});
  EXPECT_EQ(test::ReadFile(QueryFolder() / "1-old.jpg"), "an image of an earlier run");
}

// Interrupted in the 2 s pause after a failed copy: it ends at once all the
// same, and the failed attempt left nothing.
TEST_F(E2EProcess, InterruptedInThePauseAfterAFailedCopy) {
  test::MisbehavingServer broken({{test::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf"),
                                   test::Close()}});
  service_->Script(kServicePath, {Reply::Ok(test::ResultPage({broken.Url("/broken.jpg")}), "application/json")});
  // The pause has begun once the attempt's connection is closed and its
  // temporary file removed; well before its end, the signal.
  std::atomic<bool> closed_at_least_once{false};
  Interrupter interrupter(SIGTERM, [&] {
    if (broken.requests() == 1 && TemporaryFiles().empty()) {
      if (closed_at_least_once.exchange(true)) return true;
      std::this_thread::sleep_for(milliseconds(300));
    }
    return false;
  });
  test::ProcessOptions options;
  options.started = [&](int pid) { interrupter.Start(pid); };
  options.time_limit = std::chrono::seconds(30);

  const test::ProcessResult r = fake_.Run(Config(5, 1), options);
  interrupter.Join();

  ASSERT_TRUE(interrupter.sent());
  EXPECT_EQ(r.signal, SIGTERM) << r.out;
  EXPECT_LT(r.ended - interrupter.sent_at(), kEndsWithin);
  EXPECT_EQ(broken.requests(), 1);  // no second attempt began
  EXPECT_TRUE(test::FileNames(QueryFolder()).empty());
}

// An image server that records every byte it receives: each request head,
// and whatever came that is not one (left over when the client closed).
class RecordingImageServer {
 public:
  // `on_first_request` runs on the server's thread when the first request
  // head is in, before it is answered.
  explicit RecordingImageServer(std::function<void()> on_first_request)
      : on_first_request_(std::move(on_first_request)) {
    listener_.Start([this](int fd, int) { Serve(fd); });
  }
  ~RecordingImageServer() { listener_.Stop(); }
  RecordingImageServer(const RecordingImageServer&) = delete;
  RecordingImageServer& operator=(const RecordingImageServer&) = delete;

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  static std::string Body(const std::string& target) { return "the image at " + target; }
  // Ends every connection; the records are complete afterwards.
  void Stop() { listener_.Stop(); }

  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  std::string leftover() const {
    std::lock_guard lock(mutex_);
    return leftover_;
  }

 private:
  void Serve(int fd) {
    std::string buffer;
    while (std::optional<std::string> head = listener_.ReceiveHead(fd, buffer)) {
      bool first = false;
      {
        std::lock_guard lock(mutex_);
        heads_.push_back(*head);
        first = heads_.size() == 1;
      }
      if (first) on_first_request_();
      const std::size_t start = head->find(' ') + 1;
      const std::string body = Body(head->substr(start, head->find(' ', start) - start));
      test::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    {
      std::lock_guard lock(mutex_);
      leftover_ += buffer;
    }
    listener_.Release(fd, false);
  }

  std::function<void()> on_first_request_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::string leftover_;
  test::LoopbackListener listener_;
};

class ClosedAtStart : public E2EProcess, public ::testing::WithParamInterface<std::vector<int>> {};

// Where the standard descriptor `fd` of process `pid` leads.
std::string DescriptorTarget(int pid, int fd) {
  std::error_code error;
  const fs::path target =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  return error ? "(closed)" : target.string();
}

// Started with standard descriptors closed, the program has the null device
// on them while its files and connections are open, and it does its whole
// run: the service's refusal of the first page, 1 MiB long, is written
// without waiting on anything; the image server receives exactly the
// requests; the images hold their bodies.
TEST_P(ClosedAtStart, NoFileOrConnectionTakesAStandardDescriptor) {
  const std::vector<int> closed = GetParam();
  std::atomic<int> pid{0};
  std::vector<std::string> targets;  // of 0, 1 and 2, at the first image request
  RecordingImageServer images([&] {
    for (int fd = 0; fd <= 2; ++fd) targets.push_back(DescriptorTarget(pid.load(), fd));
  });
  std::vector<std::string> links;
  for (int i = 0; i < 6; ++i) links.push_back(images.Url("/photos/cat" + std::to_string(i) + ".jpg"));
  const std::string refusal(1 << 20, 'r');
  service_->Script(kServicePath,
                   {Reply::Status(403, refusal),
                    Reply::Ok(test::ResultPage({links.begin(), links.begin() + 3}), "application/json"),
                    Reply::Ok(test::ResultPage({links.begin() + 3, links.end()}), "application/json")});
  test::ProcessOptions options;
  options.closed_descriptors = closed;
  options.started = [&](int started_pid) { pid = started_pid; };
  options.time_limit = std::chrono::seconds(30);

  const test::ProcessResult r = fake_.Run(Config(6, 3), options);
  images.Stop();

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(targets.size(), 3u);
  for (const int fd : closed) EXPECT_EQ(targets[fd], "/dev/null") << "descriptor " << fd;
  const bool stdout_closed = std::find(closed.begin(), closed.end(), 1) != closed.end();
  if (!stdout_closed) {
    // 3 pages (the first refused, its answer on one line) and 6 images
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 10) << r.out.substr(0, 200);
    EXPECT_NE(r.out.find("Google API Response: " + refusal + "\n"), std::string::npos);
  }
  EXPECT_EQ(service_->requests().size(), 3u);
  const std::vector<std::string> heads = images.heads();
  ASSERT_EQ(heads.size(), links.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    EXPECT_TRUE(heads[i].starts_with("GET /photos/cat" + std::to_string(i) + ".jpg HTTP/1.1\r\n")) << heads[i];
    EXPECT_EQ(heads[i].find("Downloaded"), std::string::npos) << heads[i];
  }
  EXPECT_EQ(images.leftover(), "");
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    const std::string name = std::to_string(i) + "-cat" + std::to_string(i) + ".jpg";
    names.push_back(name);
    EXPECT_EQ(test::ReadFile(QueryFolder() / name),
              RecordingImageServer::Body("/photos/cat" + std::to_string(i) + ".jpg"));
  }
  EXPECT_EQ(test::FileNames(QueryFolder()), names);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedAtStart,
                         ::testing::Values(std::vector<int>{1}, std::vector<int>{0, 2}, std::vector<int>{0, 1, 2}),
                         [](const ::testing::TestParamInfo<std::vector<int>>& param_info) {
                           std::string name = "Closed";
                           for (const int fd : param_info.param) name += "_" + std::to_string(fd);
                           return name;
                         });

}  // namespace
}  // namespace imgcollect

// imgcollect.exe on a real run under Wine. The servers run here, on the Linux
// side: a fake search service for www.googleapis.com over HTTPS on
// 127.0.0.1:443 and a plain http image server on loopback. The program runs
// in a private mount namespace whose /etc/hosts maps the service host to
// 127.0.0.1 and whose CA bundle (where Wine's crypt32 takes its root
// certificates from) holds the test CA; nothing leaves the machine. One test
// runs it against a name server of its own that never answers instead.
//
// Environment: IMGC_WINDOWS_EXE (the program), IMGC_WINE_PREFIX (the prefix).
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/http_raw.h"
#include "support/image_name_table.h"
#include "support/libcurl_text.h"
#include "support/misbehaving_server.h"
#include "support/name_server.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using test::FakeWeb;
using test::kServiceHost;
using test::kServicePath;
using test::Reply;

constexpr const char* kKey = "AIzaWine-secret-key";
constexpr const char* kEngine = "wine-engine";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The Windows form of a Linux path under Wine's drive Z:.
std::string WindowsPath(const fs::path& path) {
  std::string text = "Z:" + path.string();
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Every name under `folder` (recursively): none may hold a backslash, which
// would mean a Windows path reached the file system as one name.
bool AnyNameHoldsABackslash(const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().find('\\') != std::string::npos) return true;
  }
  return false;
}

// Waits until Wine's server for `prefix` has ended, so that the next run
// starts its own (inside the namespace of that run).
void WaitForWineServerOf(const std::string& prefix) {
  const char* server = fs::exists("/usr/bin/wineserver") ? "/usr/bin/wineserver" : "/usr/lib/wine/wineserver64";
  test::ProcessOptions options;
  options.args = {"-w"};
  options.env = {{"WINEPREFIX", prefix}};
  options.time_limit = std::chrono::seconds(60);
  test::RunProcess(server, options);
}

class WineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = Env("IMGC_WINDOWS_EXE");
    prefix_ = Env("IMGC_WINE_PREFIX");
    ASSERT_FALSE(exe_.empty() || prefix_.empty()) << "IMGC_WINDOWS_EXE and IMGC_WINE_PREFIX must be set";
    ASSERT_TRUE(fs::is_regular_file(exe_)) << exe_;
    if (auto why = test::PrivateNamespaceUnavailable()) FAIL() << *why;
    try {
      service_ = &fake_.Start();
    } catch (const std::runtime_error& e) {
      GTEST_FAIL() << e.what();
    }
  }

  // Runs imgcollect.exe in the working folder with this configuration,
  // inside the namespace. Wine's server for the prefix must start in there
  // too (it opens the files and sockets), so one that is still running is
  // waited for first.
  test::ProcessResult Run(const std::string& config_yaml, test::ProcessOptions options = {}) {
    WaitForWineServer();
    options.args = {prefix_, exe_};
    options.time_limit = std::chrono::seconds(180);
    test::ProcessResult result = fake_.Run(config_yaml, options, /*private_network=*/false, IMGC_WINE_RUN);
    WaitForWineServer();
    return result;
  }

  const fs::path& work() const { return fake_.work().path(); }

  void WaitForWineServer() const { WaitForWineServerOf(prefix_); }

  static std::string Config(const std::string& download_folder) {
    return std::string("google_api_key: ") + kKey + "\ncx: " + kEngine +
           "\nsearch_query: red cat\nmax_images: 3\nresults_per_page: 10\nmax_pages: 1\ndownload_folder: '" +
           download_folder + "'\n";
  }

  static std::string RequestLine() {
    return std::string("Requesting: https://") + kServiceHost + kServicePath + "?q=red+cat&cx=" + kEngine +
           "&key=***&searchType=image&start=1\n";
  }

  // Three links: two images and one that answers 404.
  std::vector<std::string> ScriptImages() {
    images_.Script("/photos/cat0.jpg", {Reply::Ok("jpeg 0")});
    images_.Script("/photos/gone.jpg", {Reply::Status(404)});
    images_.Script("/photos/cat2.png", {Reply::Ok("png 2")});
    std::vector<std::string> links = {images_.Url("/photos/cat0.jpg"), images_.Url("/photos/gone.jpg"),
                                      images_.Url("/photos/cat2.png")};
    service_->Script(kServicePath, {Reply::Ok(test::ResultPage(links), "application/json")});
    return links;
  }

  static std::string ExpectedReport(const std::vector<std::string>& links) {
    return RequestLine() + "✅ Downloaded: " + links[0] + "\n⚠️ Skipping " + links[1] + ", Status: 404\n" +
           "✅ Downloaded: " + links[2] + "\n";
  }

  std::string exe_, prefix_;
  test::FakeService fake_;
  FakeWeb* service_ = nullptr;
  FakeWeb images_;
};

TEST_F(WineRun, ReportLinesAreUtf8WithLineFeedsAndFoldersNest) {
  const std::vector<std::string> links = ScriptImages();

  const test::ProcessResult r = Run(Config("images"));

  EXPECT_EQ(r.out, ExpectedReport(links));  // the bytes of the pipe: UTF-8, LF only
  EXPECT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(service_->requests().size(), 1u);
  EXPECT_NE(service_->requests()[0].target.find(std::string("key=") + kKey), std::string::npos);

  // images\red_cat became two folders, one inside the other.
  const fs::path query_folder = work() / "images" / "red_cat";
  EXPECT_EQ(test::FileNames(query_folder), (std::vector<std::string>{"0-cat0.jpg", "2-cat2.png"}));
  EXPECT_EQ(test::ReadFile(query_folder / "0-cat0.jpg"), "jpeg 0");
  EXPECT_EQ(test::ReadFile(query_folder / "2-cat2.png"), "png 2");
  EXPECT_FALSE(AnyNameHoldsABackslash(work()));
}

TEST_F(WineRun, LongAbsoluteDownloadFolder) {
  // An absolute download folder of more than 260 characters in Windows form;
  // its parent exists, the program makes the folder and the query folder.
  fs::path parent = work();
  for (char letter : {'a', 'b', 'c', 'd'}) parent /= std::string(60, letter);
  fs::create_directories(parent);
  const std::string download_folder = WindowsPath(parent / "downloads");
  ASSERT_GT(download_folder.size(), 260u);
  const std::vector<std::string> links = ScriptImages();

  const test::ProcessResult r = Run(Config(download_folder));

  EXPECT_EQ(r.out, ExpectedReport(links));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const fs::path query_folder = parent / "downloads" / "red_cat";
  EXPECT_EQ(test::FileNames(query_folder), (std::vector<std::string>{"0-cat0.jpg", "2-cat2.png"}));
  EXPECT_EQ(test::ReadFile(query_folder / "2-cat2.png"), "png 2");
  EXPECT_FALSE(AnyNameHoldsABackslash(work()));
}

// A host that does not exist among the results spoils nothing after it: the
// next image, the next status and the next page are as without it.
TEST_F(WineRun, AHostThatDoesNotExistLeavesTheRestOfTheRunWhole) {
  images_.Script("/photos/cat0.jpg", {Reply::Ok("jpeg 0")});
  images_.Script("/photos/gone.jpg", {Reply::Status(404)});
  images_.Script("/photos/cat1.jpg", {Reply::Ok("jpeg 1")});
  const std::string nowhere = "http://nothing-here.invalid/photos/lost.jpg";
  const std::vector<std::string> first = {nowhere, images_.Url("/photos/cat0.jpg"),
                                          images_.Url("/photos/gone.jpg")};
  const std::vector<std::string> second = {images_.Url("/photos/cat1.jpg")};
  service_->Script(kServicePath, {Reply::Ok(test::ResultPage(first), "application/json"),
                                  Reply::Ok(test::ResultPage(second), "application/json")});
  std::string config = Config("images");
  config.replace(config.find("max_pages: 1"), 12, "max_pages: 2");
  config.replace(config.find("max_images: 3"), 13, "max_images: 9");

  const test::ProcessResult r = Run(config);

  const std::vector<std::string> lines = test::Lines(r.out);
  std::string second_request = RequestLine();
  second_request.replace(second_request.rfind("start=1"), 7, "start=11");
  const std::vector<std::string> expected_starts = {
      RequestLine().substr(0, RequestLine().size() - 1),
      "⚠️ Attempt 1 failed for " + nowhere + ": Get \"" + nowhere + "\": ",
      "⚠️ Attempt 2 failed for " + nowhere + ": Get \"" + nowhere + "\": ",
      "⚠️ Attempt 3 failed for " + nowhere + ": Get \"" + nowhere + "\": ",
      "❌ Skipped after 3 failed attempts: " + nowhere,
      "✅ Downloaded: " + first[1],
      "⚠️ Skipping " + first[2] + ", Status: 404",
      second_request.substr(0, second_request.size() - 1),
      "✅ Downloaded: " + second[0],
  };
  ASSERT_EQ(lines.size(), expected_starts.size()) << r.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(expected_starts[i])) << "line " << i + 1 << ": " << lines[i];
  }
  // The attempts end in libcurl's words, those of the release in the .exe.
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(test::StartsWithCurlWords(
        std::string_view(lines[i]).substr(std::min(expected_starts[i].size(), lines[i].size())),
        test::CurlText::kHostNotResolved))
        << "line " << i + 1 << ": " << lines[i];
  }
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const fs::path query_folder = work() / "images" / "red_cat";
  EXPECT_EQ(test::FileNames(query_folder), (std::vector<std::string>{"1-cat0.jpg", "3-cat1.jpg"}));
  EXPECT_EQ(test::ReadFile(query_folder / "3-cat1.jpg"), "jpeg 1");
}

// An image server whose answers are not usable HTTP/1.1: bytes past the end
// of a body on a kept connection never become the next link's answer, and
// a Content-Length that can be read two ways stores nothing.
TEST_F(WineRun, AnswersThatAreNoUsableResponseStoreNothingAndSpoilNothing) {
  using test::RawConnection;
  using test::RawHttpServer;
  RawHttpServer raw([](const test::RawRequest& request, RawConnection& c) {
    if (request.target == "/a.jpg") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
      c.Wait(std::chrono::milliseconds(200));
      c.Send("hello" + RawHttpServer::Reply(200, "POISON"));
    } else if (request.target == "/b.jpg") {
      c.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    } else if (request.target == "/c.jpg") {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 4\r\n\r\nhello");
    } else {
      c.Send(RawHttpServer::Reply(200, "whole " + request.target));
    }
  });
  const std::vector<std::string> links = {raw.Url("/a.jpg"), raw.Url("/b.jpg"), raw.Url("/c.jpg"),
                                          raw.Url("/d.jpg")};
  service_->Script(kServicePath, {Reply::Ok(test::ResultPage(links), "application/json")});
  std::string config = Config("images");
  config.replace(config.find("max_images: 3"), 13, "max_images: 9");

  const test::ProcessResult r = Run(config);

  std::string expected = RequestLine() + "✅ Downloaded: " + links[0] + "\n⚠️ Skipping " + links[1] +
                         ", Status: 404\n";
  for (int n = 1; n <= 3; ++n) {
    expected += "⚠️ Attempt " + std::to_string(n) + " failed for " + links[2] + ": Get \"" + links[2] +
                "\": differing Content-Length values \"5\" and \"4\"\n";
  }
  expected += "❌ Skipped after 3 failed attempts: " + links[2] + "\n✅ Downloaded: " + links[3] + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const fs::path query_folder = work() / "images" / "red_cat";
  EXPECT_EQ(test::FileNames(query_folder), (std::vector<std::string>{"0-a.jpg", "3-d.jpg"}));
  EXPECT_EQ(test::ReadFile(query_folder / "0-a.jpg"), "hello");
  EXPECT_EQ(test::ReadFile(query_folder / "3-d.jpg"), "whole /d.jpg");
  // b's own request reached the server, on a connection of its own.
  const std::vector<test::RawRequest> requests = raw.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/b.jpg");
  EXPECT_NE(requests[1].connection, requests[0].connection);
}

// Whatever stands at an image's name, storing the image replaces that name
// only: a link to a file outside is replaced by the image and its target
// kept, a hard link's other name keeps the old content, and a name where no
// file can be made is refused at once, as on Linux (the same table runs
// there). The links are Linux's own, which Wine follows as Windows follows a
// link; the reasons are Wine's words for the system's errors.
TEST_F(WineRun, StoringAnImageTouchesNothingOutsideTheFolder) {
  const test::ImageNameTable table(work(), images_);
  service_->Script(kServicePath, {Reply::Ok(test::ResultPage(table.links()), "application/json")});
  std::string config = Config("images");
  config.replace(config.find("max_images: 3"), 13, "max_images: 9");

  const test::ProcessResult r = Run(config);

  EXPECT_EQ(r.out, RequestLine() + table.ExpectedLines({"Access denied", "File name is too long"}));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  table.ExpectAfterRun(images_);
}

// Ctrl+C in the middle of a body (Wine turns SIGINT into the console event):
// the temporary file is deleted, the image's name is not created, and the
// program ends.
TEST_F(WineRun, CtrlCInTheMiddleOfABodyLeavesNoTemporaryFile) {
  images_.Script("/photos/cat0.jpg", {Reply::Ok("jpeg 0")});
  test::MisbehavingServer slow({{test::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
                                 test::Trickle(std::string(100, 'x'), std::chrono::milliseconds(200))}});
  service_->Script(kServicePath, {Reply::Ok(test::ResultPage({images_.Url("/photos/cat0.jpg"),
                                                              slow.Url("/photos/slow.jpg")}),
                                            "application/json")});
  const fs::path query_folder = work() / "images" / "red_cat";
  auto temporary_files = [&] {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(query_folder, error)) {
      if (entry.path().extension() == ".part") found.push_back(entry.path().filename().string());
    }
    return found;
  };
  std::atomic<bool> sent{false};
  std::chrono::steady_clock::time_point sent_at;
  std::thread interrupter;
  test::ProcessOptions options;
  options.started = [&](int pid) {
    interrupter = std::thread([&, pid] {
      for (int i = 0; i < 6000; ++i) {
        if (fs::exists(query_folder / "0-cat0.jpg") && !temporary_files().empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      sent_at = std::chrono::steady_clock::now();
      sent = ::kill(pid, SIGINT) == 0;
    });
  };

  const test::ProcessResult r = Run(Config("images"), options);
  interrupter.join();

  ASSERT_TRUE(sent);
  // (Windows' own handling ends the process with STATUS_CONTROL_C_EXIT; Wine's
  // with exit status 0. What shows that it ended there: no further line, no
  // further attempt, nothing of the image left.)
  EXPECT_EQ(r.out, RequestLine() + "✅ Downloaded: " + images_.Url("/photos/cat0.jpg") + "\n");
  EXPECT_LT(r.ended - sent_at, std::chrono::seconds(3)) << "Wine ends the process slower than Windows";
  EXPECT_EQ(slow.requests(), 1);
  EXPECT_EQ(test::FileNames(query_folder), std::vector<std::string>{"0-cat0.jpg"});
  EXPECT_EQ(test::ReadFile(query_folder / "0-cat0.jpg"), "jpeg 0");
}

TEST_F(WineRun, MissingConfigIsOneLine) {
  test::TempDir empty;
  WaitForWineServer();
  test::ProcessOptions options;
  options.working_dir = empty.path();
  options.args = {prefix_, exe_};
  options.time_limit = std::chrono::seconds(180);
  const test::ProcessResult r = test::RunProcess(IMGC_WINE_RUN, options);

  const std::string head = "❌ Error loading config: open config.yaml: ";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  EXPECT_GT(r.out.size(), head.size() + 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(test::FileNames(empty.path()).empty());
}

// A name server that never answers: the page ends at its 15 s limit and the
// program right after it, while the lookup is still blocked (libcurl's lookup
// thread is a Windows thread here, the lookup itself Wine's). The test
// re-runs itself inside a private network and mount namespace, where the
// name server of support/name_server.h and Wine's server both start.
constexpr const char* kSilentInsideVariable = "IMGC_TEST_WINE_SILENT_NAME_SERVER";
// glibc waits about 60 s for the silent server here (two rounds of 30 s),
// far from the page's 15 s and Wine's start-up together.
constexpr const char* kLongSilentResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";

TEST(WineSilentNameServer, APageEndsAtItsLimitAndTheProgramEndsAfterIt) {
  const std::string exe = Env("IMGC_WINDOWS_EXE");
  const std::string prefix = Env("IMGC_WINE_PREFIX");
  ASSERT_FALSE(exe.empty() || prefix.empty()) << "IMGC_WINDOWS_EXE and IMGC_WINE_PREFIX must be set";
  if (auto why = test::PrivateNamespaceUnavailable()) FAIL() << *why;
  // The prefix is made (on a first run) here, where names resolve as usual.
  test::TempDir empty;
  test::ProcessOptions warm_up;
  warm_up.working_dir = empty.path();
  warm_up.args = {prefix, exe};
  warm_up.time_limit = std::chrono::seconds(300);
  test::RunProcess(IMGC_WINE_RUN, warm_up);
  WaitForWineServerOf(prefix);

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  test::ProcessOptions options;
  options.args = {"--gtest_filter=DISABLED_WineSilentNameServerInside.*", "--gtest_also_run_disabled_tests"};
  options.env[kSilentInsideVariable] = "1";
  options.time_limit = std::chrono::seconds(300);
  test::NamespaceOptions ns;
  // Wine's start-up looks up the machine's own name: it must not wait.
  ns.hosts = std::string("127.0.0.1 localhost ") + host + "\n";
  ns.resolv_conf = kLongSilentResolvConf;
  ns.private_network = true;
  const test::ProcessResult inner =
      test::RunInPrivateNamespace(fs::read_symlink("/proc/self/exe").string(), options, ns);
  WaitForWineServerOf(prefix);
  ASSERT_EQ(inner.exit_status, 0) << inner.out << inner.err;
  EXPECT_NE(inner.out.find("[  PASSED  ] 1 test"), std::string::npos) << inner.out;
  EXPECT_EQ(inner.out.find("SKIPPED"), std::string::npos) << inner.out;
}

// The run itself, started only by the test above inside its namespace
// (disabled in ordinary runs).
TEST(DISABLED_WineSilentNameServerInside, RunsTheProgram) {
  if (std::getenv(kSilentInsideVariable) == nullptr) {
    GTEST_SKIP() << "runs inside the private namespace of WineSilentNameServer";
  }
  test::TestNameServer name_server({});  // answers nothing
  test::TempDir work;
  work.Write("config.yaml", std::string("google_api_key: ") + kKey + "\ncx: " + kEngine +
                                "\nsearch_query: red cat\nmax_images: 3\nresults_per_page: 10\nmax_pages: 1\n");
  test::ProcessOptions options;
  options.working_dir = work.path();
  options.args = {Env("IMGC_WINE_PREFIX"), Env("IMGC_WINDOWS_EXE")};
  options.time_limit = std::chrono::seconds(240);

  const auto start = std::chrono::steady_clock::now();
  const test::ProcessResult r = test::RunProcess(IMGC_WINE_RUN, options);
  const auto took = std::chrono::steady_clock::now() - start;

  const std::string url = std::string("https://") + kServiceHost + kServicePath + "?q=red+cat&cx=" + kEngine +
                          "&key=***&searchType=image&start=1";
  EXPECT_EQ(r.out, "Requesting: " + url + "\n❌ Google API Timeout: Get \"" + url +
                       "\": timeout after 15s (time limit exceeded while awaiting the response headers)\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_GT(name_server.QueriesFor(kServiceHost), 0);
  // Wine's start-up and the page's 15 s; waiting for the lookup would take
  // about 60 s.
  EXPECT_LT(took, std::chrono::seconds(45));
}

}  // namespace
}  // namespace imgcollect

// imgcollect.exe on a real run under Wine. The servers run here, on the Linux
// side: a fake search service for www.googleapis.com over HTTPS on
// 127.0.0.1:443 and a plain http image server on loopback. The program runs
// in a private mount namespace whose /etc/hosts maps the service host to
// 127.0.0.1 and whose CA bundle (where Wine's crypt32 takes its root
// certificates from) holds the test CA; nothing leaves the machine.
//
// Environment: IMGC_WINDOWS_EXE (the program), IMGC_WINE_PREFIX (the prefix).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_web.h"
#include "support/process.h"
#include "support/tls.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using test::FakeWeb;
using test::Reply;

constexpr const char* kServiceHost = "www.googleapis.com";
constexpr const char* kServicePath = "/customsearch/v1";
constexpr const char* kKey = "AIzaWine-secret-key";
constexpr const char* kEngine = "wine-engine";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string Page(const std::vector<std::string>& links) {
  std::string body = R"({"items": [)";
  for (std::size_t i = 0; i < links.size(); ++i) {
    body += (i ? ", " : "") + std::string(R"({"link": ")") + links[i] + R"("})";
  }
  return body + "]}";
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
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

class WineRun : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = Env("IMGC_WINDOWS_EXE");
    prefix_ = Env("IMGC_WINE_PREFIX");
    ASSERT_FALSE(exe_.empty() || prefix_.empty()) << "IMGC_WINDOWS_EXE and IMGC_WINE_PREFIX must be set";
    ASSERT_TRUE(fs::is_regular_file(exe_)) << exe_;
    if (auto why = test::PrivateNamespaceUnavailable()) GTEST_SKIP() << *why;
    pki_ = test::MakeTestPKI(pki_dir_, {kServiceHost}, {});
    // Port 443 may be held for a while by another whole-program test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      try {
        service_ = std::make_unique<FakeWeb>(pki_.server_cert.string(), pki_.server_key.string(), "127.0.0.1",
                                             443);
        break;
      } catch (const std::runtime_error& e) {
        if (std::chrono::steady_clock::now() > deadline) GTEST_FAIL() << e.what();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
  }

  // Runs imgcollect.exe in `dir` with this configuration, inside the
  // namespace. Wine's server for the prefix must start in there too (it opens
  // the files and sockets), so one that is still running is waited for first.
  test::ProcessResult Run(const fs::path& dir, const std::string& config_yaml) {
    std::ofstream(dir / "config.yaml", std::ios::binary) << config_yaml;
    WaitForWineServer();
    test::ProcessOptions options;
    options.working_dir = dir;
    options.args = {prefix_, exe_};
    options.time_limit = std::chrono::seconds(180);
    test::NamespaceOptions ns;
    ns.ca_bundle = pki_.ca_cert;
    ns.hosts = std::string("127.0.0.1 localhost ") + kServiceHost + "\n";
    test::ProcessResult result = test::RunInPrivateNamespace(IMGC_WINE_RUN, options, ns);
    WaitForWineServer();
    return result;
  }

  void WaitForWineServer() {
    const char* server = fs::exists("/usr/bin/wineserver") ? "/usr/bin/wineserver" : "/usr/lib/wine/wineserver64";
    test::ProcessOptions options;
    options.args = {"-w"};
    options.env = {{"WINEPREFIX", prefix_}};
    options.time_limit = std::chrono::seconds(60);
    test::RunProcess(server, options);
  }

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
    service_->Script(kServicePath, {Reply::Ok(Page(links), "application/json")});
    return links;
  }

  static std::string ExpectedReport(const std::vector<std::string>& links) {
    return RequestLine() + "✅ Downloaded: " + links[0] + "\n⚠️ Skipping " + links[1] + ", Status: 404\n" +
           "✅ Downloaded: " + links[2] + "\n";
  }

  std::string exe_, prefix_;
  test::TempDir pki_dir_;
  test::TempDir work_;
  test::TestPKI pki_;
  std::unique_ptr<FakeWeb> service_;
  FakeWeb images_;
};

TEST_F(WineRun, ReportLinesAreUtf8WithLineFeedsAndFoldersNest) {
  const std::vector<std::string> links = ScriptImages();

  const test::ProcessResult r = Run(work_.path(), Config("images"));

  EXPECT_EQ(r.out, ExpectedReport(links));  // the bytes of the pipe: UTF-8, LF only
  EXPECT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(service_->requests().size(), 1u);
  EXPECT_NE(service_->requests()[0].target.find(std::string("key=") + kKey), std::string::npos);

  // images\red_cat became two folders, one inside the other.
  const fs::path query_folder = work_.path() / "images" / "red_cat";
  EXPECT_EQ(Names(query_folder), (std::vector<std::string>{"0-cat0.jpg", "2-cat2.png"}));
  EXPECT_EQ(test::ReadFile(query_folder / "0-cat0.jpg"), "jpeg 0");
  EXPECT_EQ(test::ReadFile(query_folder / "2-cat2.png"), "png 2");
  EXPECT_FALSE(AnyNameHoldsABackslash(work_.path()));
}

TEST_F(WineRun, LongAbsoluteDownloadFolder) {
  // An absolute download folder of more than 260 characters in Windows form;
  // its parent exists, the program makes the folder and the query folder.
  fs::path parent = work_.path();
  for (char letter : {'a', 'b', 'c', 'd'}) parent /= std::string(60, letter);
  fs::create_directories(parent);
  const std::string download_folder = WindowsPath(parent / "downloads");
  ASSERT_GT(download_folder.size(), 260u);
  const std::vector<std::string> links = ScriptImages();

  const test::ProcessResult r = Run(work_.path(), Config(download_folder));

  EXPECT_EQ(r.out, ExpectedReport(links));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const fs::path query_folder = parent / "downloads" / "red_cat";
  EXPECT_EQ(Names(query_folder), (std::vector<std::string>{"0-cat0.jpg", "2-cat2.png"}));
  EXPECT_EQ(test::ReadFile(query_folder / "2-cat2.png"), "png 2");
  EXPECT_FALSE(AnyNameHoldsABackslash(work_.path()));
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
  EXPECT_TRUE(Names(empty.path()).empty());
}

}  // namespace
}  // namespace imgcollect

// The whole program on a real run: the imgcollect binary, started in a
// temporary working directory with a config.yaml, asks a fake search service
// for www.googleapis.com over HTTPS and downloads from image servers on
// loopback. The service's certificate comes from a test CA that only the
// binary's private mount namespace trusts, where /etc/hosts maps the service
// host to 127.0.0.1; nothing leaves the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/image_name_table.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using test::FakeWeb;
using test::kServiceHost;
using test::kServicePath;
using test::Reply;

// Config writes this key into each config.yaml. The tests expect it unchanged in the requests the
// service receives and as *** in whatever the program prints.
constexpr const char* kKey = "AIzaE2E-secret-key";
constexpr const char* kEngine = "e2e-engine";

class E2ERun : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the bodies can use service_
  // without a null check.
  void SetUp() override {
    if (auto why = test::PrivateNamespaceUnavailable()) FAIL() << *why;
    try {
      service_ = &fake_.Start();
    } catch (const std::runtime_error& e) {
      GTEST_FAIL() << e.what();
    }
  }

  // Runs the binary in the working directory with this configuration.
  test::ProcessResult Run(const std::string& config_yaml) { return fake_.Run(config_yaml); }

  // cx goes between double quotes, so YAML decodes backslash escapes in it; the control character
  // test relies on that. The other values are written plain.
  static std::string Config(int max_images, int max_pages, const std::string& cx = kEngine) {
    return std::string("google_api_key: ") + kKey + "\ncx: \"" + cx +
           "\"\nsearch_query: red cat\nmax_images: " + std::to_string(max_images) +
           "\nresults_per_page: 10\nmax_pages: " + std::to_string(max_pages) +
           "\ndownload_folder: images\n";
  }

  // Both forms of a page's address: masked as the program prints it, unmasked as the service must
  // receive it. With 10 results per page, the first page has start=1 and the second start=11.
  static std::string ServiceUrl(int start, bool masked = true) {
    return std::string("https://") + kServiceHost + kServicePath + "?q=red+cat&cx=" + kEngine +
           "&key=" + (masked ? "***" : kKey) + "&searchType=image&start=" + std::to_string(start);
  }

  // The folder is named after the search query "red cat", with an underscore for the space.
  fs::path QueryFolder() const { return fake_.work().path() / "images" / "red_cat"; }

  test::FakeService fake_;
  FakeWeb* service_ = nullptr;
  // Separate from service_, so that service_->requests() holds page requests only and its count is
  // the number of pages asked for.
  FakeWeb images_;
};

// The limit of 15 falls inside the second page: links 0 to 9 come from the first, 10 to 14 from
// the second, and the last five are offered but must not be fetched.
TEST_F(E2ERun, TypicalRunStoresFifteenImagesFromTwoPages) {
  std::vector<std::string> links;
  for (int i = 0; i < 20; ++i) {
    const std::string path = "/photos/cat" + std::to_string(i) + ".jpg";
    images_.Script(path, {Reply::Ok("jpeg " + std::to_string(i))});
    // The query string belongs to the printed link but must not reach the file name: the first
    // link is stored as 0-cat0.jpg.
    links.push_back(images_.Url(path + "?size=large"));
  }
  service_->Script(kServicePath,
                   {Reply::Ok(test::ResultPage({links.begin(), links.begin() + 10}), "application/json"),
                    Reply::Ok(test::ResultPage({links.begin() + 10, links.end()}), "application/json")});

  const test::ProcessResult r = Run(Config(15, 3));

  std::string expected = "Requesting: " + ServiceUrl(1) + "\n";
  for (int i = 0; i < 10; ++i) expected += "✅ Downloaded: " + links[i] + "\n";
  expected += "Requesting: " + ServiceUrl(11) + "\n";
  for (int i = 10; i < 15; ++i) expected += "✅ Downloaded: " + links[i] + "\n";
  // Comparing the whole output also fixes the order: the second page is requested only after the
  // first page's ten images are reported.
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);

  const std::vector<test::SeenRequest> requests = service_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // A recorded target starts at the path, so scheme and host are put in front before comparing.
  // The key is unmasked here because the service needs the real one.
  EXPECT_EQ("https://" + std::string(kServiceHost) + requests[0].target, ServiceUrl(1, false));
  EXPECT_EQ("https://" + std::string(kServiceHost) + requests[1].target, ServiceUrl(11, false));

  std::vector<std::string> files;
  for (int i = 0; i < 15; ++i) {
    const std::string name = std::to_string(i) + "-cat" + std::to_string(i) + ".jpg";
    files.push_back(name);
    EXPECT_EQ(test::ReadFile(QueryFolder() / name), "jpeg " + std::to_string(i));
  }
  // Names compare as text, not by number: "1-cat1.jpg", "10-cat10.jpg" and so on up to
  // "14-cat14.jpg" all come before "2-cat2.jpg".
  std::sort(files.begin(), files.end());
  EXPECT_EQ(test::FileNames(QueryFolder()), files);
}

TEST_F(E2ERun, MissingImageCountsAndARetrySucceeds) {
  test::RefusedPort refused;
  images_.Script("/gone.jpg", {Reply::Status(404)});
  // The first attempt is redirected to a port that refuses connections, and the second gets the
  // image.
  images_.Script("/flaky.png", {Reply::Redirect(refused.Url("/down")), Reply::Ok("second try")});
  images_.Script("/fine.gif", {Reply::Ok("fine")});
  const std::string gone = images_.Url("/gone.jpg");
  const std::string flaky = images_.Url("/flaky.png");
  const std::string fine = images_.Url("/fine.gif");
  service_->Script(kServicePath, {Reply::Ok(test::ResultPage({gone, flaky, fine}), "application/json")});

  const test::ProcessResult r = Run(Config(3, 1));

  // The failure line names the link first and then the redirect's target, where the connection
  // failed. The reason after the last colon is left out of the comparison.
  const std::string head = "Requesting: " + ServiceUrl(1) + "\n⚠️ Skipping " + gone +
                           ", Status: 404\n⚠️ Attempt 1 failed for " + flaky + ": Get \"" +
                           refused.Url("/down") + "\": ";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  // The search starts behind head, so it finds the newline that ends the failure line. Without
  // one, npos + 1 is 0 and rest becomes the whole output, which fails the comparison below.
  const std::string rest = r.out.substr(r.out.find('\n', head.size()) + 1);
  EXPECT_EQ(rest, "✅ Downloaded: " + flaky + "\n✅ Downloaded: " + fine + "\n");
  EXPECT_EQ(r.exit_status, 0);
  // The number is the link's position on the page: the 404 link uses up 0, so the stored names
  // begin at 1.
  EXPECT_EQ(test::FileNames(QueryFolder()), (std::vector<std::string>{"1-flaky.png", "2-fine.gif"}));
  EXPECT_EQ(test::ReadFile(QueryFolder() / "1-flaky.png"), "second try");
}

TEST_F(E2ERun, PageWithAnotherStatusIsPrintedWithTheKeyHidden) {
  const std::string body =
      std::string("{\n  \"error\": {\n    \"code\": 400,\n    \"message\": \"API key not valid: ") +
      kKey + "\"\n  }\n}\n";
  service_->Script(kServicePath, {Reply::Status(400, body)});

  // A refused page does not end the run: with two pages allowed, the second is still requested, at
  // start=11.
  const test::ProcessResult r = Run(Config(15, 2));

  const std::string masked =
      "{\n  \"error\": {\n    \"code\": 400,\n    \"message\": \"API key not valid: ***\"\n  "
      "}\n}\n";
  // The body ends in a newline of its own and the program adds another, so an empty line follows
  // each answer.
  EXPECT_EQ(r.out, "Requesting: " + ServiceUrl(1) + "\nGoogle API Response: " + masked + "\n" +
                       "Requesting: " + ServiceUrl(11) + "\nGoogle API Response: " + masked + "\n");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(service_->requests().size(), 2u);
  EXPECT_TRUE(test::FileNames(QueryFolder()).empty());
}

TEST_F(E2ERun, ControlCharacterInTheEngineIdEndsTheRunWithAnError) {
  // C++ turns the doubled backslash into one, and YAML then decodes \x01 into the single byte 1.
  const test::ProcessResult r = Run(Config(15, 3, "e2e\\x01engine"));

  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the "e" of "engine" is one.
  const std::string url = std::string("https://") + kServiceHost + kServicePath +
                          "?q=red+cat&cx=e2e\x01"
                          "engine&key=***&searchType=image&start=1";
  const std::string head = "Requesting: " + url + "\n❌ Error: parse \"";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  // Two lines in all: the run stops at the first page although three are allowed, and the address
  // is rejected before anything is sent.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_NE(r.out.find("key=***"), std::string::npos);
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(E2ERun, NoPageAllowedMakesTheFoldersOnly) {
  // With max_pages 0 no page is requested, yet the query folder must still be created.
  const test::ProcessResult r = Run(Config(15, 0));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(fs::is_directory(QueryFolder()));
  EXPECT_TRUE(test::FileNames(QueryFolder()).empty());
  EXPECT_TRUE(service_->requests().empty());
}

// Whatever stands at an image's name, storing the image replaces that name
// only: nothing outside the download folder is changed, and a name where no
// file can be made is refused at once. (The same table runs under Wine.)
TEST_F(E2ERun, StoringAnImageTouchesNothingOutsideTheFolder) {
  const test::ImageNameTable table(fake_.work().path(), images_);
  service_->Script(kServicePath, {Reply::Ok(test::ResultPage(table.links()), "application/json")});

  const test::ProcessResult r = Run(Config(9, 1));

  // The two reasons come from strerror, so the expected text follows the system's own wording for
  // a directory in the way and for a name that is too long.
  EXPECT_EQ(r.out, "Requesting: " + ServiceUrl(1) + "\n" +
                       table.ExpectedLines({std::strerror(EISDIR), std::strerror(ENAMETOOLONG)}));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  table.ExpectAfterRun(images_);
}

}  // namespace
}  // namespace imgcollect

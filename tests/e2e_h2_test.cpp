// The whole program against an image host that speaks HTTP/2 and ends its
// streams wrongly or in an unusual way: a stream reset with NO_ERROR after
// part of its body is no image, and a stream whose trailers end it just
// before a GOAWAY is a whole one. The host is www.googleapis.com on a port of
// its own (the name the namespace maps to 127.0.0.1 and the test CA's
// certificate names).
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/h2_raw.h"
#include "support/pattern.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
namespace h2 = test::h2;
using test::H2Connection;
using test::H2Request;
using test::Reply;

constexpr std::size_t kWholeSize = 16366;

TEST(E2EHttp2, AStreamResetBeforeItsEndIsNoImageAndAStreamEndedBeforeAGoawayIsAWholeOne) {
  if (auto why = test::PrivateNamespaceUnavailable()) FAIL() << *why;
  test::FakeService fake;
  test::FakeWeb* service = nullptr;
  try {
    service = &fake.Start();
  } catch (const std::runtime_error& e) {
    GTEST_FAIL() << e.what();
  }
  const std::string whole = test::PatternBytes(kWholeSize);
  test::H2Server images(
      {fake.pki().server_cert, fake.pki().server_key},
      [&whole](const H2Request& request, H2Connection& c) {
        const std::uint32_t s = request.stream;
        if (request.path() == "/reset.jpg") {
          c.Send(h2::Headers(s, {{":status", "200"}}) + h2::Data(s, "hel") +
                 h2::RstStream(s, h2::kNoError));
        } else if (request.path() == "/trailers.jpg") {
          c.Send(h2::Headers(s, {{":status", "200"}}) + h2::Data(s, whole) +
                 h2::Headers(s, {{"x-checksum", "abc"}}, h2::kEndHeaders | h2::kEndStream) +
                 h2::Goaway(s, h2::kNoError));
        } else {
          c.Send(h2::Response(s, 200, "fine"));
        }
      });
  const std::vector<std::string> links = {images.Url("/reset.jpg", test::kServiceHost),
                                          images.Url("/trailers.jpg", test::kServiceHost),
                                          images.Url("/fine.jpg", test::kServiceHost)};
  service->Script(test::kServicePath, {Reply::Ok(test::ResultPage(links), "application/json")});

  const test::ProcessResult r = fake.Run(
      "google_api_key: AIzaE2E-h2-key\ncx: h2\nsearch_query: red cat\nmax_images: 3\n"
      "results_per_page: 10\nmax_pages: 1\ndownload_folder: images\n");

  // The reset stream fails each attempt: as a failed copy when its head came
  // on its own, or as a transfer failure when libcurl dropped the head with
  // the reset that came in the same read.
  const std::vector<std::string> lines = test::Lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], std::string("Requesting: https://") + test::kServiceHost +
                          test::kServicePath + "?q=red+cat&cx=h2&key=***&searchType=image&start=1");
  test::ExpectThreeFailedAttempts(lines, 1, links[0]);
  EXPECT_EQ(lines[5], "✅ Downloaded: " + links[1]);
  EXPECT_EQ(lines[6], "✅ Downloaded: " + links[2]);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  const fs::path folder = fake.work().path() / "images" / "red_cat";
  EXPECT_EQ(test::FileNames(folder), (std::vector<std::string>{"1-trailers.jpg", "2-fine.jpg"}));
  EXPECT_EQ(test::ReadFile(folder / "1-trailers.jpg"), whole);
}

}  // namespace
}  // namespace imgcollect

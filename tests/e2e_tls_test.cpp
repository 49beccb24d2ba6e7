// The whole program against an image host that speaks HTTP/1.1 over TLS and
// ends a body by closing its connection: such a body is an image only when
// the host sent close_notify before closing; a bare FIN may have cut it
// short. A body framed by Content-Length needs no close_notify. The host is
// www.googleapis.com on a port of its own (the name the namespace maps to
// 127.0.0.1 and the test CA's certificate names).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/http_raw.h"
#include "support/pattern.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;
using test::Reply;

// More than two TLS records' worth, so that the body comes in several.
constexpr std::size_t kWholeSize = 40000;
constexpr std::size_t kRecordSize = 16000;

// `bytes` in TLS records of kRecordSize bytes at most.
std::vector<std::string> Records(const std::string& bytes) {
  std::vector<std::string> records;
  for (std::size_t at = 0; at < bytes.size(); at += kRecordSize) {
    records.push_back(bytes.substr(at, kRecordSize));
  }
  return records;
}

TEST(E2ETls, AnImageEndedByItsConnectionIsStoredOnlyAfterCloseNotify) {
  if (auto why = test::PrivateNamespaceUnavailable()) FAIL() << *why;
  test::FakeService fake;
  test::FakeWeb* service = nullptr;
  try {
    service = &fake.Start();
  } catch (const std::runtime_error& e) {
    GTEST_FAIL() << e.what();
  }
  const std::string whole = test::PatternBytes(kWholeSize);
  const std::string unframed = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";
  // The server's certificate is the service's: it names kServiceHost.
  RawHttpServer images(
      [&](const RawRequest& request, RawConnection& c) {
        if (request.target == "/cut.jpg") {
          // Half of the image, then a FIN without close_notify.
          c.Send(unframed);
          c.Wait(100ms);
          c.SendRecords(Records(whole.substr(0, kWholeSize / 2)));
          c.Wait(100ms);
          c.Fin();
          c.Close();
        } else if (request.target == "/notify.jpg") {
          // All of it, then close_notify and FIN.
          c.Send(unframed);
          c.Wait(100ms);
          c.SendRecords(Records(whole));
          c.Wait(100ms);
          c.Close();
        } else if (request.target == "/framed.jpg") {
          // All that Content-Length declares, then a FIN without close_notify.
          c.Send("HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                 std::to_string(kWholeSize) + "\r\n\r\n");
          c.Wait(100ms);
          c.SendRecords(Records(whole));
          c.Wait(100ms);
          c.Fin();
          c.Close();
        } else {
          c.Send(RawHttpServer::Reply(404, "unknown"));
        }
      },
      test::TlsServerOptions{fake.pki().server_cert, fake.pki().server_key});
  const auto link = [&](const char* path) {
    return std::string("https://") + test::kServiceHost + ":" + std::to_string(images.port()) +
           path;
  };
  const std::vector<std::string> links = {link("/cut.jpg"), link("/notify.jpg"),
                                          link("/framed.jpg")};
  service->Script(test::kServicePath, {Reply::Ok(test::ResultPage(links), "application/json")});

  const test::ProcessResult r = fake.Run(
      "google_api_key: AIzaE2E-tls-key\ncx: tls\nsearch_query: red cat\nmax_images: 3\n"
      "results_per_page: 10\nmax_pages: 1\ndownload_folder: images\n");

  // Each attempt at the cut image fails: as a failed copy, since its head is
  // in before the close (the program's own check finds the close, or
  // libcurl's where it checks by itself), or as a failed transfer should
  // libcurl report the close before it hands over the head.
  const std::vector<std::string> lines = test::Lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], std::string("Requesting: https://") + test::kServiceHost +
                          test::kServicePath + "?q=red+cat&cx=tls&key=***&searchType=image&start=1");
  test::ExpectThreeFailedAttempts(lines, 1, links[0]);
  EXPECT_EQ(lines[5], "✅ Downloaded: " + links[1]);
  EXPECT_EQ(lines[6], "✅ Downloaded: " + links[2]);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  // Neither the cut image nor a temporary file of it is left in the folder.
  const fs::path folder = fake.work().path() / "images" / "red_cat";
  EXPECT_EQ(test::FileNames(folder), (std::vector<std::string>{"1-notify.jpg", "2-framed.jpg"}));
  EXPECT_EQ(test::ReadFile(folder / "1-notify.jpg"), whole);
  EXPECT_EQ(test::ReadFile(folder / "2-framed.jpg"), whole);
  // Three attempts at the cut image, one at each of the others.
  std::vector<std::string> targets;
  for (const RawRequest& request : images.requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/cut.jpg", "/cut.jpg", "/cut.jpg", "/notify.jpg",
                                               "/framed.jpg"}));
}

}  // namespace
}  // namespace imgcollect

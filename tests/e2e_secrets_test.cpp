// The API key never leaks from the real program. It runs in a private mount
// namespace that trusts a test CA and maps www.googleapis.com to 127.0.0.1,
// where a fake search service over HTTPS walks it through the failures a
// page can meet (a body that echoes the key, redirects to other hosts and
// from https to http, a redirect loop that echoes the key, a body cut short)
// and then lists image links that fail in their own ways. No byte of
// standard output shows any mark of the key, no redirect target receives it
// in a Referer, and no file name holds it, while the service received it.
// Timeouts and the other slow paths are covered in-process
// (search_secrets_test.cpp), since the program's pauses and limits are real.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/fake_service.h"
#include "support/http_raw.h"
#include "support/key_leak.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using test::ExpectNoFileNameLeaks;
using test::Leak;
using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;

const std::string kKey = "Qz7LkA-E2E-Wv3RtB_secret";

std::string Config(const std::string& key_yaml) {
  return "google_api_key: " + key_yaml +
         "\ncx: engine\nsearch_query: cats\nmax_images: 100\nresults_per_page: 10\n"
         "max_pages: 6\ndownload_folder: images\n";
}

// The search service on 127.0.0.1:443 (the test CA's certificate for
// www.googleapis.com and localhost), recording what each request carried.
class Service {
 public:
  struct Seen {
    std::string host, target, referer;
  };

  Service(const test::TestPKI& pki, httplib::Server::Handler handler) {
    server_ = std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str());
    server_->Get(".*", [this, handler](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        seen_.push_back({request.get_header_value("Host"), request.target,
                         request.get_header_value("Referer")});
      }
      handler(request, response);
    });
  }
  ~Service() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  bool Listen() {
    if (!test::ListenWhenFree([this] { return server_->bind_to_port("127.0.0.1", 443); })) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

class E2ESecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::PrivateNamespaceUnavailable()) FAIL() << *why;
  }

  test::ProcessResult Run(const std::string& config_yaml, bool private_network = false) {
    return fake_.Run(config_yaml, {}, private_network);
  }

  const test::TestPKI& pki() const { return fake_.pki(); }
  const fs::path& work() const { return fake_.work().path(); }

  test::FakeService fake_{{"localhost"}};
};

TEST_F(E2ESecrets, EveryPageAndImageFailureOfOneRun) {
  // Another host over plain http: page and image redirects end here.
  RawHttpServer elsewhere([](const RawRequest& request, RawConnection& c) {
    const std::string referer = "Referer was: " + request.Header("Referer");
    c.Send(request.target == "/final.jpg" ? RawHttpServer::Reply(200, referer)
                                          : RawHttpServer::Reply(500, referer + ", key " + kKey));
  });
  RawHttpServer images([&](const RawRequest& request, RawConnection& c) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/stored.jpg" || path == "/blocked.jpg") {
      c.Send(RawHttpServer::Reply(200, "image"));
    } else if (path == "/moved.jpg") {
      c.Send(RawHttpServer::Reply(
          302, "", "Location: http://localhost:" + std::to_string(elsewhere.port()) + "/final.jpg\r\n"));
    } else {
      c.Send(RawHttpServer::Reply(404, "no image for key " + kKey));
    }
  });
  const std::string query = "?size=large&key=" + kKey;
  const std::vector<std::string> links = {
      images.Url("/stored.jpg" + query), images.Url("/missing.jpg" + query),
      images.Url("/moved.jpg" + query), images.Url("/blocked.jpg" + query),
      images.Url("/bad\\u0001.jpg" + query)};

  Service service(pki(), [&](const httplib::Request& request, httplib::Response& response) {
    const std::string start = request.get_param_value("start");
    if (request.path == "/landing") {
      response.status = 404;
      response.set_content("Referer was: " + request.get_header_value("Referer"), "text/plain");
    } else if (start == "1") {
      response.status = 403;
      response.set_content("{\"error\": {\"message\": \"API key not valid: " + kKey + "\"}}",
                           "application/json");
    } else if (start == "11") {  // from https to http, and to another host
      response.set_redirect(elsewhere.Url("/from-https?key=" + kKey));
    } else if (start == "21") {  // another host over https
      response.set_redirect("https://localhost/landing");
    } else if (start == "31") {  // a loop whose every address holds the key
      response.set_redirect(request.target + "&hop=1");
    } else if (start == "41") {  // the body breaks off
      response.set_content_provider(1000, "application/json",
                                    [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset > 0) return false;
                                      const std::string part = "{\"items\": [\"" + kKey;
                                      sink.write(part.data(), part.size());
                                      return true;
                                    });
    } else {
      response.set_content(test::ResultPage(links), "application/json");
    }
  });
  ASSERT_TRUE(service.Listen()) << "127.0.0.1:443 stayed busy";
  // The fourth image (counter 3) meets a folder of its name.
  fs::create_directories(work() / "images" / "cats" / "3-blocked.jpg");

  const test::ProcessResult r = Run(Config(kKey));

  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(Leak(r.out), "") << r.out;
  EXPECT_EQ(Leak(r.err), "") << r.err;
  for (const char* reached :
       {"Google API Response: {\"error\"", "Google API Response: Referer was: ",
        "stopped after 10 redirects", "❌ Error reading API response: ", "✅ Downloaded: ",
        "⚠️ Skipping ", "failed to create file: ", ", Error: parse "}) {
    EXPECT_NE(r.out.find(reached), std::string::npos) << reached << "\n" << r.out;
  }
  // No Referer carried the key to any server, and the service got the key.
  for (const Service::Seen& s : service.seen()) EXPECT_EQ(Leak(s.referer), "") << s.target;
  for (const RawHttpServer* server : {&elsewhere, &images}) {
    for (const RawRequest& request : server->requests()) {
      EXPECT_EQ(Leak(request.Header("Referer")), "") << request.head;
    }
  }
  ASSERT_FALSE(service.seen().empty());
  EXPECT_NE(service.seen().front().target.find("&key=" + kKey + "&"), std::string::npos);
  EXPECT_EQ(test::ReadFile(work() / "images" / "cats" / "0-stored.jpg"), "image");
  EXPECT_EQ(test::ReadFile(work() / "images" / "cats" / "2-moved.jpg"), "Referer was: ");
  ExpectNoFileNameLeaks(work());
}

// A key that makes the request an invalid address, and a service that cannot
// be reached (a private network where nothing listens on 443).
TEST_F(E2ESecrets, UnformableRequestAndRefusedConnection) {
  const test::ProcessResult unformable = Run(Config("\"Qz7LkA\\x01Wv3RtB\""));
  EXPECT_EQ(unformable.exit_status, 0);
  EXPECT_EQ(Leak(unformable.out), "") << unformable.out;
  EXPECT_NE(unformable.out.find("❌ Error: parse \"https://www.googleapis.com/customsearch/v1?q=cats&cx=engine&key=***&"),
            std::string::npos)
      << unformable.out;

  const test::ProcessResult refused = Run(Config(kKey), /*private_network=*/true);
  EXPECT_EQ(refused.exit_status, 0) << refused.err;
  EXPECT_EQ(Leak(refused.out), "") << refused.out;
  EXPECT_NE(refused.out.find("❌ Google API Timeout: Get \"https://www.googleapis.com/customsearch/v1?q=cats&cx=engine&key=***&"),
            std::string::npos)
      << refused.out;
  ExpectNoFileNameLeaks(work());
}

}  // namespace
}  // namespace imgcollect

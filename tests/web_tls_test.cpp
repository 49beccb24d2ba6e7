// WebGet over TLS: a certificate the system does not trust is refused, and
// with a test CA trusted inside a private mount namespace the request goes
// through over HTTP/2 (nghttpd speaks nothing else) and a name mismatch is
// still refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "support/http_daemon.h"
#include "support/http_raw.h"
#include "support/pattern.h"
#include "support/process.h"
#include "support/tls.h"
#include "support/web_outcome.h"
#include "web.h"

namespace imgcollect {
namespace {

using namespace std::chrono_literals;
using test::Description;
using test::ReadAll;

constexpr const char* kNghttpd = "/usr/sbin/nghttpd";
constexpr const char* kPageText = "served over h2\n";
// Set by the outer test for the inner run inside the private namespace.
constexpr const char* kTrustedUrlVariable = "IMGC_TEST_TLS_TRUSTED_URL";
constexpr const char* kMismatchUrlVariable = "IMGC_TEST_TLS_MISMATCH_URL";
constexpr const char* kProxiedUrlVariable = "IMGC_TEST_TLS_PROXIED_URL";
constexpr const char* kProxiedText = "came through the tunnel\n";
constexpr std::size_t kBigFileSize = 3 * 1024 * 1024 + 5;

// The content of big.bin: no run of it repeats within a piece.
std::string BigFile() { return test::PatternBytes(kBigFileSize); }

// An HTTP/2 server over TLS on 127.0.0.1 serving one folder.
struct H2Server {
  H2Server(const test::TempDir& dir, const test::TestPKI& pki)
      : port(test::FreeLoopbackPort()),
        daemon(kNghttpd,
               {"-v", "-a", "127.0.0.1", "-d", (dir.path() / "www").string(), std::to_string(port),
                pki.server_key.string(), pki.server_cert.string()}) {}
  std::string Url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port) + path;
  }
  int port;
  test::Daemon daemon;
};

void WriteSite(const test::TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "www");
  dir.Write("www/page.txt", kPageText);
  dir.Write("www/big.bin", BigFile());
  dir.Write("www/proxied.txt", kProxiedText);
}

TEST(WebTls, ACertificateTheSystemDoesNotTrustIsATransferFailure) {
  WebClient client;  // the proxy variables of the environment
  if (::access(kNghttpd, X_OK) != 0) {
    FAIL() << kNghttpd << " is not installed (scripts/install-deps.sh test)";
  }
  test::TempDir dir;
  WriteSite(dir);
  const test::TestPKI pki = test::MakeTestPKI(dir, {"localhost"}, {"127.0.0.1"});
  H2Server server(dir, pki);
  ASSERT_TRUE(server.daemon.WaitForPort(server.port)) << server.daemon.Log();

  const std::string address = server.Url("127.0.0.1", "/page.txt");
  Result<Response> outcome = WebGet(client, address, 10s);
  ASSERT_TRUE(test::IsTransferFailure(outcome)) << Description(outcome);
  EXPECT_EQ(Description(outcome).rfind("Get \"" + address + "\": ", 0), 0u) << Description(outcome);
  EXPECT_NE(Description(outcome).find("certificate"), std::string::npos) << Description(outcome);
}

TEST(WebTls, TrustedTestCAGivesHttp2ThroughATunnelOrNotAndAMismatchedNameStillFails) {
  if (::access(kNghttpd, X_OK) != 0) {
    FAIL() << kNghttpd << " is not installed (scripts/install-deps.sh test)";
  }
  if (auto why = test::PrivateNamespaceUnavailable()) FAIL() << *why;
  test::TempDir dir;
  WriteSite(dir);
  const test::TestPKI pki = test::MakeTestPKI(dir, {"localhost", "origin.test"}, {"127.0.0.1"});
  H2Server server(dir, pki);
  ASSERT_TRUE(server.daemon.WaitForPort(server.port)) << server.daemon.Log();
  // A proxy that opens every tunnel to the HTTP/2 server, whatever it names.
  test::RawHttpServer proxy([&](const test::RawRequest& request, test::RawConnection& c) {
    if (request.method != "CONNECT") return c.Close();
    c.Send("HTTP/1.1 200 Connection established\r\n\r\n");
    c.Tunnel(server.port);
  });

  test::ProcessOptions options;
  options.args = {"--gtest_filter=DISABLED_WebTlsInsideNamespace.*",
                  "--gtest_also_run_disabled_tests"};
  options.env[kTrustedUrlVariable] = server.Url("localhost", "/page.txt");
  // The certificate names localhost and 127.0.0.1, not other.test.
  options.env[kMismatchUrlVariable] = server.Url("other.test", "/page.txt");
  // origin.test is reached only through the proxy (the tunnel leads to the
  // server); other.test is exempt and goes directly.
  options.env[kProxiedUrlVariable] = server.Url("origin.test", "/proxied.txt");
  options.env["HTTPS_PROXY"] = "127.0.0.1:" + std::to_string(proxy.port());
  options.env["no_proxy"] = "other.test";
  options.time_limit = 60s;
  test::NamespaceOptions ns;
  ns.ca_bundle = pki.ca_cert;
  ns.hosts = "127.0.0.1 localhost\n127.0.0.1 other.test\n";
  const test::ProcessResult inner = test::RunInPrivateNamespace(
      std::filesystem::read_symlink("/proc/self/exe").string(), options, ns);
  ASSERT_EQ(inner.exit_status, 0) << inner.out << inner.err;
  EXPECT_NE(inner.out.find("[  PASSED  ] 3 tests"), std::string::npos) << inner.out;
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "origin.test:" + std::to_string(server.port));
  EXPECT_EQ(inner.out.find("SKIPPED"), std::string::npos) << inner.out;

  // What the server received: an HTTP/2 request with our fields and no others.
  server.daemon.Stop();
  const std::string log = server.daemon.Log();
  EXPECT_NE(log.find("user-agent: " + std::string(kUserAgent)), std::string::npos) << log;
  EXPECT_NE(log.find("accept-encoding: gzip"), std::string::npos) << log;
  EXPECT_EQ(log.find("accept: "), std::string::npos) << log;
  EXPECT_NE(log.find(":authority: localhost:" + std::to_string(server.port)), std::string::npos)
      << log;
  // The three trusted calls went over one connection (nghttpd numbers them).
  std::set<std::string> connections;
  int requests = 0;
  for (std::size_t at = log.find(":path: /"); at != std::string::npos;
       at = log.find(":path: /", at + 1)) {
    const std::size_t line = log.rfind('\n', at) + 1;
    const std::string id = log.substr(line, log.find(']', line) - line);
    const std::string path = log.substr(at + 7, log.find('\n', at) - at - 7);
    if ((path == "/page.txt" || path == "/big.bin") && log.compare(line, 1, "[") == 0) {
      ++requests;
      connections.insert(id);
    }
  }
  EXPECT_EQ(requests, 3) << log;  // the mismatched name never got as far as a request
  EXPECT_EQ(connections.size(), 1u) << log;
  EXPECT_NE(log.find(":authority: origin.test:" + std::to_string(server.port)), std::string::npos)
      << log;
}

// The client side of the test above, run only by it, inside the namespace it
// sets up (disabled in ordinary runs).
TEST(DISABLED_WebTlsInsideNamespace, FetchesOverTlsWithTheTestCA) {
  WebClient client;  // the proxy variables of the environment
  const char* url = std::getenv(kTrustedUrlVariable);
  if (url == nullptr) GTEST_SKIP() << "runs inside the private namespace of WebTls tests";
  const std::string page = url;
  const std::string big = page.substr(0, page.rfind('/')) + "/big.bin";
  // Three calls, a large body among them, read in pieces while the stream
  // pauses and resumes.
  for (const std::string& address : {page, big, page}) {
    Result<Response> outcome = WebGet(client, address, 10s);
    auto* response = test::ResponseOf(outcome);
    ASSERT_NE(response, nullptr) << Description(outcome);
    EXPECT_EQ(response->status(), 200);
    Result<std::string> body = ReadAll(*response);
    ASSERT_TRUE(body) << body.error().description;
    EXPECT_TRUE(body.value() == (address == big ? BigFile() : kPageText)) << address;
  }
}

TEST(DISABLED_WebTlsInsideNamespace, RefusesACertificateForAnotherName) {
  WebClient client;  // the proxy variables of the environment
  const char* url = std::getenv(kMismatchUrlVariable);
  if (url == nullptr) GTEST_SKIP() << "runs inside the private namespace of WebTls tests";
  Result<Response> outcome = WebGet(client, url, 10s);
  ASSERT_TRUE(test::IsTransferFailure(outcome)) << Description(outcome);
  EXPECT_NE(Description(outcome).find("no alternative certificate subject name matches"),
            std::string::npos)
      << Description(outcome);
}

TEST(DISABLED_WebTlsInsideNamespace, TunnelsThroughTheProxyOfTheEnvironment) {
  WebClient client;  // the proxy variables of the environment
  const char* url = std::getenv(kProxiedUrlVariable);
  if (url == nullptr) GTEST_SKIP() << "runs inside the private namespace of WebTls tests";
  Result<Response> outcome = WebGet(client, url, 10s);
  auto* response = test::ResponseOf(outcome);
  ASSERT_NE(response, nullptr) << Description(outcome);
  EXPECT_EQ(response->status(), 200);
  Result<std::string> body = ReadAll(*response);
  ASSERT_TRUE(body) << body.error().description;
  EXPECT_EQ(body.value(), kProxiedText);
}

}  // namespace
}  // namespace imgcollect

// The web client in a build where libcurl reaches nghttp2 without passing
// the HTTP/2 frames watch, as with a libcurl that has nghttp2 linked in or
// binds its calls to it directly: the watch sees no stream, so no HTTP/2
// body can be verified. Such an answer is never taken: the request goes
// again over HTTP/1.1 on a new connection, at no cost to the caller, and so
// does every request after it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/h2_raw.h"
#include "support/tls.h"
#include "support/web_outcome.h"
#include "web.h"

namespace imgcollect {
namespace {

using namespace std::chrono_literals;
namespace h2 = test::h2;

TEST(WebH2Unwatched, AnswersOnStreamsTheWatchDoesNotSeeAreNeverTakenAndTheRunGoesOnOverHttp11) {
  test::ExpectInnerTestPasses(
      "DISABLED_WebH2UnwatchedInside."
      "AnswersOnStreamsTheWatchDoesNotSeeAreNeverTakenAndTheRunGoesOnOverHttp11");
}

TEST(DISABLED_WebH2UnwatchedInside,
     AnswersOnStreamsTheWatchDoesNotSeeAreNeverTakenAndTheRunGoesOnOverHttp11) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebH2Unwatched tests";
  test::H2ServerOptions options{pki->server_cert, pki->server_key};
  options.alpn = {"h2", "http/1.1"};
  options.http1_answer = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nover 1.1.";
  // Over HTTP/2 every stream is cut after 3 bytes by a reset with NO_ERROR,
  // which libcurl alone takes for the end of a whole body.
  test::H2Server server(options, [](const test::H2Request& request, test::H2Connection& c) {
    c.Send(h2::Headers(request.stream, {{":status", "200"}}) + h2::Data(request.stream, "cut"));
    c.Wait(200ms);
    c.Send(h2::RstStream(request.stream, h2::kNoError));
  });

  WebClient client{web::ProxyEnvironment{}};
  const std::vector<std::string> paths = {"/a.jpg", "/b.jpg", "/c.jpg"};
  for (const std::string& path : paths) {
    Result<Response> outcome = WebGet(client, server.Url(path, "localhost"), 10s);
    Response* response = test::ResponseOf(outcome);
    ASSERT_NE(response, nullptr) << path << ": " << test::Description(outcome);
    EXPECT_EQ(response->status(), 200) << path;
    Result<std::string> body = test::ReadAll(*response);
    ASSERT_TRUE(body) << path << ": " << body.error().description;
    EXPECT_EQ(body.value(), "over 1.1.") << path;
  }

  // The first request went out on an HTTP/2 stream, and again over
  // HTTP/1.1; the others over HTTP/1.1 only.
  const std::vector<test::H2Request> requests = server.requests();
  ASSERT_EQ(requests.size(), paths.size() + 1);
  EXPECT_EQ(requests[0].stream, 1u);
  EXPECT_EQ(requests[0].path(), paths[0]);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].stream, 0u) << "request " << i << " went out over HTTP/2";
    EXPECT_EQ(requests[i].path(), paths[i - 1]);
  }
}

}  // namespace
}  // namespace imgcollect

// WebGet against servers on loopback: responses and their bodies, the three
// outcomes, the bytes on the wire, decoding, the time limit and the pool.
#include "web.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/environment.h"
#include "support/gzip.h"
#include "support/http_raw.h"
#include "support/libcurl_text.h"
#include "support/misbehaving_server.h"
#include "support/web_outcome.h"
#include "web_get.h"
#include "web_transfer.h"

namespace imgcollect {
namespace {

using namespace std::chrono_literals;
using test::Description;
using test::Gzip;
using test::ReadAll;
using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;

// Generous enough for a loaded machine; the tests that are about the time limit
// pass a short one of their own.
constexpr std::chrono::milliseconds kLimit = 10s;

// Each test has a client of its own, with the proxy variables as if none
// were set, whatever the machine has.
class WebGetTest : public ::testing::Test {
 protected:
  // Goes through the fixture's client. The tests about proxies build a client of their own and
  // call WebGet themselves.
  Result<Response> Fetch(std::string_view address, std::chrono::milliseconds limit = kLimit,
                         std::string_view hide = {}) {
    return WebGet(client_, address, limit, hide);
  }
  // The test framework makes a new fixture object for each test, so the pool starts empty and the
  // connection counts that the tests check include nothing from an earlier test.
  WebClient client_{web::ProxyEnvironment{}};
};

// A status such as 404 or 500 is an answer like any other: the call gives a response with its
// body, not a failure.
TEST_F(WebGetTest, GivesStatusAndBodyOfEveryStatusAsResponse) {
  for (const int status : {200, 204, 404, 500}) {
    // HTTP allows no body with status 204, so nothing may be expected there.
    const std::string body = status == 204 ? "" : "body of " + std::to_string(status);
    RawHttpServer server(
        [&](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(status, body)); });
    Result<Response> outcome = Fetch(server.Url("/x"));
    auto* response = test::ResponseOf(outcome);
    ASSERT_NE(response, nullptr) << Description(outcome);
    EXPECT_EQ(response->status(), status);
    Result<std::string> read = ReadAll(*response);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(read.value(), body);
  }
}

TEST_F(WebGetTest, StreamsALargeBodyInSmallPiecesUnchanged) {
  // The size is 3145745 bytes, no multiple of the 1000 bytes read at a time: 3145 full pieces and
  // a last one of 745.
  std::string body(3 * 1024 * 1024 + 17, '\0');
  // Neighbouring bytes differ, so a lost or repeated byte shows: the first three are 0, 221 (989
  // modulo 256) and 187 (1979 modulo 256).
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
  RawHttpServer server(
      [&](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(200, body)); });
  Result<Response> outcome = Fetch(server.Url("/big"));
  auto* response = test::ResponseOf(outcome);
  ASSERT_NE(response, nullptr) << Description(outcome);
  Result<std::string> read = ReadAll(*response, 1000);
  ASSERT_TRUE(read) << read.error().description;
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both bodies of 3 MiB on a mismatch.
  EXPECT_TRUE(read.value() == body);
}

// Each recorded head is compared as a whole, so an extra header, a missing one or a change in
// their order fails the test.
TEST_F(WebGetTest, SendsExactlyTheAgreedHeadersInOrder) {
  RawHttpServer server(
      [](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(200, "ok")); });
  // The path and query of the address, and the request target they are sent as.
  const std::pair<std::string, std::string> cases[] = {
      {"/a%20b/c d/\xC3\xA9?q=%zz&x=1&s=\"<>{|}^`\\\xC3\xA9 /#frag",
       "/a%20b/c%20d/%C3%A9?q=%zz&x=1&s=\"<>{|}^`\\\xC3\xA9%20/"},
      // Dot segments are the server's to read: a link names exactly this path.
      {"/a/../b/./c.jpg", "/a/../b/./c.jpg"},
      {"/../x/.././%2E%2E/y/.", "/../x/.././%2E%2E/y/."},
  };
  for (const auto& c : cases) {
    Result<Response> outcome = Fetch(server.Url(c.first));
    ASSERT_TRUE(outcome.ok()) << Description(outcome);
    // Only the requests matter here, so each body is given up unread. The checks below do not
    // count connections.
    outcome.value().Release();
  }
  // Must hold before the loop indexes into the recorded requests.
  ASSERT_EQ(server.requests().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Path and query are treated differently. In the path a space becomes %20 and the two bytes of
    // an accented letter become %C3%A9. In the query only the space is changed: the letter, the
    // quotes and even the malformed %zz go out as they are. The fragment after # is not sent.
    EXPECT_EQ(server.requests()[i].head,
              "GET " + cases[i].second + " HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "User-Agent: " +
                  std::string(kUserAgent) +
                  "\r\n"
                  "Accept-Encoding: gzip\r\n"
                  "\r\n");
  }
}

// One server gives a different packed body for each path. All heads are in order, so each call
// gives a response, and a body that cannot be unpacked fails only while it is read.
TEST_F(WebGetTest, DecodesAGzipBodyAndReportsABrokenOneAsReadFailure) {
  std::string text;
  // The text grows to at least 300000 characters, many times any of the piece sizes below, so
  // unpacking has to stop and go on again often.
  for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i % 977) + "\n";
  const std::string packed = Gzip(text);
  std::string broken = packed;
  // A gzip member ends with eight bytes, four of checksum and then four of length. The sixth byte
  // from the end is in the checksum, and XOR with a value other than zero is sure to change it.
  // The packed data itself stays intact.
  broken[broken.size() - 6] ^= 0x55;  // the checksum of the content
  // Drops the eight bytes of the trailer and the last byte of the packed data before it. The
  // Content-Length sent fits the shortened body, so only the decoder can notice that something is
  // missing.
  std::string truncated = packed.substr(0, packed.size() - 9);
  // The handler refers to the strings above. They are declared before the server and so are
  // destroyed after it.
  RawHttpServer server([&](const RawRequest& request, RawConnection& c) {
    // The name of a coding is matched without regard to case, hence the mixed spelling.
    if (request.target == "/good")
      c.Send(RawHttpServer::Reply(200, packed, "Content-Encoding: GZip\r\n"));
    if (request.target == "/broken")
      c.Send(RawHttpServer::Reply(200, broken, "Content-Encoding: gzip\r\n"));
    if (request.target == "/truncated")
      c.Send(RawHttpServer::Reply(200, truncated, "Content-Encoding: gzip\r\n"));
    if (request.target == "/two-members") {
      c.Send(RawHttpServer::Reply(200, packed + Gzip("and more"), "Content-Encoding: gzip\r\n"));
    }
    if (request.target == "/plain")
      c.Send(RawHttpServer::Reply(200, "not packed", "Content-Encoding: gzip\r\n"));
    // Packed as gzip but labelled otherwise, to show that the label decides and not the content.
    if (request.target == "/deflate")
      c.Send(RawHttpServer::Reply(200, packed, "Content-Encoding: deflate\r\n"));
  });
  // Read in pieces large and small, so that the decoder's output is often
  // cut short while it still holds more.
  for (const std::size_t piece : {std::size_t{32 * 1024}, std::size_t{4096}, std::size_t{7}}) {
    // A body can be read only once, so each piece size needs a request of its own. With pieces of
    // 7 bytes, a text of 300000 characters takes more than 42000 reads.
    Result<Response> outcome = Fetch(server.Url("/good"));
    ASSERT_TRUE(outcome.ok()) << Description(outcome);
    Result<std::string> read = ReadAll(outcome.value(), piece);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_TRUE(read.value() == text) << piece;
  }
  {
    // Two members one after the other make one content.
    Result<Response> outcome = Fetch(server.Url("/two-members"));
    ASSERT_TRUE(outcome.ok()) << Description(outcome);
    Result<std::string> read = ReadAll(outcome.value(), 1000);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_TRUE(read.value() == text + "and more") << read.value().size();
  }
  // A wrong checksum, a missing end, and a body that was never gzip at all.
  for (const char* path : {"/broken", "/truncated", "/plain"}) {
    Result<Response> outcome = Fetch(server.Url(path));
    ASSERT_TRUE(outcome.ok()) << Description(outcome);
    Result<std::string> read = ReadAll(outcome.value());
    ASSERT_FALSE(read) << path;
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // "gzip: " and leaves the rest of the decoder's words open.
    EXPECT_EQ(read.error().description.rfind("gzip: ", 0), 0u) << read.error().description;
  }
  {
    Result<Response> outcome = Fetch(server.Url("/deflate"));
    ASSERT_TRUE(outcome.ok()) << Description(outcome);
    Result<std::string> read = ReadAll(outcome.value());
    ASSERT_TRUE(read) << read.error().description;
    // The bytes arrive still packed: a coding other than gzip is handed to the caller as it came.
    EXPECT_TRUE(read.value() == packed);
  }
}

TEST_F(WebGetTest, HeadersAfterTheTimeLimitAreATransferFailureWithItsNote) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) {
    // Five seconds are far more than the 400 ms the call is given, so the answer cannot be in
    // time.
    if (c.Wait(5s)) c.Send(RawHttpServer::Reply(200, "late"));
  });
  const auto start = std::chrono::steady_clock::now();
  Result<Response> outcome = Fetch(server.Url("/slow"), 400ms);
  // The bound lies between the 400 ms limit and the 5 s after which the server would answer: a
  // call that waited for the late answer fails here, while a slow machine still has more than
  // three seconds to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_TRUE(test::IsTransferFailure(outcome)) << Description(outcome);
  // The note is written out in full here and not taken from its constant, so a change to the
  // wording fails this test.
  EXPECT_EQ(Description(outcome), "Get \"" + server.Url("/slow") +
                                      "\": timeout after 400ms (time limit exceeded while "
                                      "awaiting the response headers)");
}

TEST_F(WebGetTest, ABodyThatStallsEndsInAReadFailureWithTheOtherNote) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) {
    // Ten of the 100 promised bytes are sent and the connection stays open, so the client can only
    // wait for more.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
    c.Wait(5s);
  });
  Result<Response> outcome = Fetch(server.Url("/stall"), 500ms);
  // The head was complete within the limit, which makes this a response although its body will
  // fail.
  ASSERT_TRUE(outcome.ok()) << Description(outcome);
  Response& response = outcome.value();
  char buffer[64];
  // The read must hand over the ten bytes that are there and not wait to fill its 64. Otherwise
  // the time limit would pass first and they would be lost to the caller.
  Result<std::size_t> first = response.Read(buffer, sizeof buffer);
  ASSERT_TRUE(first) << first.error().description;
  EXPECT_EQ(std::string(buffer, first.value()), "first part");
  // The limit given to the call also covers the reading of the body, so this read ends when it
  // passes.
  Result<std::size_t> second = response.Read(buffer, sizeof buffer);
  ASSERT_FALSE(second);
  // The failure of a read has no "Get" and address in front, unlike the failure of a call.
  EXPECT_EQ(second.error().description,
            "timeout after 500ms (time limit reached while reading the body)");
}

TEST_F(WebGetTest, TakesTheLongestTimeLimitAndFailsAtOnceWithNone) {
  RawHttpServer server(
      [](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(200, "in time")); });
  // Added to the present time, the longest limit would overflow. A deadline that wrapped into the
  // past would make this call fail at once.
  Result<Response> outcome = Fetch(server.Url("/max"), std::chrono::milliseconds::max());
  ASSERT_TRUE(outcome.ok()) << Description(outcome);
  Result<std::string> read = ReadAll(outcome.value());
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), "in time");
  // A limit of zero has run out before the call starts. It is written as "0s", where 400 ms is
  // written as "400ms".
  EXPECT_EQ(Description(Fetch(server.Url("/none"), 0ms)),
            "Get \"" + server.Url("/none") +
                "\": timeout after 0s (time limit exceeded while awaiting the response headers)");
}

TEST_F(WebGetTest, ABodyCutShortIsAReadFailure) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) {
    // Nine of the 100 promised bytes, then the end of the connection. No time limit is involved,
    // so the failure must come as soon as the connection closes.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    c.Close();
  });
  Result<Response> outcome = Fetch(server.Url("/cut"));
  ASSERT_TRUE(outcome.ok()) << Description(outcome);
  Result<std::string> read = ReadAll(outcome.value());
  ASSERT_FALSE(read);
  // Only libcurl's own words are looked for, anywhere in the text, as more may stand around them.
  EXPECT_NE(read.error().description.find(test::CurlWords(test::CurlText::kPartialFile)),
            std::string::npos)
      << read.error().description;
}

TEST_F(WebGetTest, ConnectionRefusedIsATransferFailureWithLibcurlsText) {
  int port = 0;
  {
    // Started only to obtain a port number. The server is gone at the end of the block, so nothing
    // listens there when the request below is made, and the connection is refused.
    RawHttpServer closed([](const RawRequest&, RawConnection&) {});
    port = closed.port();
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/x";
  Result<Response> outcome = Fetch(address);
  ASSERT_TRUE(test::IsTransferFailure(outcome)) << Description(outcome);
  // Compares the beginning only, up to the fixed words of libcurl; what follows them is left open.
  EXPECT_EQ(Description(outcome).rfind(
                "Get \"" + address + "\": " + test::CurlWords(test::CurlText::kNotConnected), 0),
            0u)
      << Description(outcome);
}

TEST_F(WebGetTest, ReusesOneConnectionForCallsToTheSameServer) {
  RawHttpServer server(
      [](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(200, "same")); });
  for (int i = 0; i < 4; ++i) {
    Result<Response> outcome = Fetch(server.Url("/page" + std::to_string(i)));
    ASSERT_TRUE(outcome.ok()) << Description(outcome);
    // Reading to the end is what frees the connection for the next call. A body left unread would
    // cost a new connection each time.
    Result<std::string> read = ReadAll(outcome.value());
    ASSERT_TRUE(read);
  }
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections(), 1);
}

// A head that a kept connection cut short is an answer from the server, not
// a connection the pool lost before the request reached it: the request is
// not sent again.
TEST_F(WebGetTest, AHeadCutShortOnAKeptConnectionIsNotSentAgain) {
  // In neither case does the empty line come that would end the head. The first cut falls between
  // two lines, the second within the name of a field.
  const std::pair<const char*, std::string> cuts[] = {
      {"after the status line", "HTTP/1.1 200 OK\r\n"},
      {"inside a field", "HTTP/1.1 200 OK\r\nContent-Le"},
  };
  for (const auto& [name, part] : cuts) {
    SCOPED_TRACE(name);
    RawHttpServer server([&part](const RawRequest& request, RawConnection& c) {
      // Any other target gets the cut head and then the end of the connection.
      if (request.target == "/first") {
        c.Send(RawHttpServer::Reply(200, "first"));
        return;
      }
      c.Send(part);
      c.Close();
    });
    Result<Response> first = Fetch(server.Url("/first"));
    ASSERT_TRUE(first.ok()) << Description(first);
    // The first body must be read to its end, or its connection would not be kept and the request
    // for /cut would go out on a new one, where the question of sending it again does not arise in
    // the same way.
    ASSERT_TRUE(ReadAll(first.value()));
    Result<Response> cut = Fetch(server.Url("/cut"));
    ASSERT_TRUE(test::IsTransferFailure(cut)) << Description(cut);
    // The kind is that of a broken connection: what came of the head is not passed on as a
    // response.
    EXPECT_EQ(cut.error().kind, ErrorKind::kConnection);
    EXPECT_EQ(Description(cut),
              "Get \"" + server.Url("/cut") + "\": " + std::string(web::kHeadCutShort));
    // The two requests are /first and /cut. Sending /cut again would make a third, on a second
    // connection, which the next check would also catch.
    EXPECT_EQ(server.requests().size(), 2u) << "the request with the cut head went out again";
    EXPECT_EQ(server.connections(), 1);
  }
}

// A server closes a kept connection as the next request on it arrives: the
// request goes again on a new connection, at no cost to the caller, at every
// hop of a redirect chain.
TEST_F(WebGetTest, EachHopOfAChainGoesAgainWhenItsPooledConnectionIsClosed) {
  // "/prime" is answered, then its connection waits for the first byte of
  // the next request on it and closes without reading the rest.
  const auto closes_after_prime = [](std::function<void(RawConnection&)> other) {
    // Holds a copy of `other`, because the parameter ends when this function returns, while the
    // server keeps calling the handler.
    return [other](const RawRequest& request, RawConnection& c) {
      if (request.target != "/prime") return other(c);
      c.Send(RawHttpServer::Reply(200, "primed"));
      // Waits until the client has picked the kept connection and begun to send on it. Closing
      // earlier could let the client notice the closed connection beforehand and take a new one,
      // and the case meant here would not arise.
      c.Receive(1);
      c.Close();
    };
  };
  // Made before `first`, whose Location names its address, and therefore also destroyed after it.
  RawHttpServer second(closes_after_prime(
      [](RawConnection& c) { c.Send(RawHttpServer::Reply(200, "the image")); }));
  RawHttpServer first(closes_after_prime([&](RawConnection& c) {
    c.Send(RawHttpServer::Reply(302, "", "Location: " + second.Url("/image") + "\r\n"));
  }));
  // Leaves one kept connection to each server in the pool, both about to be closed by the server
  // when they are next used.
  for (RawHttpServer* server : {&first, &second}) {
    Result<Response> primed = Fetch(server->Url("/prime"));
    ASSERT_TRUE(primed.ok()) << Description(primed);
    ASSERT_TRUE(ReadAll(primed.value()));
  }

  // The request for /hop meets the closing connection, goes again on a new one and is redirected
  // to /image. There the same happens with the second server's kept connection, and the caller
  // sees only the final 200.
  Result<Response> outcome = Fetch(first.Url("/hop"));
  ASSERT_TRUE(outcome.ok()) << Description(outcome);
  EXPECT_EQ(outcome.value().status(), 200);
  Result<std::string> read = ReadAll(outcome.value());
  ASSERT_TRUE(read) << read.error().description;
  EXPECT_EQ(read.value(), "the image");
  // Each hop's request was read once, on a new connection.
  for (const auto& [server, hop] : {std::pair{&first, "/hop"}, std::pair{&second, "/image"}}) {
    const std::vector<RawRequest> requests = server->requests();
    // The two are /prime and the hop. The attempt on the closing connection is not among them,
    // since the handler took its first byte itself and closed before a request could be read.
    ASSERT_EQ(requests.size(), 2u) << hop;
    EXPECT_EQ(requests[1].target, hop);
    // Connection 1 carried /prime, so 2 is the new one.
    EXPECT_EQ(requests[1].connection, 2) << hop;
  }
}

// These addresses fail to parse, which is an outcome of its own: the description begins with
// "parse", not with "Get", as no request was made.
TEST_F(WebGetTest, RefusesAddressesThatCannotBeFormedAndSendsNothing) {
  RawHttpServer server(
      [](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(200, "ok")); });
  // The server's address without a path, to which the cases add the part that makes it unusable.
  // The tab in the second case appears as \t in the expected text, because quoted addresses have
  // their control characters escaped.
  const std::string base = server.Url("");
  const std::pair<std::string, std::string> cases[] = {
      {base + "/%zz.jpg", "parse \"" + base + "/%zz.jpg\": invalid URL escape \"%zz\""},
      {base + "/a\tb", "parse \"" + base + "/a\\tb\": invalid control character in URL"},
      {"http://127.0.0.1:x/", "parse \"http://127.0.0.1:x/\": invalid port \":x\" after host"},
      {":" + base, "parse \":" + base + "\": missing protocol scheme"},
  };
  for (const auto& [address, description] : cases) {
    Result<Response> outcome = Fetch(address);
    ASSERT_TRUE(test::IsInvalidAddress(outcome)) << address;
    EXPECT_EQ(Description(outcome), description);
  }
  // Three of the cases contain the address of a running server, so a request that slipped through
  // would show up here as a connection.
  EXPECT_EQ(server.connections(), 0);
}

// Unlike the addresses in the test before, these can be parsed. They fail when the request is to
// be sent, so they count as transfer failures and are quoted after "Get".
TEST_F(WebGetTest, FailsWhenSendingAnAddressWithoutUsableSchemeOrHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Get \"\": unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1/file", "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\""},
      {"FTP://127.0.0.1/", "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\""},
      {"127.0.0.1/a.jpg", "Get \"127.0.0.1/a.jpg\": unsupported protocol scheme \"\""},
      {"//127.0.0.1/a.jpg", "Get \"//127.0.0.1/a.jpg\": unsupported protocol scheme \"\""},
      {"http:///a.jpg", "Get \"http:///a.jpg\": http: no Host in request URL"},
      {"http:a.jpg", "Get \"http:a.jpg\": http: no Host in request URL"},
      {"https://", "Get \"https://\": http: no Host in request URL"},
  };
  for (const auto& [address, description] : cases) {
    Result<Response> outcome = Fetch(address);
    ASSERT_TRUE(test::IsTransferFailure(outcome)) << address;
    EXPECT_EQ(Description(outcome), description);
  }
}

TEST_F(WebGetTest, ReachesAServerOnIPv6Loopback) {
  // Held by pointer so that it can be made inside the try block and still live after it.
  std::unique_ptr<RawHttpServer> server;
  try {
    server = std::make_unique<RawHttpServer>(
        [](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(200, "v6")); },
        /*ipv6=*/true);
  } catch (const std::exception&) {
    // The exception is taken to mean that the machine has no such address, and the test is
    // skipped, not failed.
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  Result<Response> outcome = Fetch(server->Url("/six"));
  ASSERT_TRUE(outcome.ok()) << Description(outcome);
  Result<std::string> read = ReadAll(outcome.value());
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), "v6");
  // In the Host header an IPv6 address stands in brackets, which keep its colons apart from the
  // one before the port.
  EXPECT_EQ(server->requests()[0].Header("Host"), "[::1]:" + std::to_string(server->port()));
}

// Answers /chain/<n> with a redirect to /chain/<n-1>, and /chain/0 with 200.
RawHttpServer::Handler ChainHandler() {
  return [](const RawRequest& request, RawConnection& c) {
    // Takes the number after the prefix, so "/chain/9" gives 9. A target without a number there
    // makes stoi throw, so the handler is for /chain/ addresses only.
    const int n = std::stoi(request.target.substr(std::string("/chain/").size()));
    if (n == 0) {
      c.Send(RawHttpServer::Reply(200, "end of chain"));
    } else {
      // The Location is a path alone, which the client has to resolve against the address it has
      // just asked for.
      c.Send(RawHttpServer::Reply(302, "<a>moved</a>",
                                  "Location: /chain/" + std::to_string(n - 1) + "\r\n"));
    }
  };
}

TEST_F(WebGetTest, FollowsNineRedirectsOnOneConnection) {
  RawHttpServer server(ChainHandler());
  Result<Response> outcome = Fetch(server.Url("/chain/9"));
  ASSERT_TRUE(outcome.ok()) << Description(outcome);
  EXPECT_EQ(outcome.value().status(), 200);
  Result<std::string> read = ReadAll(outcome.value());
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), "end of chain");
  // The targets run from /chain/9 down to /chain/0: nine redirects and the final answer, the
  // longest chain that is still followed to its end.
  EXPECT_EQ(server.requests().size(), 10u);
  EXPECT_EQ(server.connections(), 1);  // each redirect's body was read, its connection kept
}

TEST_F(WebGetTest, StopsAfterTenRequestsQuotingTheTenthLocation) {
  RawHttpServer server(ChainHandler());
  Result<Response> outcome = Fetch(server.Url("/chain/10"));
  ASSERT_TRUE(test::IsTransferFailure(outcome)) << Description(outcome);
  // The tenth request is the one for /chain/1. Its answer points to /chain/0, and that Location is
  // quoted as the server sent it, not resolved to a full address.
  EXPECT_EQ(Description(outcome), "Get \"/chain/0\": stopped after 10 redirects");
  // Ten and not eleven: /chain/0 is named in the failure but is not requested.
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST_F(WebGetTest, FollowsOnlyRedirectStatusesThatCarryALocation) {
  // Beside the five statuses that redirect, there are a redirect without a Location, one with an
  // empty Location, and statuses that do not redirect although they carry one. The 308 case also
  // has the field name in lower case and extra spaces around its value.
  const std::pair<int, std::string> cases[] = {
      {301, "Location: /final\r\n"},    {302, "Location: /final\r\n"},
      {303, "Location: /final\r\n"},    {307, "Location: /final\r\n"},
      {308, "location:   /final \r\n"}, {302, ""},
      {301, "Location:\r\n"},           {300, "Location: /final\r\n"},
      {304, "Location: /final\r\n"},    {305, "Location: /final\r\n"},
      {200, "Location: /final\r\n"},
  };
  for (const auto& [status, headers] : cases) {
    RawHttpServer server([&](const RawRequest& request, RawConnection& c) {
      if (request.target == "/final") {
        c.Send(RawHttpServer::Reply(200, "final"));
      } else {
        // A 304 has no body in HTTP, so none may be sent with it.
        c.Send(RawHttpServer::Reply(status, status == 304 ? "" : "first", headers));
      }
    });
    Result<Response> outcome = Fetch(server.Url("/first"));
    ASSERT_TRUE(outcome.ok()) << Description(outcome);
    // Both conditions must hold. An empty Location fails the first and is treated like a missing
    // one: the caller gets the 301 itself, with its body. A 300 or a 200 fails the second.
    const bool followed =
        headers.find("/final") != std::string::npos &&
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    EXPECT_EQ(outcome.value().status(), followed ? 200 : status)
        << status << " " << headers;
    Result<std::string> read = ReadAll(outcome.value());
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value(), followed ? "final" : (status == 304 ? "" : "first"));
    // The second request is the one for /final. Where the redirect is not followed, nothing more
    // may be sent.
    EXPECT_EQ(server.requests().size(), followed ? 2u : 1u);
  }
}

// A field may go on over lines that start with a space or tab: the line break
// and that white space stand for one space. Only an empty line ends the head.
TEST_F(WebGetTest, JoinsFoldedHeaderLinesAndEndsTheHeadOnlyAtAnEmptyLine) {
  const std::string packed = Gzip("unpacked text");
  struct Case {
    const char* name;
    std::string head_lines;  // after the status line and Content-Length
    bool gzip;               // the body is `packed`, else "first"
    std::string body;        // read by the caller
    std::string second;      // the target of the second request, "" when none
  };
  // In the cases with a line of only spaces or a tab, that line continues the field X-A. Taken for
  // the end of the head, it would hide the field after it, and the redirect or the unpacking would
  // not happen.
  const Case cases[] = {
      {"folded Location", "Location:\r\n /final\r\n", false, "final", "/final"},
      {"folded with a tab", "Location:\r\n\t/final\r\n", false, "final", "/final"},
      {"a fold is one space", "Location: /a\r\n  \t b\r\n", false, "final", "/a%20b"},
      {"folded Content-Encoding", "Content-Encoding:\r\n gzip\r\n", true, "unpacked text", ""},
      {"a line of spaces inside the head", "X-A: 1\r\n  \r\nContent-Encoding: gzip\r\n", true,
       "unpacked text", ""},
      {"a line of a tab before Location", "X-A: 1\r\n\t\r\nLocation: /final\r\n", false, "final",
       "/final"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const RawRequest& request, RawConnection& connection) {
      if (request.target == "/first") {
        // A case that expects a second request needs a redirect status. The reason phrase stays
        // "Found" in both cases.
        const std::string status = c.second.empty() ? "200" : "302";
        const std::string body = c.gzip ? packed : "first";
        // Written out by hand so that the folded lines reach the client exactly as the case has
        // them. Each head_lines ends its own last line, so the line break added after it makes the
        // empty line that ends the head.
        connection.Send("HTTP/1.1 " + status + " Found\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n" + c.head_lines + "\r\n" + body);
      } else {
        connection.Send(RawHttpServer::Reply(200, "final"));
      }
    });
    Result<Response> outcome = Fetch(server.Url("/first"));
    ASSERT_TRUE(outcome.ok()) << Description(outcome);
    EXPECT_EQ(outcome.value().status(), 200);
    Result<std::string> read = ReadAll(outcome.value());
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(read.value(), c.body);
    const std::vector<RawRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), c.second.empty() ? 1u : 2u);
    if (!c.second.empty()) {
      // Shows how the fold was joined: "/a", a line break, two spaces, a tab and a space, then "b"
      // become "/a b", which is sent as /a%20b. Keeping all the white space would give a longer
      // target.
      EXPECT_EQ(requests[1].target, c.second);
    }
  }
}

// Redirect bodies that came whole with their heads are dropped and their
// connection carries the next request, however many there are in the chain.
TEST_F(WebGetTest, ARedirectChainWithWholeBodiesKeepsItsConnection) {
  // Once without any body, and once with one small enough to come along with its head.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1500}}) {
    SCOPED_TRACE(size);
    RawHttpServer server([&](const RawRequest& request, RawConnection& c) {
      const int n = std::stoi(request.target.substr(std::string("/chain/").size()));
      if (n == 0) {
        c.Send(RawHttpServer::Reply(200, "end of chain"));
      } else {
        c.Send(RawHttpServer::Reply(302, std::string(size, 'm'),
                                    "Location: /chain/" + std::to_string(n - 1) + "\r\n"));
      }
    });
    Result<Response> outcome = Fetch(server.Url("/chain/9"));
    ASSERT_TRUE(outcome.ok()) << Description(outcome);
    Result<std::string> read = ReadAll(outcome.value());
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(read.value(), "end of chain");
    EXPECT_EQ(server.requests().size(), 10u);
    // Ten requests on one connection: a new one would mean that a redirect's body had not been
    // taken off the old one.
    EXPECT_EQ(server.connections(), 1);
  }
}

// The rest of a redirect's body is never awaited: the next request goes out at
// once, on a new connection, and the one that still carries the body closes.
TEST_F(WebGetTest, NeverWaitsForTheRestOfARedirectBody) {
  // Promises 1000000 bytes and brings the first five with the head.
  const std::string head =
      "HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 1000000\r\n\r\nstart";
  // The first server goes on sending slowly, the second sends nothing more. Even the 1000 bytes of
  // the first leave the body far short of its promised length, so neither redirect is ever
  // received whole.
  const std::pair<const char*, test::Script> cases[] = {
      {"trickles", {test::Send(head), test::Trickle(std::string(1000, 'x'), 50ms)}},
      {"stalls", {test::Send(head), test::Hang()}},
  };
  for (const auto& [name, first] : cases) {
    SCOPED_TRACE(name);
    // Each script serves one connection: the first gives the redirect with its unfinished body,
    // the second the final answer.
    test::MisbehavingServer server({first, {test::Send(RawHttpServer::Reply(200, "final"))}});
    // A client that waited for the rest of the body would run into this limit and fail.
    Result<Response> outcome = Fetch(server.Url("/start"), 3s);
    ASSERT_TRUE(outcome.ok()) << Description(outcome);
    Result<std::string> read = ReadAll(outcome.value());
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(read.value(), "final");
    EXPECT_EQ(server.requests(), 2);
    EXPECT_EQ(server.connections(), 2);
  }
}

TEST_F(WebGetTest, CarriesRefererAndAuthorizationAlongAChain) {
  // Made before `first`, which needs its address for the redirect. Its own redirect takes the
  // address from the Host header of the request, and adds a user and a password to it.
  RawHttpServer second([](const RawRequest& request, RawConnection& c) {
    if (request.target == "/next") {
      c.Send(RawHttpServer::Reply(
          307, "", "Location: http://u2:p%202@" + request.Header("Host") + "/final#top\r\n"));
    } else {
      c.Send(RawHttpServer::Reply(200, "done"));
    }
  });
  RawHttpServer first([&](const RawRequest&, RawConnection& c) {
    c.Send(RawHttpServer::Reply(301, "", "Location: " + second.Url("/next") + "\r\n"));
  });
  const std::string start =
      "http://user:pw@127.0.0.1:" + std::to_string(first.port()) + "/start?a=1#frag";
  Result<Response> outcome = Fetch(start);
  ASSERT_TRUE(outcome.ok()) << Description(outcome);
  EXPECT_EQ(outcome.value().status(), 200);
  // Only the heads of the requests are checked below, so the body is not read.
  outcome.value().Release();

  const std::string host1 = "127.0.0.1:" + std::to_string(first.port());
  const std::string host2 = "127.0.0.1:" + std::to_string(second.port());
  const std::string agent = "User-Agent: " + std::string(kUserAgent) + "\r\n";
  ASSERT_EQ(first.requests().size(), 1u);
  // The user and password of the address become the Authorization header and are left out of the
  // request line and of Host, as is the fragment. The first request has no Referer.
  EXPECT_EQ(first.requests()[0].head, "GET /start?a=1 HTTP/1.1\r\nHost: " + host1 + "\r\n" + agent +
                                          "Authorization: Basic dXNlcjpwdw==\r\n"
                                          "Accept-Encoding: gzip\r\n\r\n");
  ASSERT_EQ(second.requests().size(), 2u);
  // The Location had no user in it, so there is no Authorization: what was sent to the first
  // server is not passed on to the next. The Referer names the first address without its user,
  // password and fragment.
  EXPECT_EQ(second.requests()[0].head, "GET /next HTTP/1.1\r\nHost: " + host2 + "\r\n" + agent +
                                           "Referer: http://" + host1 +
                                           "/start?a=1\r\n"
                                           "Accept-Encoding: gzip\r\n\r\n");
  // "u2:p 2" in Basic form.
  EXPECT_EQ(second.requests()[1].head, "GET /final HTTP/1.1\r\nHost: " + host2 + "\r\n" + agent +
                                           "Authorization: Basic dTI6cCAy\r\n"
                                           "Referer: http://" +
                                           host2 +
                                           "/next\r\n"
                                           "Accept-Encoding: gzip\r\n\r\n");
}

TEST_F(WebGetTest, ALocationThatCannotBeParsedIsATransferFailure) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) {
    c.Send(RawHttpServer::Reply(302, "", "Location: http://bad host/x\r\n"));
  });
  Result<Response> outcome = Fetch(server.Url("/start"));
  ASSERT_TRUE(test::IsTransferFailure(outcome)) << Description(outcome);
  // The request named after "Get" is the one whose answer held the bad Location. The Location
  // follows twice, once as the header's text and once as the address that did not parse.
  EXPECT_EQ(
      Description(outcome),
      "Get \"" + server.Url("/start") +
          "\": failed to parse Location header \"http://bad host/x\": parse \"http://bad host/x\": "
          "invalid character \" \" in host name");
}

TEST_F(WebGetTest, OneDeadlineCoversTheWholeRedirectChain) {
  RawHttpServer server([](const RawRequest& request, RawConnection& c) {
    // Each answer is held back for half a second.
    if (!c.Wait(500ms)) return;
    if (request.target == "/one") {
      c.Send(RawHttpServer::Reply(302, "", "Location: /two\r\n"));
    } else {
      c.Send(RawHttpServer::Reply(200, "two"));
    }
  });
  // Each hop alone fits in the limit; both together do not.
  Result<Response> outcome = Fetch(server.Url("/one"), 800ms);
  ASSERT_TRUE(test::IsTransferFailure(outcome)) << Description(outcome);
  // The first hop takes 500 ms and leaves the second 300 ms, too little for another 500. The
  // failure names /two, the hop under way at that moment, but gives the limit of the whole call,
  // 800 ms, and not what was left of it.
  EXPECT_EQ(Description(outcome), "Get \"" + server.Url("/two") +
                                      "\": timeout after 800ms (time limit exceeded while "
                                      "awaiting the response headers)");
}

TEST_F(WebGetTest, ABodyReleasedBeforeItsEndClosesItsConnection) {
  // Large enough that most of the body is still to be read after the first 1000 bytes.
  const std::string big(1024 * 1024, 'b');
  RawHttpServer server(
      [&](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(200, big)); });
  {
    Result<Response> outcome = Fetch(server.Url("/big"));
    ASSERT_TRUE(outcome.ok()) << Description(outcome);
    Response& response = outcome.value();
    char buffer[1000];
    ASSERT_TRUE(response.Read(buffer, sizeof buffer));
    response.Release();
    // Reading after Release is allowed and gives a failure.
    Result<std::size_t> after = response.Read(buffer, sizeof buffer);
    EXPECT_FALSE(after);
  }
  Result<Response> again = Fetch(server.Url("/big"));
  ASSERT_TRUE(again.ok()) << Description(again);
  Result<std::string> read = ReadAll(again.value());
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value().size(), big.size());
  // The first connection still had the rest of the old body to deliver and could not carry a new
  // request, so the second call needed its own.
  EXPECT_EQ(server.connections(), 2);
}

// Unlike anything else in the addresses and texts, so that finding it in a description means it
// was really shown.
constexpr std::string_view kSecret = "SeCrEt-KeY-123";

// Passes the same value to hide through failures at different stages: parsing, sending, a bad
// Location, a chain that is too long, the time limit and a refused connection. In each, *** must
// stand where the value was.
TEST_F(WebGetTest, NeverShowsTheValueToHideInAnyDescription) {
  const std::string key = std::string(kSecret);
  RawHttpServer server([&](const RawRequest& request, RawConnection& c) {
    if (request.target.rfind("/bad-location", 0) == 0) {
      // The malformed escape stands in both the query and the fragment. A query may hold it, as
      // SendsExactlyTheAgreedHeadersInOrder shows, so it is the fragment that makes this Location
      // unusable.
      c.Send(RawHttpServer::Reply(302, "", "Location: /x?key=" + key + "&%zz#%zz\r\n"));
    } else if (request.target.rfind("/chain", 0) == 0) {
      c.Send(RawHttpServer::Reply(302, "", "Location: /chain?key=" + key + "\r\n"));
    } else if (request.target.rfind("/to-user", 0) == 0) {
      // Holds a password but not the value to hide, for the case where *** has to appear without
      // it.
      c.Send(RawHttpServer::Reply(302, "",
                                  "Location: //u:pw@" + request.Header("Host") + "/to-user\r\n"));
    } else if (request.target.rfind("/slow", 0) == 0) {
      c.Wait(3s);
    }
  });
  int closed_port = 0;
  {
    // Again a server started only for its port, which is closed once the block ends.
    RawHttpServer closed([](const RawRequest&, RawConnection&) {});
    closed_port = closed.port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);

  const std::pair<std::string, std::string> cases[] = {
      {server.Url("/%zz?key=") + key,
       "parse \"" + server.Url("/%zz?key=***") + "\": invalid URL escape \"%zz\""},
      {"ftp://h/?key=" + key, "Get \"ftp://h/?key=***\": unsupported protocol scheme \"ftp\""},
      {"http://" + key + "@/", "Get \"http://***@/\": http: no Host in request URL"},
      {server.Url("/bad-location?key=") + key,
       "Get \"" + server.Url("/bad-location?key=***") +
           "\": failed to parse Location header \"/x?key=***&%zz#%zz\": parse "
           "\"/x?key=***&%zz#%zz\": "
           "invalid URL escape \"%zz\""},
      {server.Url("/chain?key=") + key, "Get \"/chain?key=***\": stopped after 10 redirects"},
      {server.Url("/to-user"), "Get \"//u:***@127.0.0.1:" + std::to_string(server.port()) +
                                   "/to-user\": stopped after 10 redirects"},
      {server.Url("/slow?key=") + key,
       "Get \"" + server.Url("/slow?key=***") +
           "\": timeout after 300ms (time limit exceeded while awaiting the response headers)"},
  };
  for (const auto& [address, description] : cases) {
    // Only the slow case gets a short limit. The others must fail for their own reasons, and a
    // loaded machine should not turn them into timeouts.
    const bool slow = address.find("/slow") != std::string::npos;
    EXPECT_EQ(Description(Fetch(address, slow ? 300ms : kLimit, kSecret)), description);
  }
  // Kept out of the table because its description ends in words of libcurl that are not fixed
  // here: the beginning is compared, and the whole is searched for the value.
  const std::string refused = Description(Fetch(closed + "/x?key=" + key, kLimit, kSecret));
  EXPECT_EQ(refused.rfind("Get \"" + closed + "/x?key=***\": " +
                              test::CurlWords(test::CurlText::kNotConnected),
                          0),
            0u)
      << refused;
  EXPECT_EQ(refused.find(key), std::string::npos) << refused;
  // A password is never shown, hidden value or not.
  const std::string with_password =
      Description(Fetch("http://user:" + key + "@127.0.0.1:" + std::to_string(closed_port) + "/"));
  EXPECT_EQ(with_password.rfind("Get \"http://user:***@" + closed.substr(7) + "/\": ", 0), 0u)
      << with_password;

  // The server received the value unchanged, and no Referer that held it.
  bool saw_key = false;
  for (const RawRequest& request : server.requests()) {
    saw_key = saw_key || request.target.find(key) != std::string::npos;
    // Every /chain request follows one whose address held the value.
    if (request.target.rfind("/chain", 0) == 0) {
      // The Referer is left out altogether, and not sent with *** in place of the value.
      EXPECT_EQ(request.Header("Referer"), "") << request.head;
    }
    EXPECT_EQ(request.Header("Referer").find(key), std::string::npos) << request.head;
  }
  // Hiding applies to descriptions only, so the server must get the real value. This also makes
  // sure that the loop above had such requests to look at.
  EXPECT_TRUE(saw_key);
}

// An empty text is found at every position, so replacing it without a check would scatter ***
// through the whole address.
TEST_F(WebGetTest, AnEmptyValueToHideChangesNothing) {
  Result<Response> outcome = Fetch("ftp://h/?key=", kLimit, "");
  EXPECT_EQ(Description(outcome), "Get \"ftp://h/?key=\": unsupported protocol scheme \"ftp\"");
}

// --- Proxies: a raw server stands in for the proxy and records what it gets.

TEST_F(WebGetTest, SendsAnHttpAddressWholeToItsProxy) {
  RawHttpServer proxy(
      [](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(200, "via proxy")); });
  // The second value is the proxy for http addresses. It is given without a scheme here, as a bare
  // host and port.
  const web::ProxyEnvironment environment{"", "127.0.0.1:" + std::to_string(proxy.port()), ""};
  WebClient through_proxy(environment);
  // The name origin.test has no address of its own; the request can succeed because the client
  // leaves it to the proxy to find the host.
  Result<Response> outcome = WebGet(through_proxy, "http://origin.test/a b?x=1#f", kLimit);
  ASSERT_TRUE(outcome.ok()) << Description(outcome);
  Result<std::string> read = ReadAll(outcome.value());
  ASSERT_TRUE(read);
  EXPECT_EQ(read.value(), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy gets the full address in the request line, where a server gets only path and query.
  // The space is escaped and the fragment dropped as in a direct request, and Host names the
  // origin, not the proxy.
  EXPECT_EQ(proxy.requests()[0].head,
            "GET http://origin.test/a%20b?x=1 HTTP/1.1\r\n"
            "Host: origin.test\r\n"
            "User-Agent: " +
                std::string(kUserAgent) +
                "\r\n"
                "Accept-Encoding: gzip\r\n\r\n");
}

TEST_F(WebGetTest, NamesAnInternationalHostInItsASCIIForm) {
  RawHttpServer proxy(
      [](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(200, "via proxy")); });
  const web::ProxyEnvironment environment{"", "127.0.0.1:" + std::to_string(proxy.port()), ""};
  WebClient through_proxy(environment);
  // The same letter, once as its two UTF-8 bytes and once percent-encoded. Both must lead to the
  // same host. The proxy makes this visible, as it receives the host name as text.
  for (const char* address : {"http://caf\xC3\xA9.test/x", "http://caf%C3%A9.test/x"}) {
    Result<Response> outcome = WebGet(through_proxy, address, kLimit);
    ASSERT_TRUE(outcome.ok()) << Description(outcome);
  }
  ASSERT_EQ(proxy.requests().size(), 2u);
  for (const RawRequest& request : proxy.requests()) {
    EXPECT_EQ(request.target, "http://xn--caf-dma.test/x");
    EXPECT_EQ(request.Header("Host"), "xn--caf-dma.test");
  }
}

TEST_F(WebGetTest, OpensATunnelThroughTheProxyForHttps) {
  RawHttpServer proxy([](const RawRequest&, RawConnection& c) {
    // The proxy refuses the tunnel, so the test needs no TLS server behind it.
    c.Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  // The first value is the proxy for https addresses.
  const web::ProxyEnvironment environment{"http://127.0.0.1:" + std::to_string(proxy.port()), "",
                                          ""};
  WebClient through_proxy(environment);
  Result<Response> outcome = WebGet(through_proxy, "https://origin.test/x", kLimit);
  // The 403 comes from the proxy and not from the site asked for, so it must be a failure and not
  // a response with status 403.
  ASSERT_TRUE(test::IsTransferFailure(outcome)) << Description(outcome);
  EXPECT_EQ(Description(outcome).rfind("Get \"https://origin.test/x\": ", 0), 0u)
      << Description(outcome);
  EXPECT_NE(Description(outcome).find("403"), std::string::npos) << Description(outcome);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  // The address has no port, so the tunnel is asked for with 443, the default for https.
  EXPECT_EQ(proxy.requests()[0].target, "origin.test:443");
}

TEST_F(WebGetTest, GoesWhereTheChoiceSaysWhateverTheEnvironmentHolds) {
  // libcurl would read these by itself: the proxy variables (nothing listens
  // there, so a request sent that way fails), and no_proxy, by which libcurl
  // also exempts example.test itself where ours exempts only the names under
  // it (no name under .test resolves, so a request sent directly fails). The
  // decision handed to it must win. Set before any thread of the test starts.
  test::ScopedEnvironment variables;
  variables.Set("http_proxy", "http://127.0.0.1:9");
  variables.Set("ALL_PROXY", "http://127.0.0.1:9");
  variables.Set("no_proxy", ".example.test");
  variables.Set("NO_PROXY", ".example.test");
  // The outcomes live outside the block and need something to hold until the calls assign them, so
  // they start as errors.
  Result<Response> loopback{Error{}};
  Result<Response> unset{Error{}};
  Result<Response> exempt_only_below{Error{}};
  int proxy_connections = -1;
  std::vector<RawRequest> proxied;
  {
    RawHttpServer proxy([](const RawRequest&, RawConnection& c) {
      c.Send(RawHttpServer::Reply(200, "via proxy"));
    });
    RawHttpServer origin(
        [](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(200, "direct")); });
    const std::string proxy_address = "http://127.0.0.1:" + std::to_string(proxy.port());
    // Both kinds of address have the same proxy, and the third value exempts the names below
    // example.test.
    const web::ProxyEnvironment environment{proxy_address, proxy_address, ".example.test"};
    WebClient through_proxy(environment);
    loopback = WebGet(through_proxy, origin.Url("/loopback"), kLimit);  // never proxied
    unset = Fetch(origin.Url("/none"));                                 // no variables
    // Both requests must have gone straight to the origin, the first although its client has a
    // proxy, the second although the process environment names one.
    for (Result<Response>* outcome : {&loopback, &unset}) {
      ASSERT_TRUE(outcome->ok()) << Description(*outcome);
      Result<std::string> read = ReadAll(outcome->value());
      ASSERT_TRUE(read);
      EXPECT_EQ(read.value(), "direct");
    }
    // The leading dot exempts names such as a.example.test but not example.test itself, so this
    // request must go to the proxy.
    exempt_only_below = WebGet(through_proxy, "http://example.test/x", kLimit);
    ASSERT_TRUE(exempt_only_below.ok()) << Description(exempt_only_below);
    Result<std::string> read = ReadAll(exempt_only_below.value());
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value(), "via proxy");
    // Copied out here because the proxy ends with the block.
    proxy_connections = proxy.connections();
    proxied = proxy.requests();
  }
  // One connection, for example.test alone: neither of the two loopback requests reached the
  // proxy.
  EXPECT_EQ(proxy_connections, 1);
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0].target, "http://example.test/x");
}

TEST_F(WebGetTest, HandsTheHostNameToASocks5Proxy) {
  RawHttpServer origin([](const RawRequest& request, RawConnection& c) {
    c.Send(RawHttpServer::Reply(200, "via socks " + request.Header("Host")));
  });
  // A SOCKS5 proxy without authentication that records what it is asked for
  // and connects every request to the origin.
  std::mutex mutex;
  // Declared before the proxy whose handler fills it, so it still exists for as long as that
  // handler can run.
  std::vector<std::string> asked;
  auto socks = RawHttpServer::Stream([&](const RawRequest&, RawConnection& c) {
    // A SOCKS5 client begins with the version and the number of login methods it offers, and then
    // lists that many, one byte each. The count is converted to unsigned char first, since a plain
    // char may be signed and turn 128 or more into a negative length.
    const auto greeting = c.Receive(2);
    if (!greeting || (*greeting)[0] != 5 ||
        !c.Receive(static_cast<unsigned char>((*greeting)[1]))) {
      return;
    }
    // Chooses method 0, no login. The length is given because the text contains a zero byte, at
    // which the string would otherwise end.
    c.Send(std::string("\x05\x00", 2));
    const auto head = c.Receive(4);  // version, CONNECT, reserved, address type
    // Command 1 asks for a connection, the only one this proxy serves.
    if (!head || (*head)[1] != 1) return;
    std::string host;
    // Address type 3 is a name: one byte with its length, then its characters.
    if ((*head)[3] == 3) {
      const auto length = c.Receive(1);
      if (!length) return;
      host = c.Receive(static_cast<unsigned char>((*length)[0])).value_or("");
    } else {
      host = "(an address, not a name)";
      // Type 1 is an IPv4 address of 4 bytes, and the remaining type is IPv6 with 16. They are
      // read and dropped so that the port is next in line, and the text recorded shows that the
      // client had looked up the name itself.
      c.Receive((*head)[3] == 1 ? 4 : 16);
    }
    const auto port = c.Receive(2);
    if (!port) return;
    {
      std::lock_guard lock(mutex);
      // The port comes with its high byte first: 8080 arrives as 31 and 144, and 31 * 256 + 144 =
      // 8080.
      asked.push_back(host + ":" +
                      std::to_string(static_cast<unsigned char>((*port)[0]) * 256 +
                                     static_cast<unsigned char>((*port)[1])));
    }
    // Reports success with an IPv4 address and port of zeros, ten bytes in all. After this the
    // client treats the connection as one to the server it asked for.
    c.Send(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    // Every request goes to the local origin whatever name was asked for, so origin.test need not
    // exist.
    c.Tunnel(origin.port());
  });
  // The scheme of the proxy's address selects SOCKS5, while the value still stands in the place
  // for http addresses.
  const web::ProxyEnvironment environment{"", "socks5://127.0.0.1:" + std::to_string(socks->port()),
                                          ""};
  WebClient through_proxy(environment);
  Result<Response> outcome = WebGet(through_proxy, "http://origin.test:8080/x", kLimit);
  ASSERT_TRUE(outcome.ok()) << Description(outcome);
  Result<std::string> read = ReadAll(outcome.value());
  ASSERT_TRUE(read) << read.error().description;
  // Through the tunnel the origin receives an ordinary request, whose Host has the name and port
  // from the address.
  EXPECT_EQ(read.value(), "via socks origin.test:8080");
  // The handler writes the list under this lock while serving a connection, so the test takes it
  // as well before reading.
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, std::vector<std::string>{"origin.test:8080"});
}

}  // namespace
}  // namespace imgcollect

// WebGet against servers on loopback: responses and their bodies, the three
// outcomes, the bytes on the wire, decoding, the time limit and the pool.
#include "web.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <zlib.h>

#include "support/http_raw.h"
#include "web_get.h"

namespace imgcollect {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;

// Generous enough for a loaded machine; the tests that are about the time limit
// pass a short one of their own.
constexpr std::chrono::milliseconds kLimit = 10s;

// The proxy variables as if none were set, whatever the machine has.
const web::ProxyEnvironment kNoProxies{};

WebOutcome Fetch(std::string_view address, std::chrono::milliseconds limit = kLimit,
                 std::string_view hide = {}) {
  web::GetOptions options;
  options.proxies = &kNoProxies;
  return web::Get(address, limit, hide, options);
}

// Reads the whole body in pieces of `piece` bytes.
Result<std::string> ReadAll(Response& response, std::size_t piece = 32 * 1024) {
  std::string body;
  std::string buffer(piece, '\0');
  for (;;) {
    Result<std::size_t> n = response.Read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (n.value() == 0) return body;
    body.append(buffer.data(), n.value());
  }
}

std::string Description(const WebOutcome& outcome) {
  if (const auto* invalid = std::get_if<InvalidAddress>(&outcome)) return invalid->description;
  if (const auto* failure = std::get_if<TransferFailure>(&outcome)) return failure->description;
  return "(a response)";
}

std::string Gzip(std::string_view data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(WebGet, GivesStatusAndBodyOfEveryStatusAsResponse) {
  for (const int status : {200, 204, 404, 500}) {
    const std::string body = status == 204 ? "" : "body of " + std::to_string(status);
    RawHttpServer server([&](const RawRequest&, RawConnection& c) {
      c.Send(RawHttpServer::Reply(status, body));
    });
    WebOutcome outcome = Fetch(server.Url("/x"));
    auto* response = std::get_if<Response>(&outcome);
    ASSERT_NE(response, nullptr) << Description(outcome);
    EXPECT_EQ(response->status(), status);
    Result<std::string> read = ReadAll(*response);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(read.value(), body);
  }
}

TEST(WebGet, StreamsALargeBodyInSmallPiecesUnchanged) {
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 3);
  RawHttpServer server([&](const RawRequest&, RawConnection& c) {
    c.Send(RawHttpServer::Reply(200, body));
  });
  WebOutcome outcome = Fetch(server.Url("/big"));
  auto* response = std::get_if<Response>(&outcome);
  ASSERT_NE(response, nullptr) << Description(outcome);
  Result<std::string> read = ReadAll(*response, 1000);
  ASSERT_TRUE(read) << read.error().description;
  EXPECT_TRUE(read.value() == body);
}

TEST(WebGet, SendsExactlyTheAgreedHeadersInOrder) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) {
    c.Send(RawHttpServer::Reply(200, "ok"));
  });
  WebOutcome outcome = Fetch(server.Url("/a%20b/c d?q=%zz&x=1#frag"));
  ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << Description(outcome);
  std::get<Response>(outcome).Release();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].head,
            "GET /a%20b/c%20d?q=%zz&x=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
            "User-Agent: " + std::string(kUserAgent) + "\r\n"
            "Accept-Encoding: gzip\r\n"
            "\r\n");
}

TEST(WebGet, DecodesAGzipBodyAndReportsABrokenOneAsReadFailure) {
  const std::string text(200000, 'x');
  const std::string packed = Gzip(text);
  std::string broken = packed;
  broken[broken.size() - 6] ^= 0x55;  // the checksum of the content
  std::string truncated = packed.substr(0, packed.size() - 9);
  RawHttpServer server([&](const RawRequest& request, RawConnection& c) {
    if (request.target == "/good") c.Send(RawHttpServer::Reply(200, packed, "Content-Encoding: GZip\r\n"));
    if (request.target == "/broken") c.Send(RawHttpServer::Reply(200, broken, "Content-Encoding: gzip\r\n"));
    if (request.target == "/truncated") c.Send(RawHttpServer::Reply(200, truncated, "Content-Encoding: gzip\r\n"));
    if (request.target == "/plain") c.Send(RawHttpServer::Reply(200, "not packed", "Content-Encoding: gzip\r\n"));
    if (request.target == "/deflate") c.Send(RawHttpServer::Reply(200, packed, "Content-Encoding: deflate\r\n"));
  });
  {
    WebOutcome outcome = Fetch(server.Url("/good"));
    ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << Description(outcome);
    Result<std::string> read = ReadAll(std::get<Response>(outcome), 4096);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_TRUE(read.value() == text);
  }
  for (const char* path : {"/broken", "/truncated", "/plain"}) {
    WebOutcome outcome = Fetch(server.Url(path));
    ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << Description(outcome);
    Result<std::string> read = ReadAll(std::get<Response>(outcome));
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().description.rfind("gzip: ", 0), 0u) << read.error().description;
  }
  {
    WebOutcome outcome = Fetch(server.Url("/deflate"));
    ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << Description(outcome);
    Result<std::string> read = ReadAll(std::get<Response>(outcome));
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_TRUE(read.value() == packed);
  }
}

TEST(WebGet, HeadersAfterTheTimeLimitAreATransferFailureWithItsNote) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) {
    if (c.Wait(5s)) c.Send(RawHttpServer::Reply(200, "late"));
  });
  const auto start = std::chrono::steady_clock::now();
  WebOutcome outcome = Fetch(server.Url("/slow"), 400ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_TRUE(std::holds_alternative<TransferFailure>(outcome)) << Description(outcome);
  EXPECT_EQ(Description(outcome), "Get \"" + server.Url("/slow") +
                                      "\": timeout after 400ms (time limit exceeded while "
                                      "awaiting the response headers)");
}

TEST(WebGet, ABodyThatStallsEndsInAReadFailureWithTheOtherNote) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
    c.Wait(5s);
  });
  WebOutcome outcome = Fetch(server.Url("/stall"), 500ms);
  ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << Description(outcome);
  Response& response = std::get<Response>(outcome);
  char buffer[64];
  Result<std::size_t> first = response.Read(buffer, sizeof buffer);
  ASSERT_TRUE(first) << first.error().description;
  EXPECT_EQ(std::string(buffer, first.value()), "first part");
  Result<std::size_t> second = response.Read(buffer, sizeof buffer);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().description,
            "timeout after 500ms (time limit reached while reading the body)");
}

TEST(WebGet, ABodyCutShortIsAReadFailure) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    c.Close();
  });
  WebOutcome outcome = Fetch(server.Url("/cut"));
  ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << Description(outcome);
  Result<std::string> read = ReadAll(std::get<Response>(outcome));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().description.find("Transferred a partial file"), std::string::npos)
      << read.error().description;
}

TEST(WebGet, ConnectionRefusedIsATransferFailureWithLibcurlsText) {
  int port = 0;
  { RawHttpServer closed([](const RawRequest&, RawConnection&) {}); port = closed.port(); }
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/x";
  WebOutcome outcome = Fetch(address);
  ASSERT_TRUE(std::holds_alternative<TransferFailure>(outcome)) << Description(outcome);
  EXPECT_EQ(Description(outcome).rfind("Get \"" + address + "\": Couldn't connect to server", 0), 0u)
      << Description(outcome);
}

TEST(WebGet, ReusesOneConnectionForCallsToTheSameServer) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) {
    c.Send(RawHttpServer::Reply(200, "same"));
  });
  for (int i = 0; i < 4; ++i) {
    WebOutcome outcome = Fetch(server.Url("/page" + std::to_string(i)));
    ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << Description(outcome);
    Result<std::string> read = ReadAll(std::get<Response>(outcome));
    ASSERT_TRUE(read);
  }
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace imgcollect

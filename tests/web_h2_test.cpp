// WebGet over HTTP/2, frame by frame, against a server that writes any frames
// in any order: a normal exchange first, then servers that break a stream or
// the connection after the response head, end a stream and go away in one
// write, close a connection that waits in the pool or send frames on it,
// stall a body, or fall short of its content-length. Each fault is followed
// by good requests to the same host in the same process. Then the record
// that the frames watch keeps of a request's stream, and seeded frame
// sequences.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/h2_raw.h"
#include "support/http_raw.h"
#include "support/libcurl_text.h"
#include "support/pattern.h"
#include "support/tls.h"
#include "support/web_outcome.h"
#include "web.h"
#include "web_h2_frames.h"
#include "web_transfer.h"

namespace imgcollect {
namespace {

using namespace std::chrono_literals;
using test::H2Connection;
using test::H2Request;
using test::H2Server;
namespace h2 = test::h2;

// Long enough for a loaded machine where the request is meant to succeed.
constexpr std::chrono::milliseconds kLimit = 10s;
// The limit of a call whose body the server breaks: the break is known at
// once, so the call ends long before half of it.
constexpr std::chrono::milliseconds kFaultLimit = 6s;
constexpr std::string_view kFine = "fine";
// A server that stays silent waits this long, or until it stops.
constexpr std::chrono::hours kSilence{1};

// A call read to its end.
struct Fetched {
  int status = 0;                    // 0: no response came
  std::string body;                  // the body, or the description of what failed
  std::optional<ErrorKind> failure;  // the kind of the call's or the read's failure
  std::chrono::milliseconds took{};  // from the call to the end of the body
};

Fetched Fetch(WebClient& client, const std::string& address,
              std::chrono::milliseconds limit = kLimit) {
  const auto start = std::chrono::steady_clock::now();
  Fetched fetched;
  Result<Response> outcome = WebGet(client, address, limit);
  if (auto* response = test::ResponseOf(outcome)) {
    fetched.status = response->status();
    Result<std::string> body = test::ReadAll(*response);
    fetched.body = body ? body.value() : body.error().description;
    if (!body) fetched.failure = body.error().kind;
  } else {
    fetched.body = test::Description(outcome);
    fetched.failure = outcome.error().kind;
  }
  fetched.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return fetched;
}

// What became of a call, for the messages of failed expectations.
std::string Describe(const Fetched& fetched) {
  std::string text =
      fetched.status == 0 ? "no response" : "status " + std::to_string(fetched.status);
  if (!fetched.failure) {
    text += ", body read to its end (" + std::to_string(fetched.body.size()) + " bytes";
    text += fetched.body.size() <= 32 ? ": \"" + fetched.body + "\")" : ")";
  } else if (*fetched.failure == ErrorKind::kRead) {
    text += ", read failure: " + fetched.body;
  } else if (*fetched.failure == ErrorKind::kTimeLimit) {
    text += ", time limit: " + fetched.body;
  } else {
    text += ", transfer failure: " + fetched.body;
  }
  return text + ", after " + std::to_string(fetched.took.count()) + " ms";
}

// What a server writes for one request, given the request's stream.
using Script = std::function<void(std::uint32_t stream, H2Connection&)>;

struct ScriptCase {
  std::string name;
  Script script;
};

// A server that plays the script of case i for "/case/<i>" and answers
// every other path with 200 "fine".
std::unique_ptr<H2Server> ScriptServer(const test::TestPKI& pki,
                                       const std::vector<ScriptCase>& cases) {
  return std::make_unique<H2Server>(test::H2ServerOptions{pki.server_cert, pki.server_key},
                                    [&cases](const H2Request& request, H2Connection& c) {
                                      const std::string path = request.path();
                                      if (path.rfind("/case/", 0) == 0) {
                                        const std::size_t index = std::stoul(path.substr(6));
                                        if (index < cases.size())
                                          return cases[index].script(request.stream, c);
                                      }
                                      c.Send(h2::Response(request.stream, 200, kFine));
                                    });
}

std::string CasePath(std::size_t index) { return "/case/" + std::to_string(index); }

// Two good requests to `server`, after whatever came before.
void ExpectGoodRequests(WebClient& client, const H2Server& server, const std::string& after) {
  for (int i = 0; i < 2; ++i) {
    const Fetched good = Fetch(client, server.Url("/good.jpg"));
    EXPECT_TRUE(good.status == 200 && !good.failure && good.body == kFine)
        << "after " << after << ": " << Describe(good);
  }
}

const h2::Fields kOk = {{":status", "200"}};

// The fields of a promised request.
h2::Fields Promised() {
  return {{":method", "GET"}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", "/p"}};
}

// DATA whose pad length (9) passes the end of its 3 bytes.
std::string PadLengthPastTheEnd(std::uint32_t stream) {
  return h2::Frame(h2::kData, h2::kPadded, stream, std::string("\x09", 1) + "abc");
}

TEST(WebH2, WebGetSpeaksHttp2ToTheFrameServer) {
  test::ExpectInnerTestPasses("DISABLED_WebH2Inside.WebGetSpeaksHttp2ToTheFrameServer");
}

TEST(DISABLED_WebH2Inside, WebGetSpeaksHttp2ToTheFrameServer) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebH2 tests";
  const std::string big = test::PatternBytes(100000);
  H2Server server(
      {pki->server_cert, pki->server_key}, [&](const H2Request& request, H2Connection& c) {
        if (request.path() == "/big.bin") {
          c.Send(h2::Response(request.stream, 200, big));
        } else {
          c.Send(h2::Response(request.stream, 200, "served over h2", {{"content-length", "14"}}));
        }
      });
  WebClient client{web::ProxyEnvironment{}};
  const std::vector<std::string> paths = {"/page.txt", "/big.bin", "/page.txt"};
  for (const std::string& path : paths) {
    const Fetched fetched = Fetch(client, server.Url(path, "localhost"));
    EXPECT_EQ(fetched.status, 200) << fetched.body;
    EXPECT_TRUE(fetched.body == (path == "/big.bin" ? big : "served over h2")) << path;
  }

  // One connection, a stream for each request, with our fields.
  const std::vector<H2Request> requests = server.requests();
  ASSERT_EQ(requests.size(), paths.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].connection, 1);
    EXPECT_EQ(requests[i].stream, 2 * i + 1);
    EXPECT_EQ(requests[i].path(), paths[i]);
    EXPECT_EQ(requests[i].Field(":method"), "GET");
    EXPECT_EQ(requests[i].Field(":scheme"), "https");
    EXPECT_EQ(requests[i].Field(":authority"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(requests[i].Field("user-agent"), kUserAgent);
    EXPECT_EQ(requests[i].Field("accept-encoding"), "gzip");
  }
  // The client's SETTINGS came first, and it acknowledged ours.
  const std::vector<test::H2Frame> frames = server.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().type, h2::kSettings);
  EXPECT_EQ(frames.front().flags, 0);
  bool acknowledged = false;
  for (const test::H2Frame& frame : frames) {
    acknowledged |= frame.type == h2::kSettings && frame.flags == h2::kAck;
  }
  EXPECT_TRUE(acknowledged);
}

// A stream ends only with END_STREAM: one that a reset or a broken
// connection ends instead, after the head, is a read failure, known as soon
// as the break arrives, whether the server then waits or closes.
TEST(WebH2Faults, AStreamWithoutEndStreamIsAReadFailureKnownAtOnce) {
  test::ExpectInnerTestPasses(
      "DISABLED_WebH2Inside.AStreamWithoutEndStreamIsAReadFailureKnownAtOnce");
}

TEST(DISABLED_WebH2Inside, AStreamWithoutEndStreamIsAReadFailureKnownAtOnce) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebH2Faults tests";
  using Then = std::function<void(std::uint32_t stream, H2Connection&)>;
  const auto sends = [](std::function<std::string(std::uint32_t)> frames) -> Then {
    return [frames](std::uint32_t s, H2Connection& c) { c.Send(frames(s)); };
  };
  const auto push_promise =
      sends([](std::uint32_t s) { return h2::PushPromise(s, 2, Promised()); });
  const auto data_on_stream_0 = sends([](std::uint32_t) { return h2::Data(0, "x"); });
  const auto rst_no_error = sends([](std::uint32_t s) { return h2::RstStream(s, h2::kNoError); });
  const Then close = [](std::uint32_t, H2Connection& c) { c.Close(); };
  const Then reset = [](std::uint32_t, H2Connection& c) { c.Reset(); };
  // What breaks the stream. After a connection error that the client can
  // see by itself, the server neither reads nor closes: the client ends it.
  struct Break {
    const char* name;
    Then then;
    bool connection_error;
  };
  const std::vector<Break> breaks = {
      {"a PUSH_PROMISE while push is off", push_promise, true},
      {"DATA on stream 0", data_on_stream_0, true},
      {"DATA whose pad length passes its end", sends(PadLengthPastTheEnd), true},
      {"WINDOW_UPDATE of 0 for the connection",
       sends([](std::uint32_t) { return h2::WindowUpdate(0, 0); }), true},
      {"SETTINGS ENABLE_PUSH 1 from the server", sends([](std::uint32_t) {
         return h2::Settings({{h2::kEnablePush, 1}});
       }),
       true},
      {"SETTINGS MAX_FRAME_SIZE 100", sends([](std::uint32_t) {
         return h2::Settings({{h2::kMaxFrameSize, 100}});
       }),
       true},
      {"DATA past the client's largest frame", sends([](std::uint32_t s) {
         return h2::Data(s, std::string(h2::kDefaultMaxFrameSize + 1, 'x'));
       }),
       true},
      {"RST_STREAM NO_ERROR", rst_no_error, false},
      {"RST_STREAM CANCEL", sends([](std::uint32_t s) { return h2::RstStream(s, h2::kCancel); }),
       false},
      {"GOAWAY NO_ERROR that lets the stream finish, close_notify and FIN",
       [](std::uint32_t s, H2Connection& c) {
         c.Send(h2::Goaway(s, h2::kNoError));
         c.Close();
       },
       false},
      {"close_notify and FIN", close, false},
      {"FIN without close_notify",
       [](std::uint32_t, H2Connection& c) {
         c.Fin();
         c.Close();
       },
       false},
      {"a reset", reset, false},
  };
  // The break comes 0.2 s after the head (with or without content-length)
  // and some DATA: none, 3 bytes, or 1 MiB (more than the client holds
  // unread at once).
  struct Before {
    const char* name;
    std::string data;
    const std::vector<Break>* breaks;
  };
  const std::vector<Break> after_much = {{"a PUSH_PROMISE", push_promise, true},
                                         {"DATA on stream 0", data_on_stream_0, true},
                                         {"RST_STREAM NO_ERROR", rst_no_error, false},
                                         {"close_notify and FIN", close, false},
                                         {"a reset", reset, false}};
  const Before befores[] = {
      {"the head", "", &breaks},
      {"the head and DATA \"hel\"", "hel", &breaks},
      {"the head and 1 MiB of DATA", test::PatternBytes(1 << 20), &after_much}};
  std::vector<ScriptCase> cases;
  for (const bool length : {false, true}) {
    for (const Before& before : befores) {
      for (const Break& b : *before.breaks) {
        const std::string& data = before.data;
        h2::Fields head = kOk;
        // Two bytes more than come.
        if (length) head.emplace_back("content-length", std::to_string(data.size() + 2));
        cases.push_back({std::string(b.name) + " after " + before.name +
                             (length ? " (with content-length)" : ""),
                         [head, data, b](std::uint32_t s, H2Connection& c) {
                           c.Send(h2::Headers(s, head) + h2::Body(s, data, false));
                           c.Wait(200ms);
                           b.then(s, c);
                           if (b.connection_error) c.Wait(kSilence);
                         }});
      }
    }
  }
  const std::unique_ptr<H2Server> server = ScriptServer(*pki, cases);
  WebClient client{web::ProxyEnvironment{}};
  ExpectGoodRequests(client, *server, "nothing");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Two attempts, as for an image, then good requests.
    for (const char* attempt : {"attempt 1", "attempt 2"}) {
      const Fetched fetched = Fetch(client, server->Url(CasePath(i)), kFaultLimit);
      EXPECT_TRUE(fetched.status == 200 && fetched.failure == ErrorKind::kRead &&
                  fetched.took < kFaultLimit / 2)
          << cases[i].name << ", " << attempt << ": " << Describe(fetched);
    }
    ExpectGoodRequests(client, *server, cases[i].name);
  }
}

// GOAWAY lets the streams up to its last stream finish: a stream that ended
// before it (its trailers carrying END_STREAM) keeps its whole body.
TEST(WebH2Faults, GoawayRightAfterTheTrailersKeepsTheWholeBody) {
  test::ExpectInnerTestPasses("DISABLED_WebH2Inside.GoawayRightAfterTheTrailersKeepsTheWholeBody");
}

TEST(DISABLED_WebH2Inside, GoawayRightAfterTheTrailersKeepsTheWholeBody) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebH2Faults tests";
  const std::string body = test::PatternBytes(16366);
  // HEADERS, DATA, trailers with END_STREAM and (unless `goaway` is false)
  // GOAWAY in one write; then the server waits for the client, or closes.
  const auto ends_and_goes_away = [&body](h2::Fields head, bool goaway, bool close) {
    return [&body, head, goaway, close](std::uint32_t s, H2Connection& c) {
      c.Send(h2::Headers(s, head) + h2::Data(s, body) +
             h2::Headers(s, {{"x-checksum", "abc"}}, h2::kEndHeaders | h2::kEndStream) +
             (goaway ? h2::Goaway(s, h2::kNoError) : ""));
      if (close) c.Close();
    };
  };
  const h2::Fields with_length = {{":status", "200"}, {"content-length", "16366"}};
  const std::vector<ScriptCase> cases = {
      {"without content-length", ends_and_goes_away(kOk, true, false)},
      {"with content-length", ends_and_goes_away(with_length, true, false)},
      {"without content-length, then close", ends_and_goes_away(kOk, true, true)},
      {"with content-length, then close", ends_and_goes_away(with_length, true, true)},
      // The same frames without GOAWAY.
      {"without content-length or GOAWAY", ends_and_goes_away(kOk, false, false)},
      {"with content-length, without GOAWAY", ends_and_goes_away(with_length, false, false)},
  };
  const std::unique_ptr<H2Server> server = ScriptServer(*pki, cases);
  WebClient client{web::ProxyEnvironment{}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Fetched fetched = Fetch(client, server->Url(CasePath(i)));
    EXPECT_TRUE(fetched.status == 200 && !fetched.failure && fetched.body == body)
        << cases[i].name << ": " << Describe(fetched);
    ExpectGoodRequests(client, *server, cases[i].name);
  }
}

// A connection in the pool that the server has closed costs no failed
// request: the next request to the host goes out on a new connection.
TEST(WebH2Faults, APooledConnectionTheServerClosedCostsNoFailedRequest) {
  test::ExpectInnerTestPasses(
      "DISABLED_WebH2Inside.APooledConnectionTheServerClosedCostsNoFailedRequest");
}

TEST(DISABLED_WebH2Inside, APooledConnectionTheServerClosedCostsNoFailedRequest) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebH2Faults tests";
  struct ServerEnd {
    const char* name;
    std::function<void(std::uint32_t stream, H2Connection&)> end;
  };
  const std::vector<ServerEnd> ends = {
      {"close_notify and FIN", [](std::uint32_t, H2Connection& c) { c.Close(); }},
      {"FIN without close_notify",
       [](std::uint32_t, H2Connection& c) {
         c.Fin();
         c.Close();
       }},
      {"a reset", [](std::uint32_t, H2Connection& c) { c.Reset(); }},
      {"GOAWAY, close_notify and FIN",
       [](std::uint32_t s, H2Connection& c) {
         c.Send(h2::Goaway(s, h2::kNoError));
         c.Close();
       }},
  };
  // When the server ends the connection after its whole response, and how
  // long the client waits before its next request: the end arrives first,
  // or the next request goes out on the connection before the end arrives.
  struct Timing {
    const char* name;
    std::chrono::milliseconds server_after;
    std::chrono::milliseconds client_after;
  };
  const Timing timings[] = {
      {"the end arrives, then the next request", 100ms, 500ms},
      {"the next request goes out, then the end arrives", 1000ms, 0ms},
  };
  std::vector<ScriptCase> cases;
  std::vector<std::chrono::milliseconds> pauses;  // the client's, for each case
  for (const Timing& timing : timings) {
    for (const ServerEnd& end : ends) {
      cases.push_back({std::string(end.name) + "; " + timing.name,
                       [end, timing](std::uint32_t s, H2Connection& c) {
                         c.Send(h2::Response(s, 200, "first"));
                         c.Wait(timing.server_after);
                         end.end(s, c);
                       }});
      pauses.push_back(timing.client_after);
    }
  }
  const std::unique_ptr<H2Server> server = ScriptServer(*pki, cases);
  WebClient client{web::ProxyEnvironment{}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Fetched first = Fetch(client, server->Url(CasePath(i)));
    EXPECT_EQ(first.body, "first") << cases[i].name << ": " << Describe(first);
    const int connections = server->connections();
    std::this_thread::sleep_for(pauses[i]);
    const Fetched next = Fetch(client, server->Url("/next.jpg"));
    EXPECT_TRUE(next.status == 200 && !next.failure && next.body == kFine)
        << cases[i].name << ": " << Describe(next);
    // The server read it, and on a new connection.
    const H2Request last = server->requests().back();
    EXPECT_TRUE(last.path() == "/next.jpg" && last.connection == connections + 1)
        << cases[i].name << ": the last request the server read was " << last.path()
        << " on connection " << last.connection << " of " << server->connections();
    ExpectGoodRequests(client, *server, cases[i].name);
  }
}

// The descriptors of this process's TCP connections to 127.0.0.1:`port`
// (the client's ends, not the server's), lowest first.
std::vector<int> ClientSocketsTo(int port) {
  std::vector<int> sockets;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      sockets.push_back(fd);
    }
  }
  return sockets;
}

// Whether `fd` has input within `limit`.
bool InputWithin(int fd, std::chrono::milliseconds limit) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, static_cast<int>(limit.count())) == 1;
}

// Frames that a server may send on an idle connection (RFC 9113 5.1: PING
// and SETTINGS belong to the connection, not to a stream) are read by the
// client with the next request: the connection stays in the pool, also when
// it took the descriptor number of an HTTP/1.1 connection that the pool
// held and closed, in a sequence of calls or while another call's body is
// still open.
TEST(WebH2, FramesOnAnIdlePooledConnectionKeepItInThePool) {
  test::ExpectInnerTestPasses("DISABLED_WebH2Inside.FramesOnAnIdlePooledConnectionKeepItInThePool");
}

TEST(DISABLED_WebH2Inside, FramesOnAnIdlePooledConnectionKeepItInThePool) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebH2 tests";
  const std::pair<const char*, std::string> idle_frames[] = {
      {"PING", h2::Ping("12345678")},
      {"SETTINGS", h2::Settings({{h2::kMaxConcurrentStreams, 100}})},
      {"WINDOW_UPDATE", h2::WindowUpdate(0, 1024)},
  };
  enum class Before { kNothing, kHttp1Closed, kHttp1ClosedWhileABodyIsOpen };
  const std::pair<Before, const char*> befores[] = {
      {Before::kNothing, "nothing before"},
      {Before::kHttp1Closed, "after an HTTP/1.1 connection closed"},
      {Before::kHttp1ClosedWhileABodyIsOpen,
       "after an HTTP/1.1 connection closed while another call's body is open"},
  };
  for (const auto& [frame_name, frame] : idle_frames) {
    for (const auto& [before, before_name] : befores) {
      SCOPED_TRACE(std::string(frame_name) + ", " + before_name);
      WebClient client{web::ProxyEnvironment{}};
      // Every server listens before the client makes any connection.
      H2Server server({pki->server_cert, pki->server_key},
                      [&frame](const H2Request& request, H2Connection& c) {
                        c.Send(h2::Response(request.stream, 200, kFine));
                        if (request.path() == "/first.jpg" && c.Wait(100ms)) c.Send(frame);
                      });
      // "/kept" goes back to the pool; "/closed", on the same connection,
      // asks the client to close it.
      test::RawHttpServer http1([](const test::RawRequest& request, test::RawConnection& c) {
        if (request.target == "/kept") {
          c.Send(test::RawHttpServer::Reply(200, "kept"));
        } else if (request.target == "/closed") {
          c.Send(test::RawHttpServer::Reply(200, "closed", "Connection: close\r\n"));
          c.Close();
        } else {  // a body that stays open
          c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
          c.Wait(kSilence);
        }
      });
      std::optional<Result<Response>> open;
      if (before == Before::kHttp1ClosedWhileABodyIsOpen) {
        open = WebGet(client, http1.Url("/open"), kLimit);
        ASSERT_TRUE(open->ok()) << test::Description(*open);
      }
      std::vector<int> closed;  // the descriptor of the connection closed
      if (before != Before::kNothing) {
        const std::vector<int> others = ClientSocketsTo(http1.port());
        EXPECT_EQ(Fetch(client, http1.Url("/kept")).body, "kept");
        for (const int fd : ClientSocketsTo(http1.port())) {
          if (std::find(others.begin(), others.end(), fd) == others.end()) closed.push_back(fd);
        }
        EXPECT_EQ(Fetch(client, http1.Url("/closed")).body, "closed");
        EXPECT_EQ(ClientSocketsTo(http1.port()), others);
      }

      const Fetched first = Fetch(client, server.Url("/first.jpg"));
      EXPECT_TRUE(first.status == 200 && !first.failure && first.body == kFine)
          << Describe(first);
      const std::vector<int> sockets = ClientSocketsTo(server.port());
      ASSERT_EQ(sockets.size(), 1u);
      const int socket = sockets.front();
      if (before != Before::kNothing) {
        ASSERT_EQ(std::vector<int>{socket}, closed)
            << "the HTTP/2 connection did not take the closed connection's descriptor number";
      }
      // The frame has arrived while the connection waits in the pool.
      ASSERT_TRUE(InputWithin(socket, 5s));
      open.reset();

      const Fetched second = Fetch(client, server.Url("/second.jpg"));
      EXPECT_TRUE(second.status == 200 && !second.failure && second.body == kFine)
          << Describe(second);
      const std::vector<H2Request> requests = server.requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].connection, 1);
      EXPECT_EQ(requests[1].stream, 3u);
      EXPECT_EQ(server.connections(), 1);
    }
  }
}

// A connection from the pool that its server closes as the next request on
// it arrives costs no failed request at any hop of a redirect chain: each
// hop goes again on a new connection.
TEST(WebH2Faults, EachHopOfAChainGoesAgainWhenItsPooledConnectionIsClosed) {
  test::ExpectInnerTestPasses(
      "DISABLED_WebH2Inside.EachHopOfAChainGoesAgainWhenItsPooledConnectionIsClosed");
}

TEST(DISABLED_WebH2Inside, EachHopOfAChainGoesAgainWhenItsPooledConnectionIsClosed) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebH2Faults tests";
  const std::pair<const char*, std::function<void(H2Connection&)>> ends[] = {
      {"close_notify and FIN", [](H2Connection& c) { c.Close(); }},
      {"FIN without close_notify",
       [](H2Connection& c) {
         c.Fin();
         c.Close();
       }},
      {"a reset", [](H2Connection& c) { c.Reset(); }},
  };
  for (const auto& [end_name, end] : ends) {
    SCOPED_TRACE(end_name);
    // "/prime" is answered on the first connection; any other request there
    // ends it unanswered. Later connections answer.
    using Answer = std::function<void(const H2Request&, H2Connection&)>;
    const auto server = [&](Answer answer) {
      return std::make_unique<H2Server>(
          test::H2ServerOptions{pki->server_cert, pki->server_key},
          [&end, answer](const H2Request& request, H2Connection& c) {
            if (request.path() == "/prime") {
              c.Send(h2::Response(request.stream, 200, "primed"));
            } else if (request.connection == 1) {
              end(c);
            } else {
              answer(request, c);
            }
          });
    };
    const std::unique_ptr<H2Server> second = server([](const H2Request& request, H2Connection& c) {
      c.Send(h2::Response(request.stream, 200, "the image"));
    });
    const std::unique_ptr<H2Server> first = server([&](const H2Request& request, H2Connection& c) {
      c.Send(h2::Response(request.stream, 302, "", {{"location", second->Url("/image.jpg")}}));
    });
    WebClient client{web::ProxyEnvironment{}};
    for (const H2Server* s : {first.get(), second.get()}) {
      EXPECT_EQ(Fetch(client, s->Url("/prime")).body, "primed");
    }

    const Fetched fetched = Fetch(client, first->Url("/hop.jpg"));
    EXPECT_TRUE(fetched.status == 200 && !fetched.failure && fetched.body == "the image")
        << Describe(fetched);
    // Each hop went out on the pooled connection, then on a new one.
    for (const auto& [s, hop] : {std::pair{first.get(), "/hop.jpg"},
                                 std::pair{second.get(), "/image.jpg"}}) {
      std::vector<std::string> seen;
      for (const H2Request& request : s->requests()) {
        seen.push_back(request.path() + " on " + std::to_string(request.connection));
      }
      EXPECT_EQ(seen, (std::vector<std::string>{"/prime on 1", std::string(hop) + " on 1",
                                                std::string(hop) + " on 2"}));
    }
  }
}

// An HTTP/1.1 server may write "HTTP/2" in its status line: after HTTP/2
// requests as before them, that answer is taken for what came over the
// connection, an HTTP/1.1 one, and refused, once; the client goes on
// speaking HTTP/2 wherever it is agreed.
TEST(WebH2Faults, AnHttp2StatusLineFromAnHttp11ServerIsRefusedOnce) {
  test::ExpectInnerTestPasses(
      "DISABLED_WebH2Inside.AnHttp2StatusLineFromAnHttp11ServerIsRefusedOnce");
}

TEST(DISABLED_WebH2Inside, AnHttp2StatusLineFromAnHttp11ServerIsRefusedOnce) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebH2Faults tests";
  H2Server h2_server({pki->server_cert, pki->server_key},
                     [](const H2Request& request, H2Connection& c) {
                       c.Send(h2::Response(request.stream, 200, kFine));
                     });
  test::RawHttpServer http11(
      [](const test::RawRequest&, test::RawConnection& c) {
        c.Send("HTTP/2 200 \r\ncontent-length: 4\r\n\r\nfine");
      },
      test::TlsServerOptions{pki->server_cert, pki->server_key});
  WebClient client{web::ProxyEnvironment{}};
  const Fetched before = Fetch(client, h2_server.Url("/before.jpg"));
  EXPECT_TRUE(before.status == 200 && !before.failure && before.body == kFine)
      << Describe(before);

  // A libcurl that compares the line's version with the request's refuses
  // it itself.
  const std::string refusal =
      test::CurlReads(test::CurlReading::kVersionOfTheRequest)
          ? test::CurlRefusalWords(test::CurlText::kVersionMismatch)
          : "malformed status line \"HTTP/2 200 \"";
  const std::string address = http11.Url("/a.jpg");
  const Fetched answer = Fetch(client, address);
  EXPECT_TRUE(answer.failure == ErrorKind::kBadResponse &&
              answer.body == "Get \"" + address + "\": " + refusal)
      << Describe(answer);
  EXPECT_EQ(http11.requests().size(), 1u);

  const Fetched after = Fetch(client, h2_server.Url("/after.jpg"));
  EXPECT_TRUE(after.status == 200 && !after.failure && after.body == kFine) << Describe(after);
  const std::vector<H2Request> requests = h2_server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].stream, 3u) << "the request after went out over HTTP/1.1";
}

// libcurl ends a transfer without error once all the DATA that a
// content-length declares has come, whether or not END_STREAM follows, and
// never before: a body that falls short of it fails, however its stream
// ends (libcurl's own check, which the client relies on).
TEST(WebH2Faults, ABodyShortOfItsContentLengthIsNeverWhole) {
  test::ExpectInnerTestPasses("DISABLED_WebH2Inside.ABodyShortOfItsContentLengthIsNeverWhole");
}

TEST(DISABLED_WebH2Inside, ABodyShortOfItsContentLengthIsNeverWhole) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebH2Faults tests";
  // How the stream ends after its DATA.
  using End = std::function<void(std::uint32_t stream, const std::string& data, H2Connection&)>;
  const std::pair<const char*, End> ends[] = {
      {"END_STREAM on the last DATA",
       [](std::uint32_t s, const std::string& data, H2Connection& c) {
         c.Send(h2::Body(s, data, false) + h2::Data(s, "", h2::kEndStream));
       }},
      {"END_STREAM on trailers",
       [](std::uint32_t s, const std::string& data, H2Connection& c) {
         c.Send(h2::Body(s, data, false) +
                h2::Headers(s, {{"x-checksum", "abc"}}, h2::kEndHeaders | h2::kEndStream));
       }},
      {"RST_STREAM NO_ERROR",
       [](std::uint32_t s, const std::string& data, H2Connection& c) {
         c.Send(h2::Body(s, data, false) + h2::RstStream(s, h2::kNoError));
       }},
      {"GOAWAY NO_ERROR that names the stream, then close_notify and FIN",
       [](std::uint32_t s, const std::string& data, H2Connection& c) {
         c.Send(h2::Body(s, data, false) + h2::Goaway(s, h2::kNoError));
         c.Close();
       }},
      {"close_notify and FIN",
       [](std::uint32_t s, const std::string& data, H2Connection& c) {
         c.Send(h2::Body(s, data, false));
         c.Close();
       }},
  };
  // The DATA that comes, and how much more the content-length declares.
  const std::pair<std::string, std::size_t> shortfalls[] = {
      {"", 5}, {test::PatternBytes(16), 1}, {test::PatternBytes(40000), 1}};
  std::vector<ScriptCase> cases;
  for (const auto& [end_name, end] : ends) {
    for (const auto& [data, missing] : shortfalls) {
      const h2::Fields head = {{":status", "200"},
                               {"content-length", std::to_string(data.size() + missing)}};
      cases.push_back({std::string(end_name) + " after " + std::to_string(data.size()) +
                           " bytes of " + std::to_string(data.size() + missing),
                       [head, data, end](std::uint32_t s, H2Connection& c) {
                         c.Send(h2::Headers(s, head));
                         c.Wait(100ms);
                         end(s, data, c);
                       }});
    }
  }
  const std::unique_ptr<H2Server> server = ScriptServer(*pki, cases);
  WebClient client{web::ProxyEnvironment{}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Fetched fetched = Fetch(client, server->Url(CasePath(i)));
    EXPECT_TRUE(fetched.status == 200 && fetched.failure == ErrorKind::kRead)
        << cases[i].name << ": " << Describe(fetched);
    ExpectGoodRequests(client, *server, cases[i].name);
  }
}

// The time limit that ends an HTTP/2 body is reported as for HTTP/1: the
// tool's own words, as a time limit, wherever the stream stalls. (Whether
// libcurl's own limit or the call's deadline is seen first varies by a
// fraction of a millisecond: each stall below is one more chance to meet
// libcurl's.)
TEST(WebH2Faults, ABodyThatStallsEndsWithTheTimeLimitsOwnWords) {
  test::ExpectInnerTestPasses("DISABLED_WebH2Inside.ABodyThatStallsEndsWithTheTimeLimitsOwnWords");
}

TEST(DISABLED_WebH2Inside, ABodyThatStallsEndsWithTheTimeLimitsOwnWords) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebH2Faults tests";
  const h2::Fields with_length = {{":status", "200"}, {"content-length", "100"}};
  // What the server sends before the stream stalls; the connection goes on
  // serving other streams.
  const auto sends = [](std::function<std::string(std::uint32_t)> frames) -> Script {
    return [frames](std::uint32_t s, H2Connection& c) { c.Send(frames(s)); };
  };
  const std::vector<ScriptCase> cases = {
      {"the head", sends([&](std::uint32_t s) { return h2::Headers(s, with_length); })},
      {"the head and DATA", sends([&](std::uint32_t s) {
         return h2::Headers(s, with_length) + h2::Data(s, "first part");
       })},
      {"the head without content-length and DATA", sends([](std::uint32_t s) {
         return h2::Headers(s, kOk) + h2::Data(s, "first part");
       })},
      {"the head and 40 000 bytes of DATA", sends([](std::uint32_t s) {
         return h2::Headers(s, {{":status", "200"}, {"content-length", "50000"}}) +
                h2::Body(s, test::PatternBytes(40000), false);
       })},
      {"the head and DATA, then PINGs for a while",
       [&](std::uint32_t s, H2Connection& c) {
         c.Send(h2::Headers(s, with_length) + h2::Data(s, "first part"));
         for (int i = 0; i < 3 && c.Wait(100ms); ++i) c.Send(h2::Ping("stalling"));
       }},
  };
  const std::unique_ptr<H2Server> server = ScriptServer(*pki, cases);
  WebClient client{web::ProxyEnvironment{}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Fetched fetched = Fetch(client, server->Url(CasePath(i)), 500ms);
    EXPECT_TRUE(fetched.status == 200 && fetched.failure == ErrorKind::kTimeLimit &&
                fetched.body == "timeout after 500ms (time limit reached while reading the body)")
        << cases[i].name << ": " << Describe(fetched);
    ExpectGoodRequests(client, *server, cases[i].name);
  }
}

// --- The record of a request's stream, as the frames watch keeps it ---

// libcurl's callbacks, as the watch sees them registered: they take
// everything.
int TakeFrame(nghttp2_session*, const nghttp2_frame*, void*) { return 0; }
int TakeData(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t,
             void*) {
  return 0;
}
int TakeClose(nghttp2_session*, std::int32_t, std::uint32_t, void*) { return 0; }
ssize_t Discard(nghttp2_session*, const std::uint8_t*, std::size_t length, int, void*) {
  return static_cast<ssize_t>(length);
}

struct SessionDelete {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
using Session = std::unique_ptr<nghttp2_session, SessionDelete>;

// A client session whose callbacks are registered through the watch, as
// libcurl registers its own.
Session WatchedClientSession() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
  nghttp2_session_callbacks_set_send_callback(callbacks, &Discard);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &TakeFrame);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &TakeFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &TakeData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &TakeClose);
  nghttp2_session* session = nullptr;
  const int made = nghttp2_session_client_new(&session, callbacks, nullptr);
  nghttp2_session_callbacks_del(callbacks);
  return Session(made == 0 ? session : nullptr);
}

// Sends a GET on a new stream that names `easy` as its user data, as libcurl
// does for the request of an easy handle; gives the stream's number.
std::int32_t SendRequest(nghttp2_session* session, void* easy) {
  static const std::string names[] = {":method", ":path", ":scheme", ":authority"};
  static const std::string values[] = {"GET", "/", "https", "a"};
  nghttp2_nv request[4];
  for (int i = 0; i < 4; ++i) {
    request[i] = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(names[i].data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(values[i].data())),
                  names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE};
  }
  const std::int32_t stream = nghttp2_submit_request(session, nullptr, request, 4, nullptr, easy);
  return stream > 0 && nghttp2_session_send(session) == 0 ? stream : -1;
}

// Hands `wire` to the session as read from its connection.
void Receive(nghttp2_session* session, const std::string& wire) {
  const auto read = nghttp2_session_mem_recv(
      session, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
  EXPECT_EQ(read, static_cast<std::int64_t>(wire.size()));
}

// A request's record holds the frames of its own stream: the stream it went
// out on last, on the connection it went out on. An easy handle names every
// stream it carried until libcurl lets the stream go, so frames of its other
// streams (an earlier one of the same connection, or one of another
// connection) reach the watch with the same handle; they change nothing of
// the record.
TEST(WebH2Record, FramesOfAnotherStreamOfTheSameRequestLeaveItsRecordAlone) {
  web::CurlClient client;
  web::Transfer transfer(client, web::Clock::now() + 1min, 1min);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_NE(easy, nullptr);
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_PRIVATE, static_cast<void*>(&transfer)), CURLE_OK);
  web::StreamFrames* record = web::FramesOfStream(easy.get());
  ASSERT_NE(record, nullptr);

  // What ends the other stream, or closes it.
  const std::pair<const char*, std::function<std::string(std::uint32_t)>> endings[] = {
      {"DATA with END_STREAM",
       [](std::uint32_t s) { return h2::Headers(s, kOk) + h2::Data(s, "old", h2::kEndStream); }},
      {"a head with END_STREAM",
       [](std::uint32_t s) { return h2::Headers(s, kOk, h2::kEndHeaders | h2::kEndStream); }},
      {"DATA, then RST_STREAM NO_ERROR",
       [](std::uint32_t s) {
         return h2::Headers(s, kOk) + h2::Data(s, "old") + h2::RstStream(s, h2::kNoError);
       }},
      {"RST_STREAM CANCEL", [](std::uint32_t s) { return h2::RstStream(s, h2::kCancel); }},
  };
  for (const auto& [ending_name, ending] : endings) {
    for (const bool same_connection : {true, false}) {
      SCOPED_TRACE(std::string(ending_name) + (same_connection ? " on an earlier stream"
                                                               : " on another connection"));
      const Session other = WatchedClientSession();
      const Session session = WatchedClientSession();
      ASSERT_TRUE(other && session);
      nghttp2_session* earlier = same_connection ? session.get() : other.get();
      const std::int32_t old_stream = SendRequest(earlier, easy.get());
      const std::int32_t stream = SendRequest(session.get(), easy.get());
      ASSERT_GT(old_stream, 0);
      ASSERT_GT(stream, 0);
      EXPECT_EQ(record->session, session.get());
      EXPECT_EQ(record->stream, stream);
      Receive(earlier, h2::Settings({}));
      if (!same_connection) Receive(session.get(), h2::Settings({}));

      Receive(earlier, ending(static_cast<std::uint32_t>(old_stream)));
      EXPECT_FALSE(record->ended);
      EXPECT_FALSE(record->cut);
      EXPECT_EQ(record->undelivered, "");

      // The request's own stream counts.
      const auto s = static_cast<std::uint32_t>(stream);
      Receive(session.get(), h2::Headers(s, kOk) + h2::Data(s, "new", h2::kEndStream));
      EXPECT_TRUE(record->ended);
      EXPECT_FALSE(record->cut);
      EXPECT_EQ(record->undelivered, "new");
    }
  }
}

// --- Seeded frame sequences ---

constexpr int kSeeds = 160;
constexpr std::uint32_t kFirstSeed = 20261216;
// The limit of a seeded call whose stream stalls: only it ends the call.
constexpr std::chrono::milliseconds kStallLimit = 1s;

// How the server ends after its frames.
enum class Ending { kStaysOpen, kCloseNotify, kFin, kReset };

// A response drawn from a seed: frames, some of which break the stream,
// written in a few writes of a few records each, with short pauses.
struct Drawn {
  struct Write {
    std::chrono::milliseconds pause_before{};
    std::vector<std::string> records;
  };
  std::vector<Write> writes;
  Ending ending = Ending::kStaysOpen;
  std::string body;       // the DATA on the stream, up to its END_STREAM
  bool complete = false;  // END_STREAM came with nothing before it that breaks the stream
  // Complete, or all the DATA that a right content-length declares came with
  // nothing before it that breaks the stream (libcurl takes such a body as
  // whole as soon as it has come; a break in the same read may still fail it).
  bool may_be_whole = false;
  bool stalls = false;    // nothing ends the stream: only the time limit ends the call
  // Nothing ends the stream but all the DATA a right content-length declares
  // may have come: whole at once, or the time limit (libcurl may wait for
  // END_STREAM).
  bool may_stall = false;
  std::string summary;    // the frames, for messages
};

Drawn Draw(std::uint32_t seed, std::uint32_t s) {
  std::mt19937 random(seed);
  const auto uniform = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  struct Piece {
    std::string bytes;
    bool breaks;
    std::string name;
    bool ends_stream = false;
    bool ends_data = false;  // the last DATA of the body
  };
  Drawn drawn;

  // The body and the head.
  const std::size_t sizes[] = {0, uniform(1, 100), uniform(1, 40000)};
  const std::string body = test::PatternBytes(sizes[uniform(0, 2)]);
  h2::Fields head = kOk;
  bool bad_length = false;
  switch (uniform(0, 5)) {
    case 0:
    case 1:
      head.emplace_back("content-length", std::to_string(body.size()));
      break;
    case 2:
      head.emplace_back("content-length", std::to_string(body.size() + 1 + uniform(0, 1) * 99));
      bad_length = true;
      break;
    default:
      break;
  }
  std::vector<Piece> pieces;
  const std::string block = h2::HpackBlock(head);
  if (chance(0.2)) {
    const std::size_t cut = uniform(0, block.size());
    pieces.push_back({h2::Frame(h2::kHeaders, 0, s, block.substr(0, cut)) +
                          h2::Continuation(s, block.substr(cut)),
                      false, "HEADERS+CONTINUATION"});
  } else {
    pieces.push_back({h2::Frame(h2::kHeaders, h2::kEndHeaders, s, block), false, "HEADERS"});
  }
  if (bad_length) pieces.back().name += "(wrong content-length)";

  // The body in DATA frames, some padded, some empty; END_STREAM on the last,
  // on trailers, or nowhere.
  const std::size_t end_kind = uniform(0, 9);  // 0-7 DATA, 8 trailers, 9 none
  std::string_view rest = body;
  do {
    const std::size_t size =
        std::min(rest.size(), chance(0.1) ? 0 : uniform(1, h2::kDefaultMaxFrameSize - 256));
    const std::string_view piece = rest.substr(0, size);
    rest.remove_prefix(size);
    const bool last = rest.empty() && end_kind <= 7;
    const std::uint8_t flags = last ? h2::kEndStream : 0;
    std::optional<std::uint8_t> padding;
    if (chance(0.2)) padding = static_cast<std::uint8_t>(uniform(0, 255));
    pieces.push_back({h2::Data(s, piece, flags, padding), false,
                      "DATA(" + std::to_string(size) + (last ? ",END_STREAM" : "") + ")", last,
                      rest.empty()});
  } while (!rest.empty());
  if (end_kind == 8) {
    pieces.push_back({h2::Headers(s, {{"x-checksum", "abc"}}, h2::kEndHeaders | h2::kEndStream),
                      false, "trailers(END_STREAM)", true});
  }

  // Up to three frames more, anywhere after the head: harmless or breaking.
  const std::pair<const char*, std::string> harmless[] = {
      {"PING", h2::Ping("12345678")},
      {"SETTINGS", h2::Settings({{h2::kMaxConcurrentStreams, 100}})},
      {"WINDOW_UPDATE(0)", h2::WindowUpdate(0, 1024)},
      {"WINDOW_UPDATE(s)", h2::WindowUpdate(s, 1024)},
      {"PRIORITY", h2::Frame(h2::kPriority, 0, s, std::string("\0\0\0\0\x0f", 5))},
      {"an unknown frame type", h2::Frame(0x42, 0x3, s, "whatever")},
      {"GOAWAY that lets every stream finish", h2::Goaway(0x7FFFFFFF, h2::kNoError)},
  };
  const std::pair<const char*, std::string> breaking[] = {
      {"RST_STREAM NO_ERROR", h2::RstStream(s, h2::kNoError)},
      {"RST_STREAM INTERNAL_ERROR", h2::RstStream(s, h2::kInternalError)},
      {"PUSH_PROMISE", h2::PushPromise(s, 2, Promised())},
      {"DATA on stream 0", h2::Data(0, "x")},
      {"a pad length past the frame", PadLengthPastTheEnd(s)},
      {"WINDOW_UPDATE 0", h2::WindowUpdate(0, 0)},
      {"SETTINGS ENABLE_PUSH 1", h2::Settings({{h2::kEnablePush, 1}})},
      {"SETTINGS MAX_FRAME_SIZE 100", h2::Settings({{h2::kMaxFrameSize, 100}})},
      {"DATA past the largest frame", h2::Data(s, std::string(h2::kDefaultMaxFrameSize + 1, 'x'))},
      {"a frame head claiming 16 MiB", h2::FrameHead(0xFFFFFF, h2::kData, 0, s)},
  };
  for (std::size_t more = uniform(0, 3); more > 0; --more) {
    const bool breaks = chance(0.3);
    const auto& [name, bytes] = breaks ? breaking[uniform(0, std::size(breaking) - 1)]
                                       : harmless[uniform(0, std::size(harmless) - 1)];
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(uniform(1, pieces.size())),
                  Piece{bytes, breaks, name});
  }

  // Whether the stream ends whole: END_STREAM before anything that breaks it;
  // or, with a right content-length, all of its DATA before anything that
  // breaks it.
  const bool declared = head.size() > 1 && !bad_length;
  bool broken = bad_length;
  bool ended = false;
  bool all_declared = declared && body.empty();
  for (const Piece& piece : pieces) {
    drawn.summary += (drawn.summary.empty() ? "" : " ") + piece.name;
    if (ended) continue;
    broken |= piece.breaks;
    ended = !broken && piece.ends_stream;
    all_declared |= declared && !broken && piece.ends_data;
  }
  drawn.body = body;
  drawn.complete = ended;
  drawn.may_be_whole = ended || all_declared;
  const Ending endings[] = {Ending::kStaysOpen, Ending::kStaysOpen, Ending::kCloseNotify,
                            Ending::kFin, Ending::kReset};
  drawn.ending = endings[uniform(0, std::size(endings) - 1)];
  const char* ending_names[] = {"stays open", "close_notify and FIN", "FIN", "reset"};
  drawn.summary += std::string(", then ") + ending_names[static_cast<int>(drawn.ending)];
  drawn.may_stall = !broken && !ended && drawn.ending == Ending::kStaysOpen;
  drawn.stalls = drawn.may_stall && !drawn.may_be_whole;

  // The bytes in one to four writes of one to three records.
  std::string wire;
  for (const Piece& piece : pieces) wire += piece.bytes;
  std::vector<std::size_t> cuts = {0, wire.size()};
  for (std::size_t n = uniform(0, 3); n > 0; --n) cuts.push_back(uniform(0, wire.size()));
  std::sort(cuts.begin(), cuts.end());
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::string part = wire.substr(cuts[i], cuts[i + 1] - cuts[i]);
    Drawn::Write write{std::chrono::milliseconds(i == 0 ? 0 : uniform(0, 30)), {}};
    std::vector<std::size_t> record_cuts = {0, part.size()};
    for (std::size_t n = uniform(0, 2); n > 0; --n) record_cuts.push_back(uniform(0, part.size()));
    std::sort(record_cuts.begin(), record_cuts.end());
    for (std::size_t j = 0; j + 1 < record_cuts.size(); ++j) {
      write.records.push_back(part.substr(record_cuts[j], record_cuts[j + 1] - record_cuts[j]));
    }
    drawn.writes.push_back(std::move(write));
  }
  return drawn;
}

void Play(const Drawn& drawn, H2Connection& c) {
  for (const Drawn::Write& write : drawn.writes) {
    c.Wait(write.pause_before);
    c.SendRecords(write.records);
  }
  switch (drawn.ending) {
    case Ending::kStaysOpen:
      break;
    case Ending::kCloseNotify:
      c.Close();
      break;
    case Ending::kFin:
      c.Fin();
      c.Close();
      break;
    case Ending::kReset:
      c.Reset();
      break;
  }
}

// Whatever frames arrive, a body that reads to its end is the whole body of
// a stream that ended with END_STREAM (or gave all the DATA its right
// content-length declared); one that cannot be whole is a failure;
// a whole one arrives; every call ends at once unless the stream stalls; and
// the next request to the host is answered.
TEST(WebH2Faults, SeededFrameSequencesGiveWholeBodiesOrFailures) {
  test::ExpectInnerTestPasses("DISABLED_WebH2Inside.SeededFrameSequencesGiveWholeBodiesOrFailures");
}

TEST(DISABLED_WebH2Inside, SeededFrameSequencesGiveWholeBodiesOrFailures) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebH2Faults tests";
  std::vector<ScriptCase> cases;
  for (int i = 0; i < kSeeds; ++i) {
    const std::uint32_t seed = kFirstSeed + static_cast<std::uint32_t>(i);
    cases.push_back({"seed " + std::to_string(seed),
                     [seed](std::uint32_t s, H2Connection& c) { Play(Draw(seed, s), c); }});
  }
  const std::unique_ptr<H2Server> server = ScriptServer(*pki, cases);
  WebClient client{web::ProxyEnvironment{}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // What is drawn does not depend on the stream's number.
    const Drawn drawn = Draw(kFirstSeed + static_cast<std::uint32_t>(i), 1);
    const std::string said = cases[i].name + " (" + drawn.summary + ")";
    const Fetched fetched =
        Fetch(client, server->Url(CasePath(i)), drawn.may_stall ? kStallLimit : kLimit);
    if (!fetched.failure) {
      EXPECT_TRUE(drawn.may_be_whole && fetched.body == drawn.body)
          << said << ": a body that cannot be whole was read to its end: " << Describe(fetched);
    }
    if (drawn.complete && drawn.ending != Ending::kReset) {
      EXPECT_TRUE(!fetched.failure && fetched.body == drawn.body)
          << said << ": a whole body did not arrive: " << Describe(fetched);
    }
    if (drawn.stalls) {
      EXPECT_EQ(fetched.failure, ErrorKind::kTimeLimit) << said << ": " << Describe(fetched);
    } else if (!drawn.may_stall) {
      EXPECT_LT(fetched.took, kLimit / 2) << said << ": " << Describe(fetched);
    }
    const Fetched good = Fetch(client, server->Url("/good.jpg"));
    EXPECT_TRUE(good.status == 200 && !good.failure && good.body == kFine)
        << "after " << said << ": " << Describe(good);
  }
}

}  // namespace
}  // namespace imgcollect

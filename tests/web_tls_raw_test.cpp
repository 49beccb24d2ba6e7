// HTTP/1.1 over TLS byte by byte: the raw server's TLS side as a client of
// OpenSSL's sees it (each record as written, ALPN, and the three ways a
// connection ends), WebGet through it, and bytes that a server leaves on a
// kept connection after a whole response, in plain and TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http_raw.h"
#include "support/temp_dir.h"
#include "support/tls.h"
#include "support/web_outcome.h"
#include "web.h"

namespace imgcollect {
namespace {

using namespace std::chrono_literals;
using test::Description;
using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;

// Bounds each WebGet call below at ten seconds, twice the five that TlsClient waits for a single
// read, so a stuck transfer ends as a failed outcome and the test does not hang.
constexpr std::chrono::milliseconds kLimit = 10s;

// How a TLS connection ended, as its client saw it.
enum class Ending {
  kCloseNotify,  // a close_notify alert
  kBareFin,      // the TCP connection closed without close_notify
  kReset,        // the TCP connection was reset
  kOther,
};

// A blocking TLS client of OpenSSL's that trusts the test CA: each read gives
// the bytes of one record, and the end tells how the server ended.
class TlsClient {
 public:
  // Connects and shakes hands at once. If the TCP connection fails, ssl_ stays empty and
  // connected_ false, so a test must check connected() before it calls alpn(), Write() or Read(),
  // which all use ssl_.
  TlsClient(const test::TestPKI& pki, int port, const std::vector<std::string>& alpn) {
    context_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_load_verify_locations(context_.get(), pki.ca_cert.c_str(), nullptr);
    // Without SSL_VERIFY_PEER an OpenSSL client goes on after a bad certificate; with it the
    // handshake fails, so connected() also shows that the test CA signed the server's certificate.
    SSL_CTX_set_verify(context_.get(), SSL_VERIFY_PEER, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval bound{5, 0};  // a server that stalls fails the test, not the suite
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    SSL_set1_host(ssl_.get(), "localhost");
    std::string protocols;
    // ALPN wants each name behind one byte with its length: {"h2", "http/1.1"} becomes 02 h2 08
    // http/1.1, 12 bytes in all. A name must therefore have between 1 and 255 bytes.
    for (const std::string& protocol : alpn) {
      protocols.push_back(static_cast<char>(protocol.size()));
      protocols += protocol;
    }
    // With no names the extension is not set, which is how a test plays a client that does not
    // speak ALPN.
    if (!protocols.empty()) {
      SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const unsigned char*>(protocols.data()),
                          static_cast<unsigned int>(protocols.size()));
    }
    connected_ = SSL_connect(ssl_.get()) == 1;
  }
  ~TlsClient() {
    // The SSL object goes before the descriptor it reads from. SSL_set_fd does not hand over
    // ownership, so the descriptor is closed here, also when the connection failed.
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
    // OpenSSL's error queue belongs to the thread, so what a failed read left there could mislead
    // the next TLS call made on it.
    ERR_clear_error();
  }

  bool connected() const { return connected_; }
  // The protocol the server picked. If none was agreed, length stays 0 and the result is the empty
  // string. The bytes have no terminating zero, so the length has to be passed.
  std::string alpn() const {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_.get(), &protocol, &length);
    return std::string(reinterpret_cast<const char*>(protocol), length);
  }
  bool Write(std::string_view bytes) {
    return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // The bytes of the next record; nullopt at the end, which `ending` then
  // tells.
  std::optional<std::string> Read() {
    // A TLS record carries at most 16384 bytes of plain text, so the buffer takes any record in
    // one read and no record is split over two results.
    char buffer[65536];
    // SSL_get_error judges by the thread's error queue as well as by n, and the reset is told by
    // errno; both are emptied first so that only this read speaks.
    errno = 0;
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
    if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
    // Sorts the end into one of the three known ways. Whatever fits none, such as a read that ran
    // into the receive timeout, leaves ending_ at kOther and so fails a test that expects another
    // ending.
    const int error = SSL_get_error(ssl_.get(), n);
    if (error == SSL_ERROR_ZERO_RETURN) {
      ending_ = Ending::kCloseNotify;
    } else if (error == SSL_ERROR_SSL &&
               ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ending_ = Ending::kBareFin;
    } else if (error == SSL_ERROR_SYSCALL && errno == ECONNRESET) {
      ending_ = Ending::kReset;
    }
    return std::nullopt;
  }
  Ending ending() const { return ending_; }

 private:
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_ = -1;
  bool connected_ = false;
  Ending ending_ = Ending::kOther;
};

struct WireCase {
  const char* path;
  // Runs on the server's side once the request with this path has arrived, and decides both the
  // records and the way the connection ends.
  std::function<void(RawConnection&)> answer;
  std::vector<std::string> records;  // as the client reads them
  Ending ending;
  bool confirm = false;  // the client writes "ok" once it has read the first record
};

TEST(RawTlsServer, SendsTheRecordsAndTheEndingItIsToldTo) {
  test::TempDir dir;
  const test::TestPKI pki = test::MakeTestPKI(dir, {"localhost"}, {"127.0.0.1"});
  // Declared before the server, whose handler holds it by reference, so that the server is
  // destroyed first.
  const std::vector<WireCase> cases = {
      {"/records",
       [](RawConnection& c) {
         // SendRecords writes one record for each string and Send one more, so four reads are due:
         // the head, "ab", "cde" and "fgh". Merged writes would show up as fewer, longer entries.
         c.SendRecords({"HTTP/1.1 200 OK\r\n\r\n", "ab", "cde"});
         c.Send("fgh");
         c.Close();
       },
       {"HTTP/1.1 200 OK\r\n\r\n", "ab", "cde", "fgh"},
       Ending::kCloseNotify},
      {"/notify-early",
       [](RawConnection& c) {
         c.Send("x");
         c.CloseNotify();
         c.Close();  // no second close_notify
       },
       {"x"},
       Ending::kCloseNotify},
      {"/fin",
       [](RawConnection& c) {
         c.Send("x");
         // Fin closes the sending side without a close_notify, and the Close after it must not add
         // one, or the client would see kCloseNotify.
         c.Fin();
         c.Close();
       },
       {"x"},
       Ending::kBareFin},
      {"/reset",
       [](RawConnection& c) {
         c.Send("x");
         // Waits for the two bytes of "ok". A reset sent straight after "x" could make the
         // client's system drop the record before it was read, and the records would then differ
         // from run to run.
         c.Receive(2);  // the client has read "x"
         c.Reset();
       },
       {"x"},
       Ending::kReset,
       true},
  };
  RawHttpServer server(
      [&](const RawRequest& request, RawConnection& c) {
        // One handler serves all cases: the request target picks the answer, so the paths must
        // differ from one another.
        for (const WireCase& wire_case : cases) {
          if (request.target == wire_case.path) wire_case.answer(c);
        }
      },
      test::TlsServerOptions{pki.server_cert, pki.server_key});
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.path);
    TlsClient client(pki, server.port(), {"h2", "http/1.1"});
    ASSERT_TRUE(client.connected());
    // The client names h2 first, yet http/1.1 is agreed: these server options give no protocol
    // list, and this is what the server then settles on.
    EXPECT_EQ(client.alpn(), "http/1.1");
    ASSERT_TRUE(client.Write("GET " + std::string(c.path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::vector<std::string> records;
    // Reads until nullopt; only then does ending() hold the result. A case with confirm set writes
    // its "ok" after the first record and no later one, which matches the server's Receive(2).
    while (std::optional<std::string> record = client.Read()) {
      records.push_back(*record);
      if (c.confirm && records.size() == 1) client.Write("ok");
    }
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(client.ending(), c.ending);
  }
  // Each case makes its own connection with one request, one after the other, so the server must
  // have noted four, with the last case's at the end.
  ASSERT_EQ(server.requests().size(), cases.size());
  EXPECT_EQ(server.requests().back().target, "/reset");
}

TEST(RawTlsServer, AgreesByAlpnOnlyToWhatItIsToldTo) {
  test::TempDir dir;
  const test::TestPKI pki = test::MakeTestPKI(dir, {"localhost"}, {"127.0.0.1"});
  struct AlpnCase {
    std::vector<std::string> server;
    std::vector<std::string> client;
    std::string agreed;
  };
  // With both protocols on both sides the server's order wins: it lists h2 first, the client
  // http/1.1, and h2 is agreed. No common name, an empty server list or a client without ALPN give
  // "" while the handshake still succeeds.
  const AlpnCase cases[] = {
      {{"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "h2"},
      {{"http/1.1"}, {"h2"}, ""},
      {{}, {"h2", "http/1.1"}, ""},
      {{"h2"}, {}, ""},
  };
  for (const AlpnCase& c : cases) {
    // The protocol list is given when a server is built, so each case needs a server of its own.
    RawHttpServer server([](const RawRequest&, RawConnection& conn) { conn.Send("x"); },
                         test::TlsServerOptions{pki.server_cert, pki.server_key, c.server});
    TlsClient client(pki, server.port(), c.client);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.alpn(), c.agreed) << c.server.size() << " " << c.client.size();
  }
}

TEST(WebRawTls, WebGetSpeaksHttp11ToAServerThatOffersOnlyIt) {
  // Runs the disabled test of this name in a namespace where the test CA is trusted. The string
  // must match the suite and test name below exactly, so rename both together.
  test::ExpectInnerTestPasses(
      "DISABLED_WebRawTlsInside.WebGetSpeaksHttp11ToAServerThatOffersOnlyIt");
}

TEST(DISABLED_WebRawTlsInside, WebGetSpeaksHttp11ToAServerThatOffersOnlyIt) {
  // The outer test made the keys and passes them on. In a run without them there is nothing to
  // serve with, so the test skips itself.
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebRawTls tests";
  // An empty ProxyEnvironment keeps the proxy variables of the machine out of the test, so the
  // requests go straight to the raw server.
  WebClient client{web::ProxyEnvironment{}};
  RawHttpServer server(
      [](const RawRequest& request, RawConnection& c) {
        c.Send(RawHttpServer::Reply(200, "over tls " + request.target));
      },
      test::TlsServerOptions{pki->server_cert, pki->server_key});
  for (const std::string path : {"/a.jpg", "/b.jpg"}) {
    Result<Response> outcome = WebGet(client, server.Url(path), kLimit);
    auto* response = test::ResponseOf(outcome);
    ASSERT_NE(response, nullptr) << Description(outcome);
    EXPECT_EQ(response->status(), 200);
    // The body is read to its end before the next turn; a connection with an unread body could not
    // carry the second request, and the count of connections below would be 2.
    Result<std::string> body = test::ReadAll(*response);
    ASSERT_TRUE(body) << body.error().description;
    EXPECT_EQ(body.value(), "over tls " + path);
  }
  ASSERT_EQ(server.requests().size(), 2u);
  // rfind with position 0 tests for a prefix. It stops after the colon because the port differs
  // from run to run.
  EXPECT_EQ(server.requests()[1].head.rfind("GET /b.jpg HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u)
      << server.requests()[1].head;
  EXPECT_EQ(server.connections(), 1);
}

// Bytes after a whole response on a connection kept for the next request
// are no response to that request: the next request goes out afresh.
TEST(WebRawTlsFaults, BytesLeftOnAKeptConnectionAreNotTheNextResponse) {
  test::ExpectInnerTestPasses(
      "DISABLED_WebRawTlsInside.BytesLeftOnAKeptConnectionAreNotTheNextResponse");
}

TEST(DISABLED_WebRawTlsInside, BytesLeftOnAKeptConnectionAreNotTheNextResponse) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebRawTlsFaults tests";
  const test::TlsServerOptions tls{pki->server_cert, pki->server_key};
  // A complete response in its own right: a client that took it for the answer to /b.jpg would
  // report 200 and "POISON" where the server says 404 and "not here".
  const std::string extra = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nPOISON";
  struct LeftoverCase {
    const char* name;
    bool tls;
    std::function<void(RawConnection&)> rest;  // after the head and a pause
  };
  const LeftoverCase cases[] = {
      {"plain", false, [&](RawConnection& c) { c.Send("hello" + extra); }},
      {"TLS, in the body's record", true, [&](RawConnection& c) { c.Send("hello" + extra); }},
      {"TLS, in a record after the body's", true,
       [&](RawConnection& c) {
         // Two records, so the body can be finished with the extra bytes still unread in the TLS
         // layer or the socket, unlike the case before, where one record brings both.
         c.SendRecords({"hello", extra});
       }},
  };
  // One client serves all cases, so whatever it keeps from one case is still there in the next.
  WebClient client{web::ProxyEnvironment{}};
  for (const LeftoverCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RawHttpServer::Handler handler = [&](const RawRequest& request, RawConnection& conn) {
      if (request.target == "/a.jpg") {
        // Content-Length 5 covers "hello" and nothing more, so all of extra lies beyond the
        // response. The pause parts the head from the rest, which then arrives while the client is
        // reading the body.
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
        conn.Wait(200ms);
        c.rest(conn);
      } else if (request.target == "/b.jpg") {
        conn.Send(RawHttpServer::Reply(404, "not here"));
      } else {
        conn.Send(RawHttpServer::Reply(200, "fine"));
      }
    };
    // Held by pointer because the plain and the TLS server are built by different constructor
    // calls. It lives for one turn of the loop, as the handler refers to that turn's c.
    const std::unique_ptr<RawHttpServer> server =
        c.tls ? std::make_unique<RawHttpServer>(handler, tls)
              : std::make_unique<RawHttpServer>(handler);
    // Gives status 0 with the failure's description when there is no response, and the read
    // error's description in place of the body, so a failed comparison prints the reason.
    const auto fetch = [&](const char* path) -> std::pair<int, std::string> {
      Result<Response> outcome = WebGet(client, server->Url(path), kLimit);
      auto* response = test::ResponseOf(outcome);
      if (response == nullptr) return {0, Description(outcome)};
      Result<std::string> body = test::ReadAll(*response);
      return {response->status(), body ? body.value() : body.error().description};
    };
    EXPECT_EQ(fetch("/a.jpg"), std::make_pair(200, std::string("hello")));
    EXPECT_EQ(fetch("/b.jpg"), std::make_pair(404, std::string("not here")));
    // Two more calls show that the client is back to normal and the leftover bytes do not turn up
    // one request later.
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(fetch("/good.jpg"), std::make_pair(200, std::string("fine")));
    std::vector<std::string> targets;
    for (const RawRequest& request : server->requests()) targets.push_back(request.target);
    // Exactly four requests reached the server: /b.jpg was really sent and not answered from the
    // leftover bytes, and nothing was sent twice.
    EXPECT_EQ(targets, (std::vector<std::string>{"/a.jpg", "/b.jpg", "/good.jpg", "/good.jpg"}));
  }
}

// A body that neither Content-Length nor chunks frame ends when its
// connection closes; over TLS only a close_notify tells that end from a cut
// (RFC 9112 9.8). A close without one, or a reset, fails the read; a framed
// body needs no close_notify. The client goes on with the same host after
// each.
TEST(WebRawTlsFaults, ABodyEndedByItsConnectionIsWholeOnlyAfterCloseNotify) {
  test::ExpectInnerTestPasses(
      "DISABLED_WebRawTlsInside.ABodyEndedByItsConnectionIsWholeOnlyAfterCloseNotify");
}

TEST(DISABLED_WebRawTlsInside, ABodyEndedByItsConnectionIsWholeOnlyAfterCloseNotify) {
  const std::optional<test::TestPKI> pki = test::HandedDownPKI();
  if (!pki) GTEST_SKIP() << "runs inside the namespace of WebRawTlsFaults tests";
  const std::string half = "the first half of an image";
  struct EndCase {
    const char* name;
    std::string head;
    std::function<void(RawConnection&)> end;  // after the head and the bytes
    // Whether the client may hand out the bytes as a complete body; if not, reading must fail
    // although all of half was sent.
    bool whole;
  };
  const std::function<void(RawConnection&)> close_notify = [](RawConnection& c) { c.Close(); };
  const std::function<void(RawConnection&)> bare_fin = [](RawConnection& c) {
    c.Fin();
    c.Close();
  };
  const std::function<void(RawConnection&)> reset = [](RawConnection& c) { c.Reset(); };
  const std::string unframed = "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\n\r\n";
  // The length equals that of half, 26 bytes, so the body is complete before the connection ends
  // and the manner of the ending no longer matters.
  const std::string framed = "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(half.size()) + "\r\n\r\n";
  const EndCase cases[] = {
      {"unframed, close_notify and FIN", unframed, close_notify, true},
      {"unframed, HTTP/1.0, close_notify and FIN", "HTTP/1.0 200 OK\r\n\r\n", close_notify, true},
      {"unframed, FIN without close_notify", unframed, bare_fin, false},
      {"unframed, HTTP/1.0, FIN without close_notify", "HTTP/1.0 200 OK\r\n\r\n", bare_fin,
       false},
      {"unframed, a reset", unframed, reset, false},
      {"Content-Length, FIN without close_notify", framed, bare_fin, true},
  };
  WebClient client{web::ProxyEnvironment{}};
  // The index of the running case, shared by the loop and the server's handler, which looks up the
  // head and the ending through it.
  std::size_t now = 0;
  RawHttpServer server(
      [&](const RawRequest& request, RawConnection& c) {
        if (request.target == "/case.jpg") {
          c.Send(cases[now].head);
          // The pauses let the client take the head and then the bytes before the end comes.
          // Otherwise a reset could overtake them, and the call itself might fail instead of the
          // reading of the body.
          c.Wait(100ms);
          c.Send(half);
          c.Wait(100ms);
          cases[now].end(c);
        } else {
          c.Send(RawHttpServer::Reply(200, "fine"));
        }
      },
      test::TlsServerOptions{pki->server_cert, pki->server_key});
  // Gives the body and no error kind, or a description and the kind of failure, whether WebGet or
  // the reading of the body failed.
  const auto fetch = [&](const char* path) -> std::pair<std::string, std::optional<ErrorKind>> {
    Result<Response> outcome = WebGet(client, server.Url(path), kLimit);
    auto* response = test::ResponseOf(outcome);
    if (response == nullptr) return {Description(outcome), outcome.error().kind};
    Result<std::string> body = test::ReadAll(*response);
    if (!body) return {body.error().description, body.error().kind};
    return {body.value(), std::nullopt};
  };
  for (now = 0; now < std::size(cases); ++now) {
    SCOPED_TRACE(cases[now].name);
    const auto [body, failure] = fetch("/case.jpg");
    if (cases[now].whole) {
      EXPECT_FALSE(failure) << body;
      EXPECT_EQ(body, half);
    } else {
      // The kind has to be kRead: the response did arrive, and it is its body that broke off.
      EXPECT_EQ(failure, ErrorKind::kRead) << body;
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(fetch("/good.jpg"), std::make_pair(std::string("fine"), std::optional<ErrorKind>()));
  }
}

}  // namespace
}  // namespace imgcollect

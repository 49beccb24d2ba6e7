// A run is a sequence of requests in one process: whatever way one request
// ends, the next starts afresh. Every kind of failure the tests can make is
// followed, in this one process, by a good request to a server whose
// connection stays in the pool from the first good request on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_web.h"
#include "support/http_daemon.h"
#include "support/http_raw.h"
#include "support/libcurl_text.h"
#include "support/misbehaving_server.h"
#include "support/temp_dir.h"
#include "support/tls.h"
#include "support/web_outcome.h"
#include "web.h"
#include "web_transfer.h"

namespace imgcollect {
namespace {

using namespace std::chrono_literals;
using test::Description;
using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;

// Long enough for a loaded machine where the request is meant to succeed or
// fail on its own; the cases about the time limit pass a short one.
constexpr std::chrono::milliseconds kLimit = 10s;
// The cases that pass this limit wait it out in full, as their servers go silent, so it is kept
// small. It must still leave the case that stalls mid-body enough time to receive its head first.
constexpr std::chrono::milliseconds kShortLimit = 300ms;

// The proxy variables of the sequence's client, for every host but loopback
// (never proxied) and names under .invalid: an https proxy of a scheme no
// proxy speaks, and an http proxy whose name does not resolve.
const web::ProxyEnvironment kUnusableProxies{"ftp://proxy.invalid:21", "http://proxy.invalid:3128",
                                             ".invalid"};

// The description of a call that must end without a response, and its kind.
std::string TransferFailureOf(WebClient& client, std::string_view address, ErrorKind kind,
                              std::chrono::milliseconds limit = kLimit) {
  Result<Response> outcome = WebGet(client, address, limit);
  // EXPECT rather than ASSERT: an ASSERT returns without a value, which a function that returns a
  // string does not allow. The call therefore goes on after an unexpected outcome and still gives
  // its description.
  EXPECT_TRUE(test::IsTransferFailure(outcome)) << Description(outcome);
  // Reached on success too, as the check above does not stop the function, and only a failed
  // outcome has an error to look at.
  if (!outcome) {
    EXPECT_EQ(outcome.error().kind, kind) << Description(outcome);
  }
  return Description(outcome);
}

// The read failure of a call whose head comes in and whose body fails, and
// its kind.
std::string ReadFailureOf(WebClient& client, std::string_view address, ErrorKind kind,
                          std::chrono::milliseconds limit = kLimit) {
  Result<Response> outcome = WebGet(client, address, limit);
  auto* response = test::ResponseOf(outcome);
  // The head must have come in for the body to fail, so a call without a response is recorded as a
  // failure here, with the reason, and ends before the null pointer is used.
  if (response == nullptr) {
    ADD_FAILURE() << Description(outcome);
    return {};
  }
  Result<std::string> read = test::ReadAll(*response);
  EXPECT_FALSE(read);
  if (!read) {
    EXPECT_EQ(read.error().kind, kind) << read.error().description;
  }
  // A read that unexpectedly succeeds gives an empty string, in which the caller's search for the
  // words of the case then fails as well.
  return read ? std::string() : read.error().description;
}

// An empty part is found in any text, so a case must give words in `says` for its check to mean
// anything.
bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string Https(const std::string& http_url) { return "https" + http_url.substr(4); }

// One way for a request to fail. The failure is made when `fail` is called, not when the table is
// built, so the servers it needs exist for that case alone and are gone before the next good
// request.
struct FailureCase {
  const char* name;
  // Makes the failure and gives what was said about it.
  std::function<std::string()> fail;
  // A part of that description.
  std::string says;
};

// One good request opens a connection, then each case fails in its own way and is followed by
// another good request. The same client serves them all, so anything a failure leaves behind in it
// shows up in the request after it.
TEST(WebSequence, EveryKindOfFailureLeavesTheNextRequestWhole) {
  WebClient client(kUnusableProxies);
  RawHttpServer good(
      [](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(200, "fine")); });
  // Gives the body, or the description of whatever went wrong, so that a comparison with "fine"
  // prints the reason when it fails. The body is read to its end, which lets the connection go
  // back to the pool for the next good request.
  const auto good_request = [&] {
    Result<Response> outcome = WebGet(client, good.Url("/ok"), kLimit);
    auto* response = test::ResponseOf(outcome);
    if (response == nullptr) return Description(outcome);
    Result<std::string> read = test::ReadAll(*response);
    return read ? read.value() : read.error().description;
  };

  test::TempDir dir;
  // The certificate covers the address that the case below connects to, so what the client objects
  // to is its issuer and not a wrong host.
  const test::TestPKI pki = test::MakeTestPKI(dir, {"localhost"}, {"127.0.0.1"});
  const std::string big(1024 * 1024, 'b');

  // The functions hold references to the client, the certificates and the big body, so the table
  // must not outlive this test's locals.
  const std::vector<FailureCase> cases = {
      {"a host name that does not resolve",
       [&] {
         // Names under .invalid are exempt from the proxies by the third value of
         // kUnusableProxies, so the lookup that fails here is that of the host itself.
         return TransferFailureOf(client, "http://nothing-here.invalid/a.jpg",
                                  ErrorKind::kNameLookup);
       },
       test::CurlWords(test::CurlText::kHostNotResolved)},
      {"a proxy name that does not resolve",
       [&] {
         // This host is not exempt and goes to the http proxy, whose own name fails to resolve.
         // The kind is the same as in the case before; only the words tell the two apart.
         return TransferFailureOf(client, "http://images.example/a.jpg", ErrorKind::kNameLookup);
       },
       test::CurlWords(test::CurlText::kProxyNotResolved)},
      {"a proxy variable that names no usable proxy",
       [&] {
         // An https address takes the first proxy value, the one with the ftp scheme.
         return TransferFailureOf(client, "https://images.example/a.jpg",
                                  ErrorKind::kUnsendable);
       },
       "unsupported proxy scheme \"ftp\""},
      {"a port out of range",
       [&] {
         // The greatest port is 65535, so no connection can be tried and the request counts as one
         // that cannot be sent.
         return TransferFailureOf(client, "http://127.0.0.1:99999/x.jpg", ErrorKind::kUnsendable);
       },
       "URL using bad/illegal format"},
      {"a refused connection",
       [&] {
         test::RefusedPort refused;
         return TransferFailureOf(client, refused.Url("/a.jpg"), ErrorKind::kConnection);
       },
       test::CurlWords(test::CurlText::kNotConnected)},
      {"an untrusted certificate",
       [&] {
         const int port = test::FreeLoopbackPort();
         test::FakeWeb server(pki.server_cert.string(), pki.server_key.string(), "127.0.0.1",
                              port);
         return TransferFailureOf(client, "https://127.0.0.1:" + std::to_string(port) + "/a.jpg",
                                  ErrorKind::kTls);
       },
       "certificate"},
      {"a handshake that stalls",
       [&] {
         // The connection is accepted, but the client's first handshake message gets no answer. It
         // is the time limit that ends the call, so the kind is kTimeLimit and not kTls.
         test::MisbehavingServer server({{test::Hang()}});
         return TransferFailureOf(client, Https(server.Url("/a.jpg")), ErrorKind::kTimeLimit,
                                  kShortLimit);
       },
       std::string(web::kAwaitingHeadNote)},
      {"a head that never comes",
       [&] {
         test::MisbehavingServer server({{test::Hang()}});
         return TransferFailureOf(client, server.Url("/a.jpg"), ErrorKind::kTimeLimit,
                                  kShortLimit);
       },
       std::string(web::kAwaitingHeadNote)},
      {"a head cut short after its status line",
       [&] {
         // The status line is whole, but the empty line that ends a head is missing, so status 200
         // must not be reported as a response.
         test::MisbehavingServer server({{test::Send("HTTP/1.1 200 OK\r\n"), test::Close()}});
         return TransferFailureOf(client, server.Url("/a.jpg"), ErrorKind::kConnection);
       },
       std::string(web::kHeadCutShort)},
      {"a head cut short inside a field",
       [&] {
         test::MisbehavingServer server(
             {{test::Send("HTTP/1.1 200 OK\r\nContent-Le"), test::Close()}});
         return TransferFailureOf(client, server.Url("/a.jpg"), ErrorKind::kConnection);
       },
       std::string(web::kHeadCutShort)},
      {"a body cut short",
       [&] {
         // The head is complete and promises 100 bytes, of which 9 arrive. The call gives a
         // response, and the failure appears only when its body is read.
         test::MisbehavingServer server(
             {{test::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"),
               test::Close()}});
         return ReadFailureOf(client, server.Url("/a.jpg"), ErrorKind::kRead);
       },
       test::CurlWords(test::CurlText::kPartialFile)},
      {"a body that is not the gzip it claims",
       [&] {
         // The length of this body is right, so the transfer itself succeeds and the failure can
         // only come from unpacking it.
         RawHttpServer server([](const RawRequest&, RawConnection& c) {
           c.Send(RawHttpServer::Reply(200, "not packed", "Content-Encoding: gzip\r\n"));
         });
         return ReadFailureOf(client, server.Url("/a.jpg"), ErrorKind::kRead);
       },
       "gzip"},
      {"a redirect loop",
       [&] {
         // Each request gets the same redirect, so the chain ends only at the limit on its length.
         RawHttpServer server([](const RawRequest&, RawConnection& c) {
           c.Send(RawHttpServer::Reply(302, "", "Location: /again\r\n"));
         });
         return TransferFailureOf(client, server.Url("/a.jpg"), ErrorKind::kRedirect);
       },
       "stopped after 10 redirects"},
      {"an unusable Location",
       [&] {
         // The bracket that opens the IPv6 address is not closed, so the Location cannot be
         // parsed.
         RawHttpServer server([](const RawRequest&, RawConnection& c) {
           c.Send(RawHttpServer::Reply(302, "", "Location: http://[::1/x\r\n"));
         });
         return TransferFailureOf(client, server.Url("/a.jpg"), ErrorKind::kRedirect);
       },
       "failed to parse Location header"},
      {"a body left while paused",
       [&] {
         RawHttpServer server(
             [&](const RawRequest&, RawConnection& c) { c.Send(RawHttpServer::Reply(200, big)); });
         // Declared after the server and so destroyed before it: the response is given up with
         // most of its body unread while the server is still there.
         Result<Response> outcome = WebGet(client, server.Url("/big"), kLimit);
         auto* response = test::ResponseOf(outcome);
         if (response == nullptr) return Description(outcome);
         char buffer[1000];
         // The words expected below hold only if this first read fills the whole buffer of 1000
         // bytes.
         Result<std::size_t> first = response->Read(buffer, sizeof buffer);
         if (!first) return first.error().description;
         return std::string("left after ") + std::to_string(first.value()) + " bytes";
       },
       "left after 1000 bytes"},
      {"the time limit passing mid-body",
       [&] {
         // Five of the 100 promised bytes come, then nothing. The time limit passes with the
         // response already in the caller's hands, so the note is the one about the body.
         test::MisbehavingServer server(
             {{test::Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst"), test::Hang()}});
         return ReadFailureOf(client, server.Url("/a.jpg"), ErrorKind::kTimeLimit, kShortLimit);
       },
       std::string(web::kReadingBodyNote)},
  };

  // Opens the connection that later good requests are to reuse. If this fails, nothing after it
  // says anything about the failures.
  ASSERT_EQ(good_request(), "fine");
  for (const FailureCase& c : cases) {
    const std::string said = c.fail();
    EXPECT_TRUE(Contains(said, c.says)) << c.name << ": " << said;
    EXPECT_EQ(good_request(), "fine") << "after " << c.name;
  }
  // One good request came before the loop and one follows each case: 16 cases make 17 requests. A
  // good request that was sent twice would raise the count.
  EXPECT_EQ(good.requests().size(), cases.size() + 1);
  EXPECT_EQ(good.connections(), 1) << "the pool lost the good server's connection";
}

}  // namespace
}  // namespace imgcollect

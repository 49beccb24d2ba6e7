// WebGet: the one way the tool fetches a web address.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "web_proxy.h"

namespace imgcollect {

// The browser identity every request carries.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/91.0.4472.124 Safari/537.36";
static_assert(kUserAgent.size() == 115);

// At most this many requests per call: the first and up to 9 redirects.
inline constexpr int kMaxRequestsPerCall = 10;

namespace web {
class CurlClient;  // libcurl's side of a WebClient (web_transfer.h)
class Transfer;    // the requests of one call, in flight (web_transfer.h)
}  // namespace web

// What outlives one request, in plain sight: libcurl's global state, the
// multi handle with its connection pool, a share of TLS sessions and name
// lookups between requests, the easy handle kept for the next request, and
// the proxy variables as they were when the client was made. The entry makes
// one for the run and hands it to every request; tests make their own. A
// Response holds on to its client: the client outlives its responses.
class WebClient {
 public:
  // The proxy variables of the process's environment.
  WebClient();
  explicit WebClient(web::ProxyEnvironment proxies);
  ~WebClient();
  WebClient(const WebClient&) = delete;
  WebClient& operator=(const WebClient&) = delete;

  const web::ProxyEnvironment& proxies() const { return proxies_; }
  web::CurlClient& curl() { return *curl_; }

 private:
  web::ProxyEnvironment proxies_;
  std::unique_ptr<web::CurlClient> curl_;
};

// A final response: its status code and its body as a stream that the caller
// reads and then releases (the destructor releases it too). Reading is bound
// by the deadline of the call that made the response.
class Response {
 public:
  // `hide` never shows in a read failure's description.
  Response(std::unique_ptr<web::Transfer> transfer, std::string hide);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int status() const;

  // Reads up to `size` bytes of the body into `buffer`; 0 means the body has
  // ended. A failure is a read failure: its description is the cause alone,
  // its kind kRead, or kTimeLimit when the call's time limit passed.
  Result<std::size_t> Read(char* buffer, std::size_t size);

  // Releases the body; a body not read to its end closes its connection.
  void Release();

 private:
  std::unique_ptr<web::Transfer> transfer_;
  std::string hide_;
};

// Fetches `address` with GET through `client`, under one deadline of
// `time_limit` from now, covering connection, redirects, headers and the
// reading of the body. `hide` never appears in a description (empty: nothing
// hidden).
//
// Errors, each with its description:
//   kInvalidAddress  parse "<address>": <reason>. The address cannot be formed
//                    into a request; nothing was sent.
//   any other kind   Get "<address>": <cause>. A transfer failure: the request
//                    was attempted (or could not be sent: kUnsendable) and no
//                    response came back. The kind says why: kUnsendable,
//                    kNameLookup, kConnection, kTls, kTimeLimit, kRedirect.
Result<Response> WebGet(WebClient& client, std::string_view address,
                        std::chrono::milliseconds time_limit, std::string_view hide = {});

}  // namespace imgcollect

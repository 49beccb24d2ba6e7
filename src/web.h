// WebGet: the one way the tool fetches a web address.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace imgcollect {

// The browser identity every request carries.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/91.0.4472.124 Safari/537.36";
static_assert(kUserAgent.size() == 115);

// At most this many requests per call: the first and up to 9 redirects.
inline constexpr int kMaxRequestsPerCall = 10;

namespace web {
class Transfer;  // the requests of one call, in flight (web_transfer.h)
}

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
  // ended. A failure is a read failure: its description is the cause alone.
  Result<std::size_t> Read(char* buffer, std::size_t size);

  // Releases the body; a body not read to its end closes its connection.
  void Release();

 private:
  std::unique_ptr<web::Transfer> transfer_;
  std::string hide_;
};

// The address could not be formed into a request; nothing was sent.
struct InvalidAddress {
  std::string description;  // parse "<address>": <reason>
};

// The request was attempted and no response came back.
struct TransferFailure {
  std::string description;  // Get "<address>": <cause>
};

using WebOutcome = std::variant<Response, InvalidAddress, TransferFailure>;

// Fetches `address` with GET under one deadline of `time_limit` from now,
// covering connection, redirects, headers and the reading of the body.
// `hide` never appears in a description (empty: nothing hidden).
WebOutcome WebGet(std::string_view address, std::chrono::milliseconds time_limit,
                  std::string_view hide = {});

// A client whose only setting is its time limit.
struct WebClient {
  std::chrono::milliseconds time_limit;
  WebOutcome Get(std::string_view address, std::string_view hide = {}) const {
    return WebGet(address, time_limit, hide);
  }
};

}  // namespace imgcollect

// Errors are values: every operation that can fail returns Result<T>, either
// its value or an Error that carries the description a report line prints,
// and a kind where a caller branches on what went wrong.
//
// A module whose failures have parts of their own (an address parser's
// complaint, kept apart so that a secret can be masked before it is quoted)
// names its error type: Result<T, E>.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace imgcollect {

// What went wrong, for callers that act on it; the description says the rest.
enum class ErrorKind : std::uint8_t {
  kOther = 0,  // nobody branches on it: the description is all there is

  // Fetching a web address (WebGet, and the body of its response):
  kInvalidAddress,  // the address cannot be formed into a request: nothing was sent
  kUnsendable,      // it parses, but cannot be sent: not http or https, no host,
                    // or a proxy variable that names no usable proxy
  kNameLookup,      // the host's or the proxy's name did not resolve
  kConnection,      // no connection, or it failed or closed before the response was whole
  kTls,             // the TLS handshake failed or the certificate was refused
  kTimeLimit,       // the call's time limit passed
  kRedirect,        // a redirect too many, or a Location that cannot be followed
  kBadResponse,     // what came back is no usable response: a malformed head,
                    // framing that can be read two ways, a switch of protocols
  kRead,            // the body could not be read to its end (cut short, not the
                    // gzip it claims, larger than the reader holds, ...)
};

struct Error {
  std::string description;
  ErrorKind kind = ErrorKind::kOther;
};

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return error_; }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace imgcollect

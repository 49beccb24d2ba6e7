// The libcurl side of WebGet: a CurlClient, whose multi handle holds the
// connection pool, and a Transfer that sends the requests of one call one
// after another on it, reads each response head, and hands the final
// response's body over in pieces as the caller asks (the write callback keeps
// one piece and pauses the transfer until the caller has read it).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "web_gzip.h"
#include "web_h2_frames.h"
#include "web_head.h"

namespace imgcollect::web {

using Clock = std::chrono::steady_clock;

// A redirect to follow: status 301, 302, 303, 307 or 308 with a Location.
bool IsRedirect(const ResponseHead& head);

// The notes that end the cause of a timeout, while awaiting the final head and
// while the caller reads the body.
inline constexpr std::string_view kAwaitingHeadNote =
    "(time limit exceeded while awaiting the response headers)";
inline constexpr std::string_view kReadingBodyNote = "(time limit reached while reading the body)";

// The cause of a request whose connection closed before its head was whole.
inline constexpr std::string_view kHeadCutShort =
    "connection closed before the response head was complete";

// The cause of a body that ends when its TLS connection closes, where the
// peer closed it without a close_notify: the body may be cut short.
inline constexpr std::string_view kClosedWithoutNotify =
    "TLS connection closed without close_notify before the end of the body";

// libcurl's side of a WebClient: libcurl's global state (held as long as any
// client lives), the multi handle with the connection pool, a share of TLS
// sessions and name lookups between the easy handles, and the easy handle
// kept from the last request that libcurl finished normally.
class CurlClient {
 public:
  CurlClient();
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

 private:
  friend class Transfer;
  struct Handles;  // the libcurl handles themselves (web_transfer.cpp)
  std::unique_ptr<Handles> handles_;
};

// One request as libcurl takes it.
struct Request {
  std::string address;  // written so that libcurl sends it as it stands
  bool https = false;
  std::vector<std::string> headers;  // in the order sent
  std::string proxy;                 // "" for a direct connection
};

// The requests of one call, under its deadline.
class Transfer {
 public:
  // Where the current request stands. Every change goes through GoPhase.
  enum class Phase {
    kIdle,          // no request in flight
    kAwaitingHead,  // a request is out, its response head is being read
    kDroppingBody,  // a redirect's head is in: what of its body arrives is dropped
    kBody,          // the final head is in: the body comes into the unread piece
    kPaused,        // the unread piece is full: libcurl waits for the caller
    kComplete,      // libcurl is done with the request (its result says how)
    kEnded,         // the body was read to its end; the request is let go
    kFailed,        // reading failed; the request is let go
    kReleased,      // the caller let the body go
  };

  // `time_limit` only names the limit in the text of a timeout (see
  // TimeoutCause). The client outlives the transfer.
  Transfer(CurlClient& client, Clock::time_point deadline, std::chrono::milliseconds time_limit);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends `request` (letting any earlier one go first). Errors: libcurl's
  // complaint when it refuses the setup (kOther, or kUnsendable for an
  // address libcurl will not take).
  Result<void> Start(Request request);

  // Drives the request until its final response head is in. Errors (the
  // request is then let go), with the cause alone as description:
  //   kTimeLimit  the deadline passed: "timeout after <limit> <awaiting note>"
  //   kBadResponse  the head cannot make a usable response (HeadReader's
  //               problem, or kHeaderLineTooLong)
  //   kNameLookup, kConnection, kTls, kUnsendable  libcurl's text with its
  //               detail, or kHeadCutShort when libcurl saw no fault
  //   kOther      the multi handle failed: libcurl's text for it
  Result<void> AwaitHead();
  const ResponseHead& head() const { return now_.head.head(); }
  // "timeout after <limit> <note>".
  std::string TimeoutCause(std::string_view note) const;

  // Drops what of a redirect's body has already arrived (up to a bound),
  // never waiting for more, and lets the request go: a connection whose body
  // came whole returns to the pool, any other is closed.
  void DropBodyAndLetGo();
  // Lets the request go: a body not read to its end closes its connection.
  void LetGo() { GoPhase(Phase::kIdle); }

  // The body is handed over decompressed.
  void DecodeGzip() { decoder_.emplace(); }
  // Reads up to `size` bytes of the final response's body; 0 at its end. A
  // failure's description is its cause alone, as it stands (not masked); its
  // kind is kTimeLimit when the deadline passed, else kRead.
  Result<std::size_t> Read(char* buffer, std::size_t size);
  void Release() { GoPhase(Phase::kReleased); }

 private:
  // The one transition function: leaves the current phase for `next`, with
  // what entering `next` takes (a fresh response, letting the request go).
  void GoPhase(Phase next);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  // Runs libcurl once without waiting and takes its finished requests.
  int Perform();  // a CURLMcode
  enum class Driven { kReady, kDeadline, kFailed };
  // Drives until `ready` holds, the deadline passes, or the multi handle
  // fails (its text is kept in the exchange).
  template <class Ready>
  Driven DriveUntil(Ready ready);
  std::string CauseOf(int code) const;
  // Sends the current request, on a new connection when asked.
  Result<void> Send(bool fresh_connection);
  // Whether the answer comes on an HTTP/2 connection whose stream the frames
  // watch did not see (asked as its status line comes, over https).
  bool UnwatchedHttp2() const;
  // The request's OpenSSL connection (an SSL*), or null.
  const void* Tls() const;
  // Watches the request's TLS connection for the close_notify that ends a
  // body framed by the connection's close; whether it came.
  void WatchClosure();
  bool ClosedWithNotify() const;
  // Makes libcurl close the connection when the request is done.
  void ForbidReuse();
  bool TlsHoldsMore() const;
  Error FailureOfHead() const;
  Result<std::size_t> Fail(Error error);
  // The failure of a read that the deadline ended.
  Error ReadTimedOut() const;
  // Whether the body of a request that libcurl is done with came whole: by
  // libcurl's word, or over HTTP/2 by the frames' (the DATA that libcurl
  // left out then joins the unread body).
  Result<void> BodyEnd();
  // Takes the bytes libcurl hands over as the body; false when they are not
  // what the frames carried (the request then ends).
  bool TakeBody(std::string_view bytes);
  // Whether a request that failed before any of its response came may go
  // again on a new connection: it went on one from the pool, which may have
  // been closed before the request reached the server (RFC 9110 9.2.2).
  bool MayRetryOnNewConnection() const;
  Result<std::size_t> TakeUnread(char* buffer, std::size_t size);
  void Detach();

  friend StreamFrames* FramesOfStream(void* easy);
  struct Easy;  // the easy handle and its header list
  CurlClient& client_;
  const Clock::time_point deadline_;
  const std::chrono::milliseconds time_limit_;
  Phase phase_ = Phase::kIdle;
  Request request_;      // the current request
  bool retried_ = false;  // it went again on a new connection
  std::unique_ptr<Easy> easy_;
  std::array<char, 256> error_buffer_{};  // CURL_ERROR_SIZE

  // The current request: its response head, how libcurl ended it, and its
  // body as far as it has come; reset as a whole for each request.
  struct Exchange {
    HeadReader head;
    bool head_any = false;         // a line of a head came
    bool head_complete = false;    // the final head is in
    bool http2 = false;            // the response came over HTTP/2, on a stream watched
    // It came over HTTP/2 on a stream the frames watch did not see.
    bool unwatched_http2 = false;
    StreamFrames frames;           // its stream, as the frames told it (HTTP/2)
    std::string broken;            // what a callback ended the request for
    int result = 0;            // a CURLcode, once kComplete
    std::uint64_t body_bytes = 0;  // of the body as it came, before decoding
    std::size_t dropped = 0;   // bytes of a redirect's body dropped
    std::string unread;        // body bytes not read yet, from `unread_at`
    std::size_t unread_at = 0;
    std::string multi_failure;  // curl_multi_perform or curl_multi_poll failed
  };
  Exchange now_;
  std::optional<GzipDecoder> decoder_;
  Error failure_;  // once kFailed
};

}  // namespace imgcollect::web

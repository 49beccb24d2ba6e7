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
#include "web_body.h"
#include "web_gzip.h"
#include "web_h2_frames.h"
#include "web_head.h"

namespace imgcollect::web {

using Clock = std::chrono::steady_clock;
struct ConnectionPool;  // web_pool.h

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

// libcurl's side of a WebClient: its pool (web_pool.h), which holds
// libcurl's global state as long as any client lives, the multi handle with
// the connections, a share of TLS sessions and name lookups between the easy
// handles, and the easy handle kept from the last request that libcurl
// finished normally.
class CurlClient {
 public:
  CurlClient();
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

 private:
  friend class Transfer;
  std::unique_ptr<ConnectionPool> pool_;
};

// One request as libcurl takes it.
struct Request {
  std::string address;  // written so that libcurl sends it as it stands
  bool https = false;
  std::vector<std::string> headers;  // in the order sent
  std::string proxy;                 // "" for a direct connection
};

// The requests of one call, under its deadline: one exchange at a time.
// docs/transfer.md follows one request through it. The exchange itself is
// in web_transfer.cpp, the reading of its body in web_body.cpp.
class Transfer {
 public:
  // Where the current request stands. Every change goes through GoPhase,
  // which allows only the changes of its table (web_transfer.cpp): a request
  // goes out (kAwaitingHead), its final head comes (kDroppingBody for a
  // redirect, else kBody, which kPaused interrupts while the caller is behind),
  // libcurl is done with it (kComplete), and its body is read to the end
  // (kEnded) or fails (kFailed); a request in flight or done may go again on
  // a new connection (kAwaitingHead); the caller may release the body in
  // any of its phases (kReleased), and every phase may let the request go
  // (kIdle).
  enum class Phase {
    kIdle,          // no request in flight
    kAwaitingHead,  // a request is out, its response head is being read
    kDroppingBody,  // a redirect's head is in: what of its body arrives is dropped
    kBody,          // the final head is in: the body comes into the unread piece
    kPaused,        // the unread piece is full: libcurl waits for the caller
    kComplete,      // libcurl is done with the request (the exchange says how)
    kEnded,         // the body was read to its end; the request is let go
    kFailed,        // reading failed (the exchange says why); the request is let go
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
  // --- The exchange (web_transfer.cpp) ---

  // The one transition function: checks the change against the table (an
  // assertion in debug builds), then does what entering `next` takes (a
  // fresh exchange, letting the request go).
  void GoPhase(Phase next);
  // Sends the current request, on a new connection when asked.
  Result<void> Send(bool new_connection);
  // Takes the easy handle out of the multi handle and gives it back to the
  // pool, to be kept for the next request when libcurl finished this one
  // normally.
  void LetGoOfEasy(bool finished_normally);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  // Runs libcurl once without waiting and takes its finished requests.
  int Perform();  // a CURLMcode
  enum class Driven { kReady, kDeadline, kFailed };
  // Drives until `ready` holds, the deadline passes, or the multi handle
  // fails (its text is kept in the exchange).
  Driven DriveUntil(bool (Transfer::*ready)() const);
  // The head of the request is in, or it will not come.
  bool HeadAwaited() const;
  // Something happened to the body: bytes to read, libcurl done or paused,
  // the connection given up.
  bool BodyMoved() const;
  // Lets libcurl go on with a paused body. Failure: libcurl's text.
  Result<void> Resume();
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
  // Whether the TLS library holds bytes that came after what libcurl read.
  bool TlsHoldsMore() const;
  // Whether a request that failed before any of its response came may go
  // again on a new connection: it went on one from the pool, which may have
  // been closed before the request reached the server (RFC 9110 9.2.2).
  bool MayRetryOnNewConnection() const;
  Error FailureOfHead() const;

  // Where a libcurl code comes from: the setup of a request, the reading of
  // its head, or of its body.
  enum class Stage { kSetup, kHead, kBody };
  // The one reading of a libcurl code as a failure: its cause and kind.
  Error FailureOf(int code, Stage stage) const;
  // libcurl's text for `code`, with the detail of its error buffer.
  std::string CauseOf(int code) const;

  // --- The body (web_body.cpp) ---

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  // Takes the bytes libcurl hands over as the body; false when they are not
  // what the frames carried (the request then ends).
  bool TakeBody(std::string_view bytes);
  // JudgeBodyEnd (web_body.h) of the current exchange.
  BodyEnd JudgeEnd() const;
  // The read failure of a body that is not whole.
  Error FailureOfBody(BodyEnd end) const;
  Result<std::size_t> TakeUnread(char* buffer, std::size_t size);
  Result<std::size_t> Fail(Error error);

  friend StreamFrames* FramesOfStream(void* easy);
  struct Easy;  // the easy handle and its header list
  CurlClient& client_;
  ConnectionPool& pool_;
  const Clock::time_point deadline_;
  const std::chrono::milliseconds time_limit_;
  Phase phase_ = Phase::kIdle;
  Request request_;  // the current request
  std::unique_ptr<Easy> easy_;
  std::array<char, 256> error_buffer_{};  // CURL_ERROR_SIZE

  // The current request as it went and came back: its response head, how
  // it ended, and its body as far as it has come; new for each request.
  struct Exchange {
    bool on_new_connection = false;  // sent again on a new connection
    HeadReader head;
    bool http2 = false;            // the response came over HTTP/2, on a stream watched
    // It came over HTTP/2 on a stream the frames watch did not see.
    bool unwatched_http2 = false;
    StreamFrames frames;           // its stream, as the frames told it (HTTP/2)
    // How it ended: libcurl's code once kComplete; the multi handle's
    // failure; a body out of step with its DATA frames; a read failure.
    int curl_result = 0;
    std::string multi_failure;
    bool out_of_step = false;
    Error failure;                 // once kFailed
    std::uint64_t body_bytes = 0;  // of the body as it came, before decoding
    std::size_t dropped = 0;       // bytes of a redirect's body dropped
    std::string unread;            // body bytes not read yet, from `unread_at`
    std::size_t unread_at = 0;
  };
  Exchange now_;
  std::optional<GzipDecoder> decoder_;
};

}  // namespace imgcollect::web

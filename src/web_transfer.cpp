// One exchange of a transfer on libcurl's multi interface: a request sent on
// the client's multi handle as one easy handle, its response head read line
// by line, the retry on a new connection, and the one reading of libcurl's
// codes as failures. Redirects are followed by the caller, not by libcurl.
// The pool is in web_pool.cpp, the reading of the body in web_body.cpp.
#include "web_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/text.h"
#include "web_pool.h"

#if IMGC_TLS_OPENSSL
#include <openssl/ssl.h>
#endif

namespace imgcollect::web {

static_assert(CURL_ERROR_SIZE <= 256, "the error buffer holds libcurl's longest text");

namespace {

// libcurl's receive buffer: large enough that a body on a fast link comes in
// large pieces (web_body.cpp holds up to kUnreadBodyLimit of it unread).
constexpr long kReceiveBufferSize = 128 * 1024;

// CURLE_TOO_LARGE (libcurl 8.6 and later; not in 7.88's header).
constexpr int kCurlTooLarge = 100;

// The kind of failure of a request that libcurl ended with `code` where
// nothing more particular applies.
ErrorKind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::kNameLookup;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeLimit;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return ErrorKind::kTls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kUnsendable;
    default:
      return ErrorKind::kConnection;
  }
}

std::string FormatDuration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// What surrounds libcurl's detail text.
std::string_view TrimSpace(std::string_view text) {
  return TrimEnd(TrimStart(text, " \t"), kWhitespace);
}

using Phase = Transfer::Phase;

// The table of the transfer's phases: the phases each one may change to.
constexpr unsigned Phases(std::initializer_list<Phase> phases) {
  unsigned set = 0;
  for (const Phase phase : phases) set |= 1u << static_cast<unsigned>(phase);
  return set;
}
constexpr unsigned kMayFollow[] = {
    /* kIdle         */ Phases({Phase::kIdle, Phase::kAwaitingHead}),
    /* kAwaitingHead */ Phases({Phase::kIdle, Phase::kAwaitingHead, Phase::kDroppingBody,
                                Phase::kBody, Phase::kComplete}),
    /* kDroppingBody */ Phases({Phase::kIdle, Phase::kAwaitingHead, Phase::kComplete}),
    /* kBody         */ Phases({Phase::kIdle, Phase::kPaused, Phase::kComplete, Phase::kFailed,
                                Phase::kReleased}),
    /* kPaused       */ Phases({Phase::kIdle, Phase::kBody, Phase::kComplete, Phase::kFailed,
                                Phase::kReleased}),
    /* kComplete     */ Phases({Phase::kIdle, Phase::kAwaitingHead, Phase::kEnded, Phase::kFailed,
                                Phase::kReleased}),
    /* kEnded        */ Phases({Phase::kIdle, Phase::kReleased}),
    /* kFailed       */ Phases({Phase::kIdle, Phase::kReleased}),
    /* kReleased     */ Phases({Phase::kIdle, Phase::kReleased}),
};
static_assert(std::size(kMayFollow) == static_cast<std::size_t>(Phase::kReleased) + 1,
              "a row for every phase");

// Whether the table lets `to` follow `from` (asserted in debug builds only).
[[maybe_unused]] constexpr bool MayFollow(Phase from, Phase to) {
  return (kMayFollow[static_cast<unsigned>(from)] >> static_cast<unsigned>(to) & 1u) != 0;
}

}  // namespace

CurlClient::CurlClient() : pool_(std::make_unique<ConnectionPool>()) {}
CurlClient::~CurlClient() = default;

bool IsRedirect(const ResponseHead& head) {
  const int s = head.status;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && head.location.has_value();
}

// The easy handle of the current request and the header list it points to;
// the handle goes back to the pool when the request is let go.
struct Transfer::Easy {
  struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, SlistCleanup> headers;
  EasyHandle handle;  // declared last: let go before the list is freed
  bool in_multi = false;
};

Transfer::Transfer(CurlClient& client, Clock::time_point deadline,
                   std::chrono::milliseconds time_limit)
    : client_(client), pool_(*client.pool_), deadline_(deadline), time_limit_(time_limit) {}

Transfer::~Transfer() { LetGoOfEasy(/*finished_normally=*/false); }

void Transfer::GoPhase(Phase next) {
  const Phase from = phase_;
  assert(MayFollow(from, next) && "a change of phase that the table does not allow");
  phase_ = next;
  switch (next) {
    case Phase::kAwaitingHead:  // a new request: nothing of the last one stays
      LetGoOfEasy(from == Phase::kComplete && now_.curl_result == CURLE_OK);
      now_ = Exchange{};
      error_buffer_.fill('\0');
      break;
    case Phase::kIdle:
    case Phase::kEnded:
    case Phase::kFailed:
    case Phase::kReleased:
      LetGoOfEasy(from == Phase::kComplete && now_.curl_result == CURLE_OK);
      break;
    case Phase::kDroppingBody:
    case Phase::kBody:
    case Phase::kPaused:
    case Phase::kComplete:
      break;
  }
}

void Transfer::LetGoOfEasy(bool finished_normally) {
  if (!easy_) return;
  if (easy_->in_multi) {
    curl_multi_remove_handle(pool_.multi.get(), easy_->handle.get());
    --pool_.transfers_in_multi;
  }
  pool_.GiveBack(std::move(easy_->handle), finished_normally);
  pool_.closing_tls = nullptr;
  easy_.reset();
}

Result<void> Transfer::Start(Request request) {
  request_ = std::move(request);
  return Send(/*new_connection=*/false);
}

Result<void> Transfer::Send(bool new_connection) {
  const Request& request = request_;
  GoPhase(Phase::kAwaitingHead);
  now_.on_new_connection = new_connection;
  ConnectionPool& pool = pool_;
  easy_ = std::make_unique<Easy>();
  easy_->handle = pool.TakeEasy();
  if (!easy_->handle || !pool.multi) {
    LetGo();
    return Error{"could not create a transfer"};
  }
  for (const std::string& header : request.headers) {
    curl_slist* list = curl_slist_append(easy_->headers.get(), header.c_str());
    if (list == nullptr) {
      LetGo();
      return Error{"out of memory"};
    }
    (void)easy_->headers.release();
    easy_->headers.reset(list);
  }

  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  const long timeout_ms =
      static_cast<long>(std::clamp<std::int64_t>(remaining.count(), 1, LONG_MAX));

  CURL* easy = easy_->handle.get();
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer_.data());
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_URL, request.address.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPHEADER, easy_->headers.get());
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_PROXY, request.proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTP_VERSION, request.https && !pool.http1_only
                                ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                : static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  // The system's own trusted roots (a no-op where libcurl's TLS already uses
  // them), and a revocation check that does not fail a connection when the
  // revocation servers cannot be reached (Windows' TLS checks revocation).
  constexpr long kTlsOptions = CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT;
  set(CURLOPT_SSL_OPTIONS, kTlsOptions);
  set(CURLOPT_PROXY_SSL_OPTIONS, kTlsOptions);
#if IMGC_TLS_OPENSSL
  if (request.https) {
    set(CURLOPT_SSL_CTX_FUNCTION, &ConnectionPool::OnTlsContext);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&pool));
  }
#endif
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  // A name lookup still running when the request ends (at its time limit, or
  // let go) is left to finish on its own: libcurl's threaded resolver would
  // otherwise wait for its lookup thread, which the system's resolver may
  // hold far beyond the limit. The thread then frees its own state and never
  // touches this handle again, so the handle may be kept or cleaned up at once.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  // Kept with each connection this request opens, and called when it closes.
  set(CURLOPT_CLOSESOCKETFUNCTION, &ConnectionPool::OnCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&pool));
  if (pool.share) set(CURLOPT_SHARE, pool.share.get());
  if (new_connection) set(CURLOPT_FRESH_CONNECT, 1L);
  if (code != CURLE_OK) {
    Error refused = FailureOf(code, Stage::kSetup);
    LetGo();
    return refused;
  }
  pool.ShutDownIdleConnectionsWithInput();  // before libcurl picks a connection from the pool
  if (CURLMcode added = curl_multi_add_handle(pool.multi.get(), easy); added != CURLM_OK) {
    LetGo();
    return Error{curl_multi_strerror(added)};
  }
  easy_->in_multi = true;
  ++pool.transfers_in_multi;
  return {};
}

std::string Transfer::CauseOf(int code) const {
  std::string cause = curl_easy_strerror(static_cast<CURLcode>(code));
  const std::string_view detail(error_buffer_.data());
  if (!detail.empty() && detail != cause) cause += ": " + std::string(TrimSpace(detail));
  return cause;
}

std::string Transfer::TimeoutCause(std::string_view note) const {
  return "timeout after " + FormatDuration(time_limit_) + " " + std::string(note);
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  if (transfer.phase_ != Phase::kAwaitingHead) return length;  // trailers
  Exchange& now = transfer.now_;
  if (now.head.awaiting_status_line()) {
    // HTTP/2 is known by the stream the watch saw the request go out on, not
    // by the status line, which an HTTP/1 server can make read "HTTP/2".
    now.http2 = now.frames.session != nullptr;
    if (!now.http2 && transfer.UnwatchedHttp2()) {
      now.unwatched_http2 = true;
      transfer.ForbidReuse();
      return 0;  // libcurl ends the request; it goes again over HTTP/1.1
    }
  }
  switch (now.head.Read(std::string_view(data, length),
                        now.http2 ? Protocol::kHttp2 : Protocol::kHttp1)) {
    case HeadReader::Verdict::kMore:
      return length;
    case HeadReader::Verdict::kUnusable:
      return 0;  // libcurl ends the request and closes its connection
    case HeadReader::Verdict::kFinal:
      break;
  }
  if (!transfer.head().reusable) transfer.ForbidReuse();
  if (transfer.head().ends_with_close) transfer.WatchClosure();
  transfer.GoPhase(IsRedirect(transfer.head()) ? Phase::kDroppingBody : Phase::kBody);
  return length;
}

bool Transfer::UnwatchedHttp2() const {
  if (!request_.https || pool_.http1_only) return false;
#if IMGC_TLS_OPENSSL
  // What the TLS handshake agreed on (ALPN) says which protocol libcurl
  // speaks on the connection.
  if (const SSL* tls = static_cast<const SSL*>(Tls())) {
    const unsigned char* protocol = nullptr;
    unsigned int protocol_length = 0;
    SSL_get0_alpn_selected(tls, &protocol, &protocol_length);
    return std::string_view(reinterpret_cast<const char*>(protocol), protocol_length) == "h2";
  }
#endif
  long version = CURL_HTTP_VERSION_NONE;
  (void)curl_easy_getinfo(easy_->handle.get(), CURLINFO_HTTP_VERSION, &version);
  return version >= CURL_HTTP_VERSION_2_0;
}

void Transfer::WatchClosure() {
  pool_.closing_tls = request_.https ? Tls() : nullptr;
  pool_.close_notify = false;
}

bool Transfer::ClosedWithNotify() const {
  // Without a TLS connection of OpenSSL's to watch (plain http; Windows'
  // Schannel) nothing tells a close from a cut: the close ends the body.
  return pool_.closing_tls == nullptr || pool_.close_notify;
}

void Transfer::ForbidReuse() {
  // libcurl reads the setting when the request is done, and closes the
  // connection then instead of putting it back in the pool.
  (void)curl_easy_setopt(easy_->handle.get(), CURLOPT_FORBID_REUSE, 1L);
}

StreamFrames* FramesOfStream(void* easy) {
  void* owner = nullptr;
  if (curl_easy_getinfo(static_cast<CURL*>(easy), CURLINFO_PRIVATE, &owner) != CURLE_OK ||
      owner == nullptr) {
    return nullptr;
  }
  return &static_cast<Transfer*>(owner)->now_.frames;
}

// The OpenSSL connection of the request, or null (none yet, another TLS
// library, plain http).
const void* Transfer::Tls() const {
#if IMGC_TLS_OPENSSL
  curl_tlssessioninfo* tls = nullptr;
  if (curl_easy_getinfo(easy_->handle.get(), CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK ||
      tls == nullptr || tls->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return tls->internals;
#else
  return nullptr;
#endif
}

// libcurl reads no further than the body's declared length; what came in the
// same TLS record after it, or in records that OpenSSL read ahead (libcurl
// 8.21 asks it to), stays with the TLS library, where no look at the socket
// sees it. Such bytes are left over as much as any on the socket.
bool Transfer::TlsHoldsMore() const {
#if IMGC_TLS_OPENSSL
  const SSL* tls = static_cast<const SSL*>(Tls());
  return tls != nullptr && SSL_has_pending(tls) == 1;
#else
  return false;  // Schannel keeps what it decrypted to itself
#endif
}

int Transfer::Perform() {
  CURLM* multi = pool_.multi.get();
  int running = 0;
  if (const CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
    return performed;
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    if (owner == nullptr) continue;
    auto& transfer = *static_cast<Transfer*>(owner);
    transfer.now_.curl_result = message->data.result;
    if (message->data.result == CURLE_OK) pool_.KeepIdleHttp1Connection(message->easy_handle);
    transfer.GoPhase(Phase::kComplete);
  }
  return CURLM_OK;
}

Transfer::Driven Transfer::DriveUntil(bool (Transfer::*ready)() const) {
  CURLM* multi = pool_.multi.get();
  for (;;) {
    if (const auto performed = static_cast<CURLMcode>(Perform()); performed != CURLM_OK) {
      now_.multi_failure = curl_multi_strerror(performed);
      return Driven::kFailed;
    }
    if ((this->*ready)()) return Driven::kReady;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return Driven::kDeadline;
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    if (const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
        polled != CURLM_OK) {
      now_.multi_failure = curl_multi_strerror(polled);
      return Driven::kFailed;
    }
  }
}

bool Transfer::HeadAwaited() const {
  return phase_ != Phase::kAwaitingHead || now_.frames.connection_failed;
}

bool Transfer::BodyMoved() const {
  return now_.unread_at < now_.unread.size() || phase_ == Phase::kComplete ||
         phase_ == Phase::kPaused || now_.frames.connection_failed;
}

Result<void> Transfer::Resume() {
  if (const CURLcode resumed = curl_easy_pause(easy_->handle.get(), CURLPAUSE_CONT);
      resumed != CURLE_OK) {
    return Error{CauseOf(resumed), ErrorKind::kRead};
  }
  return {};
}

Result<void> Transfer::AwaitHead() {
  for (;;) {
    const Driven driven = DriveUntil(&Transfer::HeadAwaited);
    if (now_.head.complete()) return {};
    if (driven == Driven::kReady && now_.unwatched_http2) {
      pool_.http1_only = true;
      if (Result<void> sent = Send(/*new_connection=*/true); !sent) return sent;
      continue;
    }
    if (driven == Driven::kReady && MayRetryOnNewConnection()) {
      if (Result<void> sent = Send(/*new_connection=*/true); !sent) return sent;
      continue;
    }
    Error failure = driven == Driven::kDeadline
                        ? Error{TimeoutCause(kAwaitingHeadNote), ErrorKind::kTimeLimit}
                        : FailureOfHead();
    LetGo();
    return failure;
  }
}

bool Transfer::MayRetryOnNewConnection() const {
  // Never twice, and never once any of the answer came.
  if (now_.on_new_connection || now_.head.started() || now_.body_bytes > 0 ||
      Clock::now() >= deadline_) {
    return false;
  }
  // The client found the connection broken (by what an earlier response
  // left on it, when the request went on a pooled one) and gave it up.
  if (!now_.frames.connection_failed) {
    if (phase_ != Phase::kComplete) return false;
    // Ends that only a connection that was up can come to: the connection
    // closed, failed or broke the stream before any answer.
    switch (now_.curl_result) {
      case CURLE_OK:  // closed before any line of a head
      case CURLE_GOT_NOTHING:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_PARTIAL_FILE:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        break;
      default:
        return false;
    }
  }
  long connections = 0;  // made for this request: none when it went on a pooled one
  return curl_easy_getinfo(easy_->handle.get(), CURLINFO_NUM_CONNECTS, &connections) == CURLE_OK &&
         connections == 0;
}

Error Transfer::FailureOfHead() const {
  if (now_.curl_result == CURLE_OPERATION_TIMEDOUT) {
    return FailureOf(now_.curl_result, Stage::kHead);
  }
  if (!now_.multi_failure.empty()) return Error{now_.multi_failure};
  if (now_.frames.connection_failed) return Error{now_.frames.Problem(), ErrorKind::kConnection};
  if (!now_.head.problem().empty()) return Error{now_.head.problem(), ErrorKind::kBadResponse};
  return FailureOf(now_.curl_result, Stage::kHead);
}

Error Transfer::FailureOf(int code, Stage stage) const {
  const auto curl_code = static_cast<CURLcode>(code);
  if (stage == Stage::kSetup) {
    return Error{CauseOf(code), curl_code == CURLE_URL_MALFORMAT ? ErrorKind::kUnsendable
                                                                  : ErrorKind::kOther};
  }
  const ErrorKind read_or_bad = stage == Stage::kBody ? ErrorKind::kRead : ErrorKind::kBadResponse;
  // The time limit of the request, which is what is left of the call's.
  if (curl_code == CURLE_OPERATION_TIMEDOUT) {
    return Error{TimeoutCause(stage == Stage::kBody ? kReadingBodyNote : kAwaitingHeadNote),
                 ErrorKind::kTimeLimit};
  }
  // libcurl keeps a header (or trailer) line in a buffer of bounded size and
  // fails the request when a line outgrows it: as out of memory (7.88), as
  // too large (8.x).
  if (curl_code == CURLE_OUT_OF_MEMORY || code == kCurlTooLarge) {
    return Error{std::string(kHeaderLineTooLong), read_or_bad};
  }
  if (stage == Stage::kBody) return Error{CauseOf(code), ErrorKind::kRead};
  // libcurl can end a request without complaint when the connection closes
  // after a status line or inside a field: the head is cut short all the same.
  if (curl_code == CURLE_OK) return Error{std::string(kHeadCutShort), ErrorKind::kConnection};
  // libcurl 8 refuses some heads itself before handing any line over (a
  // status line it cannot read: "Unsupported HTTP/1 subversion"): once the
  // request went out, that is the answer's fault, not the address's.
  long sent = 0;
  if ((curl_code == CURLE_UNSUPPORTED_PROTOCOL || curl_code == CURLE_WEIRD_SERVER_REPLY) &&
      curl_easy_getinfo(easy_->handle.get(), CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK &&
      sent > 0) {
    return Error{CauseOf(code), ErrorKind::kBadResponse};
  }
  return Error{CauseOf(code), KindOf(curl_code)};
}

void Transfer::DropBodyAndLetGo() {
  // Takes what has arrived, never waits. A failure of libcurl's here changes
  // nothing: the request is let go either way, and the next one reports it.
  if (phase_ == Phase::kDroppingBody) (void)Perform();
  LetGo();
}

}  // namespace imgcollect::web

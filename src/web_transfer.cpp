// Transfer on libcurl's multi interface. The client's multi handle holds the
// connection pool; each request of a call is one easy handle on it. Redirects
// are followed by the caller, not by libcurl.
#include "web_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/text.h"
#include "platform/socket.h"

#if IMGC_TLS_OPENSSL
#include <openssl/ssl.h>
#endif

namespace imgcollect::web {

static_assert(CURL_ERROR_SIZE <= 256, "the error buffer holds libcurl's longest text");

namespace {

// What of a redirect response's body has arrived with its head is dropped, up
// to this size, so that its connection can serve the next request; a larger
// one closes the connection.
constexpr std::size_t kRedirectBodyDropLimit = 2 * 1024;

// libcurl's receive buffer, and how much of the body may wait unread before
// the transfer pauses until the caller reads: large enough that a body on a
// fast link comes in large pieces, small enough that memory stays flat.
constexpr long kReceiveBufferSize = 128 * 1024;
constexpr std::size_t kUnreadBodyLimit = 256 * 1024;

// CURLE_TOO_LARGE (libcurl 8.6 and later; not in 7.88's header).
constexpr int kCurlTooLarge = 100;
// CURLMOPT_QUICK_EXIT (libcurl 8.21 and later): a long option, number 21.
constexpr auto kCurlMultiQuickExit = static_cast<CURLMoption>(CURLOPTTYPE_LONG + 21);

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// The kind of failure of a request that libcurl ended with `code`.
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

}  // namespace

// The handles themselves. libcurl's global state is taken with the first and
// let go with the last (curl_global_init counts).
struct CurlClient::Handles {
  Handles() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi.reset(curl_multi_init());
    // From libcurl 8.21 on, name lookups run on threads of the multi handle,
    // and its cleanup waits for those still running unless told to leave
    // them, as CURLOPT_QUICK_EXIT does for each request (see Send).
    // Earlier releases know no such option and refuse it, which changes
    // nothing.
    if (multi) (void)curl_multi_setopt(multi.get(), kCurlMultiQuickExit, 1L);
    share.reset(curl_share_init());
    if (share) {
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~Handles() {
    spare.reset();
    multi.reset();  // closes every connection (OnCloseSocket is told of each)
    share.reset();
    curl_global_cleanup();
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;

  // An easy handle with libcurl's defaults: the one kept from an earlier
  // request, or a new one (null when none can be made). Keeping one saves
  // setting up a handle anew for every request (libcurl takes and frees its
  // receive buffer with each request either way).
  std::unique_ptr<CURL, EasyCleanup> TakeEasy() {
    if (spare) return std::move(spare);
    return std::unique_ptr<CURL, EasyCleanup>(curl_easy_init());
  }
  // Takes back a handle that is no longer in the multi handle. Only a handle
  // whose request libcurl finished normally is kept for the next request:
  // libcurl 7.88 frees a request's receive buffer only then, and refuses
  // CURLOPT_BUFFERSIZE on a handle that still holds one (a request that
  // ends before any connection exists, such as a name that does not resolve,
  // leaves it behind, and curl_easy_reset does not free it). Any other
  // handle is cleaned up.
  void GiveBack(std::unique_ptr<CURL, EasyCleanup> easy, bool finished_normally) {
    if (spare || !finished_normally) return;
    curl_easy_reset(easy.get());  // drops every option, the callbacks' pointers included
    spare = std::move(easy);
  }

  // The connections that carried an HTTP/1 response to its end and went
  // back to the pool, by their sockets. Nothing may arrive on such a
  // connection before it carries the next request: bytes there are left over
  // from a response that said it was complete, or the server closing it, and
  // are never to be read as the next response (RFC 9112 6.3). libcurl 7.88
  // takes a pooled connection that holds input for alive and reuses it; so
  // before each request every such connection that holds input is shut down
  // here, and libcurl finds it ended and opens a new one. HTTP/2 connections
  // are not watched: frames may come on them at any time, and libcurl reads
  // those itself.
  std::vector<curl_socket_t> idle_http1;
  int attached = 0;  // transfers in the multi handle

  // Set once an answer came on an HTTP/2 stream that the frames watch did
  // not see (libcurl reached nghttp2 some other way, or put its own callback
  // over the watch's): such a body cannot be verified, so every request
  // after it asks for HTTP/1.1 only.
  bool http1_only = false;

  // The TLS connection whose body ends when it closes, and whether its peer
  // sent close_notify (told by OpenSSL's info callback, which every TLS
  // context of this client's connections carries).
  const void* closing_tls = nullptr;
  bool close_notify = false;

  // Watches the connection of a request that libcurl finished normally, once
  // it is back in the pool (libcurl names its socket only then).
  void Watch(CURL* easy) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    long version = CURL_HTTP_VERSION_NONE;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD ||
        curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
        version >= CURL_HTTP_VERSION_2_0) {
      return;
    }
    if (std::find(idle_http1.begin(), idle_http1.end(), socket) == idle_http1.end()) {
      idle_http1.push_back(socket);
    }
  }
  // Shuts down every watched connection that holds input; only while no
  // transfer is in the multi handle, when every watched one is idle.
  void ShutDownThoseWithInput() {
    if (attached > 0) return;
    std::erase_if(idle_http1, [](curl_socket_t socket) {
      if (!platform::SocketHasInput(socket)) return false;
      platform::ShutDownSocket(socket);
      return true;
    });
  }
#if IMGC_TLS_OPENSSL
  // libcurl hands over the TLS context of each new connection
  // (CURLOPT_SSL_CTX_FUNCTION): it is told of the alerts the peer sends, and
  // names this client, which outlives every connection in its pool.
  static CURLcode OnTlsContext(CURL*, void* context, void* self) {
    auto* tls_context = static_cast<SSL_CTX*>(context);
    if (SSL_CTX_set_ex_data(tls_context, TlsContextIndex(), self) != 1) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_info_callback(tls_context, &OnTlsInfo);
    return CURLE_OK;
  }
  static void OnTlsInfo(const SSL* tls, int where, int alert) {
    if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0 ||
        (alert & 0xff) != SSL_AD_CLOSE_NOTIFY) {
      return;
    }
    auto* self =
        static_cast<Handles*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(tls), TlsContextIndex()));
    if (self != nullptr && self->closing_tls == tls) self->close_notify = true;
  }
  // Where a TLS context keeps its client (OpenSSL's slot of ours, taken once).
  static int TlsContextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }
#endif

  // libcurl closes a socket of a connection (CURLOPT_CLOSESOCKETFUNCTION).
  static int OnCloseSocket(void* self, curl_socket_t socket) {
    std::erase(static_cast<Handles*>(self)->idle_http1, socket);
    return platform::CloseSocket(socket) ? 0 : 1;
  }

  std::unique_ptr<CURLM, MultiCleanup> multi;
  std::unique_ptr<CURLSH, ShareCleanup> share;
  std::unique_ptr<CURL, EasyCleanup> spare;
};

CurlClient::CurlClient() : handles_(std::make_unique<Handles>()) {}
CurlClient::~CurlClient() = default;

namespace {

std::string FormatDuration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// What surrounds libcurl's detail text.
std::string_view TrimSpace(std::string_view text) {
  return TrimEnd(TrimStart(text, " \t"), kWhitespace);
}

}  // namespace

bool IsRedirect(const ResponseHead& head) {
  const int s = head.status;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && head.location.has_value();
}

// The easy handle of the current request and the header list it points to;
// the handle goes back to the client when the request is let go.
struct Transfer::Easy {
  struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  std::unique_ptr<curl_slist, SlistCleanup> headers;
  std::unique_ptr<CURL, EasyCleanup> handle;  // declared last: let go before the list is freed
  bool attached = false;
};

Transfer::Transfer(CurlClient& client, Clock::time_point deadline,
                   std::chrono::milliseconds time_limit)
    : client_(client), deadline_(deadline), time_limit_(time_limit) {}

Transfer::~Transfer() { Detach(); }

void Transfer::GoPhase(Phase next) {
  switch (next) {
    case Phase::kAwaitingHead:  // a new request: nothing of the last one stays
      Detach();
      now_ = Exchange{};
      error_buffer_.fill('\0');
      break;
    case Phase::kIdle:
    case Phase::kEnded:
    case Phase::kFailed:
    case Phase::kReleased:
      Detach();
      break;
    case Phase::kDroppingBody:
    case Phase::kBody:
    case Phase::kPaused:
    case Phase::kComplete:
      break;
  }
  phase_ = next;
}

void Transfer::Detach() {
  if (!easy_) return;
  CurlClient::Handles& client = *client_.handles_;
  if (easy_->attached) {
    curl_multi_remove_handle(client.multi.get(), easy_->handle.get());
    --client.attached;
  }
  const bool finished_normally = phase_ == Phase::kComplete && now_.result == CURLE_OK;
  client.GiveBack(std::move(easy_->handle), finished_normally);
  client.closing_tls = nullptr;
  easy_.reset();
}

Result<void> Transfer::Start(Request request) {
  request_ = std::move(request);
  retried_ = false;
  return Send(/*fresh_connection=*/false);
}

Result<void> Transfer::Send(bool fresh_connection) {
  const Request& request = request_;
  GoPhase(Phase::kAwaitingHead);
  CurlClient::Handles& client = *client_.handles_;
  easy_ = std::make_unique<Easy>();
  easy_->handle = client.TakeEasy();
  if (!easy_->handle || !client.multi) {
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
  set(CURLOPT_HTTP_VERSION, request.https && !client.http1_only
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
    set(CURLOPT_SSL_CTX_FUNCTION, &CurlClient::Handles::OnTlsContext);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&client));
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
  set(CURLOPT_CLOSESOCKETFUNCTION, &CurlClient::Handles::OnCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&client));
  if (client.share) set(CURLOPT_SHARE, client.share.get());
  if (fresh_connection) set(CURLOPT_FRESH_CONNECT, 1L);
  if (code != CURLE_OK) {
    Error refused{CauseOf(code), code == CURLE_URL_MALFORMAT ? ErrorKind::kUnsendable
                                                             : ErrorKind::kOther};
    LetGo();
    return refused;
  }
  client.ShutDownThoseWithInput();  // before libcurl picks a connection from the pool
  if (CURLMcode added = curl_multi_add_handle(client.multi.get(), easy); added != CURLM_OK) {
    LetGo();
    return Error{curl_multi_strerror(added)};
  }
  easy_->attached = true;
  ++client.attached;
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
  now.head_any = true;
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
  transfer.now_.head_complete = true;
  if (!transfer.head().reusable) transfer.ForbidReuse();
  if (transfer.head().ends_with_close) transfer.WatchClosure();
  transfer.GoPhase(IsRedirect(transfer.head()) ? Phase::kDroppingBody : Phase::kBody);
  return length;
}

bool Transfer::UnwatchedHttp2() const {
  if (!request_.https || client_.handles_->http1_only) return false;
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
  CurlClient::Handles& client = *client_.handles_;
  client.closing_tls = request_.https ? Tls() : nullptr;
  client.close_notify = false;
}

bool Transfer::ClosedWithNotify() const {
  const CurlClient::Handles& client = *client_.handles_;
  // Without a TLS connection of OpenSSL's to watch (plain http; Windows'
  // Schannel) nothing tells a close from a cut: the close ends the body.
  return client.closing_tls == nullptr || client.close_notify;
}

void Transfer::ForbidReuse() {
  // libcurl reads the setting when the request is done, and closes the
  // connection then instead of putting it back in the pool.
  (void)curl_easy_setopt(easy_->handle.get(), CURLOPT_FORBID_REUSE, 1L);
}

bool Transfer::TakeBody(std::string_view bytes) {
  if (now_.http2 && !now_.frames.Deliver(bytes)) {
    now_.broken = "HTTP/2 body out of step with its DATA frames";
    return false;
  }
  now_.body_bytes += bytes.size();
  const std::optional<std::uint64_t>& declared = head().content_length;
  if (!now_.http2 && declared && now_.body_bytes == *declared && TlsHoldsMore()) ForbidReuse();
  return true;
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

std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  Exchange& now = transfer.now_;
  const std::size_t length = size * count;
  switch (transfer.phase_) {
    case Phase::kDroppingBody:
      now.dropped += length;
      if (now.dropped > kRedirectBodyDropLimit) return 0;
      return transfer.TakeBody(std::string_view(data, length)) ? length : 0;
    case Phase::kBody: {
      const std::size_t unread = now.unread.size() - now.unread_at;
      if (unread > 0 && unread + length > kUnreadBodyLimit) {
        transfer.GoPhase(Phase::kPaused);
        return CURL_WRITEFUNC_PAUSE;
      }
      if (!transfer.TakeBody(std::string_view(data, length))) return 0;
      now.unread.erase(0, now.unread_at);
      now.unread_at = 0;
      now.unread.append(data, length);
      return length;
    }
    default:
      return length;
  }
}

int Transfer::Perform() {
  CURLM* multi = client_.handles_->multi.get();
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
    transfer.now_.result = message->data.result;
    if (message->data.result == CURLE_OK) client_.handles_->Watch(message->easy_handle);
    transfer.GoPhase(Phase::kComplete);
  }
  return CURLM_OK;
}

template <class Ready>
Transfer::Driven Transfer::DriveUntil(Ready ready) {
  CURLM* multi = client_.handles_->multi.get();
  for (;;) {
    if (const auto performed = static_cast<CURLMcode>(Perform()); performed != CURLM_OK) {
      now_.multi_failure = curl_multi_strerror(performed);
      return Driven::kFailed;
    }
    if (ready()) return Driven::kReady;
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

Result<void> Transfer::AwaitHead() {
  for (;;) {
    const Driven driven = DriveUntil(
        [this] { return phase_ != Phase::kAwaitingHead || now_.frames.connection_failed; });
    if (now_.head_complete) return {};
    if (driven == Driven::kReady && now_.unwatched_http2) {
      client_.handles_->http1_only = true;
      if (Result<void> sent = Send(/*fresh_connection=*/true); !sent) return sent;
      continue;
    }
    if (driven == Driven::kReady && !retried_ && MayRetryOnNewConnection()) {
      retried_ = true;
      if (Result<void> sent = Send(/*fresh_connection=*/true); !sent) return sent;
      continue;
    }
    Error failure = driven == Driven::kDeadline || now_.result == CURLE_OPERATION_TIMEDOUT
                        ? Error{TimeoutCause(kAwaitingHeadNote), ErrorKind::kTimeLimit}
                        : FailureOfHead();
    LetGo();
    return failure;
  }
}

bool Transfer::MayRetryOnNewConnection() const {
  if (now_.head_any || now_.body_bytes > 0 || Clock::now() >= deadline_) return false;
  // The client found the connection broken (by what an earlier response
  // left on it, when the request went on a pooled one) and gave it up.
  if (!now_.frames.connection_failed) {
    if (phase_ != Phase::kComplete) return false;
    // Ends that only a connection that was up can come to: the connection
    // closed, failed or broke the stream before any answer.
    switch (now_.result) {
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
  if (!now_.multi_failure.empty()) return Error{now_.multi_failure};
  if (now_.frames.connection_failed) return Error{now_.frames.Problem(), ErrorKind::kConnection};
  if (!now_.head.problem().empty()) return Error{now_.head.problem(), ErrorKind::kBadResponse};
  // libcurl keeps a header line in a buffer of bounded size and fails the
  // request when a line outgrows it: as out of memory (7.88), as too large
  // (8.x).
  if (now_.result == CURLE_OUT_OF_MEMORY || now_.result == kCurlTooLarge) {
    return Error{std::string(kHeaderLineTooLong), ErrorKind::kBadResponse};
  }
  // libcurl can end a request without complaint when the connection closes
  // after a status line or inside a field: the head is cut short all the same.
  if (now_.result == CURLE_OK) return Error{std::string(kHeadCutShort), ErrorKind::kConnection};
  const auto code = static_cast<CURLcode>(now_.result);
  // libcurl 8 refuses some heads itself before handing any line over (a
  // status line it cannot read: "Unsupported HTTP/1 subversion"): once the
  // request went out, that is the answer's fault, not the address's.
  long sent = 0;
  if ((code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_WEIRD_SERVER_REPLY) &&
      curl_easy_getinfo(easy_->handle.get(), CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK &&
      sent > 0) {
    return Error{CauseOf(code), ErrorKind::kBadResponse};
  }
  return Error{CauseOf(code), KindOf(code)};
}

void Transfer::DropBodyAndLetGo() {
  // Takes what has arrived, never waits. A failure of libcurl's here changes
  // nothing: the request is let go either way, and the next one reports it.
  if (phase_ == Phase::kDroppingBody) (void)Perform();
  LetGo();
}

Result<std::size_t> Transfer::Fail(Error error) {
  failure_ = std::move(error);
  GoPhase(Phase::kFailed);
  return failure_;
}

Result<std::size_t> Transfer::TakeUnread(char* buffer, std::size_t size) {
  std::string& unread = now_.unread;
  std::size_t& at = now_.unread_at;
  if (decoder_) {
    // Once more when the input is used up: the decoder may still hold output.
    do {
      std::string_view input(unread.data() + at, unread.size() - at);
      Result<std::size_t> decoded = decoder_->Decode(input, buffer, size);
      at = unread.size() - input.size();
      if (!decoded) return Fail(Error{decoded.error().description, ErrorKind::kRead});
      if (decoded.value() > 0) return decoded;
    } while (at < unread.size());
    return std::size_t{0};
  }
  const std::size_t n = std::min(size, unread.size() - at);
  std::copy_n(unread.data() + at, n, buffer);
  at += n;
  return n;
}

Error Transfer::ReadTimedOut() const {
  return Error{TimeoutCause(kReadingBodyNote), ErrorKind::kTimeLimit};
}

Result<void> Transfer::BodyEnd() {
  if (!now_.broken.empty()) return Error{now_.broken, ErrorKind::kRead};
  if (now_.http2) {
    StreamFrames& frames = now_.frames;
    if (frames.ended) {
      // Whole, whatever libcurl said after the end.
      now_.unread.append(frames.undelivered);
      frames.undelivered.clear();
      return {};
    }
    if (frames.connection_failed) return Error{frames.Problem(), ErrorKind::kRead};
    if (now_.result == CURLE_OPERATION_TIMEDOUT) return ReadTimedOut();
    if (now_.result != CURLE_OK) return Error{CauseOf(now_.result), ErrorKind::kRead};
    // libcurl ends the transfer without error once the declared length has
    // come, before the END_STREAM of trailers that may follow (nghttp2 holds
    // the DATA to that length), and never short of it: it fails a body that
    // ends before its Content-Length itself, as a partial file ("end of
    // response with N bytes missing", "transfer closed with N bytes
    // remaining to read"), however the stream ends.
    if (head().content_length) return {};
    return Error{frames.Problem(), ErrorKind::kRead};
  }
  if (now_.result == CURLE_OPERATION_TIMEDOUT) return ReadTimedOut();
  if (now_.result == CURLE_OUT_OF_MEMORY || now_.result == kCurlTooLarge) {  // a trailer line
    return Error{std::string(kHeaderLineTooLong), ErrorKind::kRead};
  }
  if (now_.result != CURLE_OK) return Error{CauseOf(now_.result), ErrorKind::kRead};
  // A body that ends with its connection is whole only if the TLS peer said
  // so before closing (RFC 9112 9.8); libcurl 7.88 takes a bare close too.
  if (head().ends_with_close && !ClosedWithNotify()) {
    return Error{std::string(kClosedWithoutNotify), ErrorKind::kRead};
  }
  return {};
}

Result<std::size_t> Transfer::Read(char* buffer, std::size_t size) {
  switch (phase_) {
    case Phase::kFailed:
      return failure_;
    case Phase::kReleased:
    case Phase::kIdle:
      return Error{"read on a released response body", ErrorKind::kRead};
    case Phase::kEnded:
      return std::size_t{0};
    default:
      break;
  }
  if (size == 0) return std::size_t{0};
  if (Clock::now() >= deadline_) return Fail(ReadTimedOut());
  for (;;) {
    Result<std::size_t> taken = TakeUnread(buffer, size);
    if (!taken || taken.value() > 0) return taken;
    // The client gave up the connection: the stream will not end.
    if (now_.http2 && now_.frames.connection_failed) {
      return Fail(Error{now_.frames.Problem(), ErrorKind::kRead});
    }
    if (phase_ == Phase::kComplete) {
      if (Result<void> whole = BodyEnd(); !whole) return Fail(whole.error());
      if (now_.unread_at < now_.unread.size()) continue;  // the DATA libcurl left out
      if (decoder_) {
        if (Result<void> finished = decoder_->Finish(); !finished) {
          return Fail(Error{finished.error().description, ErrorKind::kRead});
        }
      }
      GoPhase(Phase::kEnded);
      return std::size_t{0};
    }
    if (phase_ == Phase::kPaused) {
      GoPhase(Phase::kBody);  // before resuming: libcurl may hand data over at once
      if (CURLcode resumed = curl_easy_pause(easy_->handle.get(), CURLPAUSE_CONT);
          resumed != CURLE_OK) {
        return Fail(Error{CauseOf(resumed), ErrorKind::kRead});
      }
      continue;
    }
    const Driven driven = DriveUntil([this] {
      return now_.unread_at < now_.unread.size() || phase_ == Phase::kComplete ||
             phase_ == Phase::kPaused || now_.frames.connection_failed;
    });
    if (driven == Driven::kFailed) return Fail(Error{now_.multi_failure, ErrorKind::kRead});
    if (driven == Driven::kDeadline) return Fail(ReadTimedOut());
  }
}

}  // namespace imgcollect::web

// WebGet on libcurl's multi interface. One multi handle serves the whole
// process and holds the connection pool. Each request of a call is one easy
// handle; redirects are followed here, not by libcurl. The body is pulled:
// the write callback keeps one piece and pauses the transfer until the
// caller has read it.
#include "web.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "common/base64.h"
#include "report.h"
#include "web_get.h"
#include "web_gzip.h"
#include "web_idna.h"
#include "web_quote.h"
#include "web_url.h"

namespace imgcollect {

using Clock = std::chrono::steady_clock;

namespace {

// What of a redirect response's body has arrived with its head is dropped, up
// to this size, so that its connection can serve the next request; a larger
// one closes the connection.
constexpr std::size_t kRedirectBodyDrainLimit = 2 * 1024;

// libcurl's receive buffer, and how much of the body may wait unread before
// the transfer pauses until the caller reads: large enough that a body on a
// fast link comes in large pieces, small enough that memory stays flat.
constexpr long kReceiveBufferSize = 128 * 1024;
constexpr std::size_t kUnreadBodyLimit = 256 * 1024;

constexpr std::string_view kAwaitingHeadersNote =
    "(time limit exceeded while awaiting the response headers)";
constexpr std::string_view kReadingBodyNote = "(time limit reached while reading the body)";

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// The process-wide part of the client: libcurl's global state, the multi
// handle with the connection pool, and a share of TLS sessions and name
// lookups between the easy handles.
class Client {
 public:
  static Client& Instance() {
    static Client client;
    return client;
  }
  CURLM* multi() const { return multi_.get(); }
  CURLSH* share() const { return share_.get(); }

 private:
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_.reset(curl_multi_init());
    share_.reset(curl_share_init());
    if (share_) {
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
  }
  ~Client() {
    multi_.reset();
    share_.reset();
    curl_global_cleanup();
  }
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::unique_ptr<CURLSH, ShareCleanup> share_;
};

const web::ProxyEnvironment& ProcessProxies() {
  static const web::ProxyEnvironment environment = web::ReadProxyEnvironment();
  return environment;
}

// Now plus `limit`, saturated at the clock's end for a limit beyond it.
Clock::time_point DeadlineAfter(std::chrono::milliseconds limit) {
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return limit >= room ? Clock::time_point::max() : now + limit;
}

std::string FormatDuration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The host name as name resolution takes it: international names in their
// ASCII form (libcurl's own conversion depends on the process's locale).
std::string ConnectName(const web::URL& url) {
  std::string name = web::HostName(url);
  if (std::optional<std::string> ascii = web::HostToASCII(name)) return *ascii;
  return name;
}

// The address libcurl is given: the host as it connects (escapes decoded), the
// path encoded where needed and the query as written, without user
// information (the Authorization header carries it) and without fragment.
std::string CurlAddress(const web::URL& url) {
  std::string address = url.scheme + "://";
  if (!url.host.empty() && url.host.front() == '[') {
    address += url.host.substr(0, url.host.rfind(']') + 1);
  } else {
    address += ConnectName(url);
  }
  if (const std::string_view port = web::Port(url); !port.empty()) {
    address += ":" + std::string(port);
  }
  address += web::RequestPath(url);
  if (url.has_query) address += "?" + web::RequestQuery(url);
  return address;
}

}  // namespace

// One call in flight: the current request's easy handle, what its response
// said so far, and the body waiting to be read.
class Transfer {
 public:
  Transfer(Clock::time_point deadline, std::chrono::milliseconds time_limit, std::string hide)
      : deadline_(deadline), time_limit_(time_limit), hide_(std::move(hide)) {}
  ~Transfer() { Detach(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Starts one request; gives libcurl's complaint when it refuses the setup.
  std::optional<std::string> Start(const web::URL& url, const std::vector<std::string>& headers,
                                   const std::string& proxy);

  enum class HeadersOutcome { kIn, kFailed, kTimedOut };
  HeadersOutcome AwaitHeaders();

  // Drops what of a redirect response's body has already arrived (bounded),
  // without waiting for more, then lets the request go: a connection whose
  // body came whole returns to the pool, any other closes.
  void DropAndDetach();

  // Lets the current request go: a body not read to its end closes its
  // connection; one read to its end returns it to the pool.
  void Detach();

  int status() const { return status_; }
  CURLcode result() const { return result_; }
  const std::optional<std::string>& location() const { return location_; }
  bool gzip() const { return gzip_; }
  void DecodeGzip() { decoder_.emplace(); }
  // libcurl's text for a failure, with the detail of its error buffer.
  std::string CauseOf(CURLcode code) const;
  std::string TimeoutCause(std::string_view note) const {
    return "timeout after " + FormatDuration(time_limit_) + " " + std::string(note);
  }

  Result<std::size_t> Read(char* buffer, std::size_t size);
  void Release() {
    Detach();
    released_ = true;
  }

 private:
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  // Reads the field gathered so far (its folded lines joined) and clears it.
  void TakeField();
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  static void Perform();
  // Drives the pool until `ready` holds or the deadline passes (false).
  template <class Ready>
  bool DriveUntil(Ready ready);
  Result<std::size_t> Fail(std::string cause) {
    Detach();
    failure_ = MaskAPIKey(cause, hide_);
    return Error{*failure_};
  }
  Result<std::size_t> TakePending(char* buffer, std::size_t size);

  const Clock::time_point deadline_;
  const std::chrono::milliseconds time_limit_;
  const std::string hide_;

  EasyHandle easy_;
  HeaderList headers_;
  bool attached_ = false;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};

  // The response of the current request.
  int status_ = 0;
  std::optional<std::string> location_;
  bool gzip_ = false;
  std::string field_;  // the field line being read, until the next line shows it whole
  bool headers_in_ = false;
  bool draining_ = false;  // a redirect's body: dropped
  std::size_t drained_ = 0;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;

  // The body, one piece at a time.
  std::string pending_;
  std::size_t pending_at_ = 0;
  bool paused_ = false;
  std::optional<web::GzipDecoder> decoder_;
  bool ended_ = false;
  bool released_ = false;
  std::optional<std::string> failure_;
};

std::optional<std::string> Transfer::Start(const web::URL& url,
                                           const std::vector<std::string>& headers,
                                           const std::string& proxy) {
  Detach();
  status_ = 0;
  location_.reset();
  field_.clear();
  gzip_ = headers_in_ = draining_ = done_ = paused_ = false;
  drained_ = 0;
  result_ = CURLE_OK;
  error_buffer_.fill('\0');
  pending_.clear();
  pending_at_ = 0;

  Client& client = Client::Instance();
  easy_.reset(curl_easy_init());
  if (!easy_ || client.multi() == nullptr) return std::string("could not create a transfer");
  for (const std::string& header : headers) {
    curl_slist* list = curl_slist_append(headers_.get(), header.c_str());
    if (list == nullptr) return std::string("out of memory");
    headers_.release();
    headers_.reset(list);
  }

  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  const long timeout_ms =
      static_cast<long>(std::clamp<std::int64_t>(remaining.count(), 1, LONG_MAX));
  const std::string address = CurlAddress(url);
  const bool https = url.scheme == "https";

  CURL* easy = easy_.get();
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer_.data());
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_URL, address.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPHEADER, headers_.get());
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTP_VERSION,
      https ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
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
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  if (client.share() != nullptr) set(CURLOPT_SHARE, client.share());
  if (code != CURLE_OK) return CauseOf(code);
  if (CURLMcode added = curl_multi_add_handle(client.multi(), easy); added != CURLM_OK) {
    return std::string(curl_multi_strerror(added));
  }
  attached_ = true;
  return std::nullopt;
}

std::string Transfer::CauseOf(CURLcode code) const {
  std::string cause = curl_easy_strerror(code);
  const std::string_view detail(error_buffer_.data());
  if (!detail.empty() && detail != cause) cause += ": " + std::string(TrimSpace(detail));
  return cause;
}

void Transfer::Detach() {
  if (attached_) {
    curl_multi_remove_handle(Client::Instance().multi(), easy_.get());
    attached_ = false;
  }
  easy_.reset();
  headers_.reset();
}

std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  if (transfer.headers_in_) return length;  // trailers
  const std::string_view raw(data, length);
  if (raw == "\r\n" || raw == "\n") {
    // Only an empty line ends a head.
    transfer.TakeField();
    if (transfer.status_ >= 200 || transfer.status_ == 0) {
      transfer.headers_in_ = true;
      transfer.draining_ = IsRedirectStatus(transfer.status_) && transfer.location_.has_value();
    }
    return length;
  }
  if (raw.front() == ' ' || raw.front() == '\t') {
    // A folded line goes on with the field before it, joined by one space.
    if (!transfer.field_.empty()) transfer.field_ += " " + std::string(TrimSpace(raw));
    return length;
  }
  transfer.TakeField();
  const std::string_view line = TrimSpace(raw);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response head (after an interim 1xx one, for instance).
    transfer.status_ = 0;
    transfer.location_.reset();
    transfer.gzip_ = false;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      int status = 0;
      for (const char c : line.substr(space + 1, 3)) {
        if (c < '0' || c > '9') return length;
        status = status * 10 + (c - '0');
      }
      transfer.status_ = status;
    }
  } else {
    transfer.field_ = std::string(line);
  }
  return length;
}

void Transfer::TakeField() {
  const std::string_view line = field_;
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "Location") && !location_ && !value.empty()) {
      location_ = std::string(value);
    } else if (EqualsIgnoringCase(name, "Content-Encoding") && !gzip_) {
      gzip_ = EqualsIgnoringCase(value, "gzip");
    }
  }
  field_.clear();
}

std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  const std::size_t length = size * count;
  if (transfer.draining_) {
    transfer.drained_ += length;
    return transfer.drained_ > kRedirectBodyDrainLimit ? 0 : length;
  }
  const std::size_t unread = transfer.pending_.size() - transfer.pending_at_;
  if (unread > 0 && unread + length > kUnreadBodyLimit) {
    transfer.paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.pending_.erase(0, transfer.pending_at_);
  transfer.pending_at_ = 0;
  transfer.pending_.append(data, length);
  return length;
}

void Transfer::Perform() {
  CURLM* multi = Client::Instance().multi();
  int running = 0;
  curl_multi_perform(multi, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    if (owner == nullptr) continue;
    auto& transfer = *static_cast<Transfer*>(owner);
    transfer.done_ = true;
    transfer.result_ = message->data.result;
  }
}

template <class Ready>
bool Transfer::DriveUntil(Ready ready) {
  CURLM* multi = Client::Instance().multi();
  for (;;) {
    Perform();
    if (ready()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return false;
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
  }
}

Transfer::HeadersOutcome Transfer::AwaitHeaders() {
  const bool ready = DriveUntil([this] { return headers_in_ || done_; });
  if (!ready || (!headers_in_ && result_ == CURLE_OPERATION_TIMEDOUT)) {
    Detach();
    return HeadersOutcome::kTimedOut;
  }
  if (!headers_in_) {
    Detach();
    return HeadersOutcome::kFailed;
  }
  return HeadersOutcome::kIn;
}

void Transfer::DropAndDetach() {
  if (!done_) Perform();  // takes what has arrived, never waits
  Detach();
}

Result<std::size_t> Transfer::TakePending(char* buffer, std::size_t size) {
  if (decoder_) {
    // Once more when the input is used up: the decoder may still hold output.
    do {
      std::string_view input(pending_.data() + pending_at_, pending_.size() - pending_at_);
      Result<std::size_t> decoded = decoder_->Decode(input, buffer, size);
      pending_at_ = pending_.size() - input.size();
      if (!decoded) return Fail(decoded.error().description);
      if (decoded.value() > 0) return decoded;
    } while (pending_at_ < pending_.size());
    return std::size_t{0};
  }
  const std::size_t n = std::min(size, pending_.size() - pending_at_);
  std::copy_n(pending_.data() + pending_at_, n, buffer);
  pending_at_ += n;
  return n;
}

Result<std::size_t> Transfer::Read(char* buffer, std::size_t size) {
  if (failure_) return Error{*failure_};
  if (released_) return Error{"read on a released response body"};
  if (ended_ || size == 0) return std::size_t{0};
  if (Clock::now() >= deadline_) return Fail(TimeoutCause(kReadingBodyNote));
  for (;;) {
    Result<std::size_t> taken = TakePending(buffer, size);
    if (!taken || taken.value() > 0) return taken;
    if (done_) {
      if (result_ == CURLE_OPERATION_TIMEDOUT) return Fail(TimeoutCause(kReadingBodyNote));
      if (result_ != CURLE_OK) return Fail(CauseOf(result_));
      if (decoder_) {
        if (Result<void> finished = decoder_->Finish(); !finished) {
          return Fail(finished.error().description);
        }
      }
      Detach();
      ended_ = true;
      return std::size_t{0};
    }
    if (paused_) {
      paused_ = false;
      if (CURLcode resumed = curl_easy_pause(easy_.get(), CURLPAUSE_CONT); resumed != CURLE_OK) {
        return Fail(CauseOf(resumed));
      }
      continue;
    }
    if (!DriveUntil([this] { return pending_at_ < pending_.size() || done_ || paused_; })) {
      return Fail(TimeoutCause(kReadingBodyNote));
    }
  }
}

// --- Response ---

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_ ? transfer_->status() : 0; }

Result<std::size_t> Response::Read(char* buffer, std::size_t size) {
  if (!transfer_) return Error{"read on a released response body"};
  return transfer_->Read(buffer, size);
}

void Response::Release() {
  if (transfer_) transfer_->Release();
}

// --- WebGet ---

namespace web {
namespace {

std::string Frame(std::string_view operation, std::string_view address, std::string_view cause,
                  std::string_view hide) {
  std::string text = std::string(operation) + " " + Quote(MaskAPIKey(address, hide)) + ": ";
  text += cause;
  return MaskAPIKey(text, hide);
}

TransferFailure FailAt(const URL& url, std::string_view cause, std::string_view hide) {
  WriteOptions options;
  options.mask_password = true;
  return TransferFailure{Frame("Get", WriteURL(url, options), cause, hide)};
}

std::vector<std::string> RequestHeaders(const URL& url, const std::optional<std::string>& referer) {
  std::vector<std::string> headers;
  headers.push_back("User-Agent: " + std::string(kUserAgent));
  if (url.has_user) {
    headers.push_back("Authorization: Basic " +
                      EncodeBase64(PercentDecode(url.user) + ":" + PercentDecode(url.password)));
  }
  if (referer) headers.push_back("Referer: " + *referer);
  headers.push_back("Accept-Encoding: gzip");
  headers.push_back("Accept:");            // no Accept header
  headers.push_back("Proxy-Connection:");  // none either towards a proxy
  return headers;
}

}  // namespace

// The Referer of a redirect: the previous address without user information
// and fragment; none from https to http, and none when the previous address
// holds the value to hide.
std::optional<std::string> RedirectReferer(const URL& previous, std::string_view previous_text,
                                           const URL& next, std::string_view hide) {
  if (previous.scheme == "https" && next.scheme == "http") return std::nullopt;
  WriteOptions options;
  options.with_user = false;
  options.with_fragment = false;
  std::string referer = WriteURL(previous, options);
  if (!hide.empty() && (previous_text.find(hide) != std::string_view::npos ||
                        referer.find(hide) != std::string::npos)) {
    return std::nullopt;
  }
  return referer;
}

WebOutcome Get(std::string_view address, std::chrono::milliseconds time_limit,
               std::string_view hide, const GetOptions& options) {
  const Clock::time_point deadline = DeadlineAfter(time_limit);
  ParsedURL parsed = ParseURL(address);
  // Descriptions show the address with the value to hide already replaced,
  // and only then cut at "#" or written back: a value that holds "#", or
  // characters that writing back would encode, never shows in part.
  const std::string display = MaskAPIKey(address, hide);
  if (auto* error = std::get_if<URLError>(&parsed)) {
    const bool fault_in_fragment = error->address.size() == address.size();
    error->address = fault_in_fragment ? display : display.substr(0, display.find('#'));
    return InvalidAddress{DescribeParseError(*error, hide)};
  }
  URL url = std::get<URL>(std::move(parsed));
  URL shown = url;  // the address descriptions name
  if (display != address) {
    ParsedURL displayed = ParseURL(display);
    if (auto* displayed_url = std::get_if<URL>(&displayed)) shown = std::move(*displayed_url);
  }
  std::string url_text(address);
  std::optional<std::string> referer;
  auto transfer = std::make_unique<Transfer>(deadline, time_limit, std::string(hide));

  for (int request = 1;; ++request) {
    if (url.scheme != "http" && url.scheme != "https") {
      return FailAt(shown, "unsupported protocol scheme " + Quote(url.scheme), hide);
    }
    if (url.host.empty()) return FailAt(shown, "http: no Host in request URL", hide);

    const ProxyEnvironment& proxies = options.proxies ? *options.proxies : ProcessProxies();
    const ProxyChoice proxy = ChooseProxy(proxies, url.scheme, HostName(url), Port(url));
    if (!proxy.error.empty()) return FailAt(shown, proxy.error, hide);

    if (Clock::now() >= deadline) {  // spent on earlier requests of the chain
      return FailAt(shown, transfer->TimeoutCause(kAwaitingHeadersNote), hide);
    }
    if (auto refused = transfer->Start(url, RequestHeaders(url, referer), proxy.proxy)) {
      return FailAt(shown, *refused, hide);
    }
    switch (transfer->AwaitHeaders()) {
      case Transfer::HeadersOutcome::kTimedOut:
        return FailAt(shown, transfer->TimeoutCause(kAwaitingHeadersNote), hide);
      case Transfer::HeadersOutcome::kFailed:
        return FailAt(shown, transfer->CauseOf(transfer->result()), hide);
      case Transfer::HeadersOutcome::kIn:
        break;
    }

    if (!IsRedirectStatus(transfer->status()) || !transfer->location()) {
      if (transfer->gzip()) transfer->DecodeGzip();
      return Response(std::move(transfer));
    }

    const std::string location = *transfer->location();
    ParsedURL parsed_location = ParseURL(location);
    if (const auto* error = std::get_if<URLError>(&parsed_location)) {
      transfer->Detach();
      return FailAt(shown,
                    "failed to parse Location header " +
                        Quote(MaskAPIKey(MaskPassword(location), hide)) + ": " +
                        DescribeParseError(*error, hide),
                    hide);
    }
    if (request == kMaxRequestsPerCall) {
      transfer->Detach();
      const std::string cause =
          "stopped after " + std::to_string(kMaxRequestsPerCall) + " redirects";
      return TransferFailure{Frame("Get", MaskPassword(location), cause, hide)};
    }
    URL next = ResolveReference(url, std::get<URL>(parsed_location));
    if (next.fragment.empty()) next.fragment = url.fragment;  // a Location without one keeps it
    referer = RedirectReferer(url, url_text, next, hide);
    transfer->DropAndDetach();
    url = std::move(next);
    url_text = WriteURL(url);
    shown = url;
  }
}

}  // namespace web

WebOutcome WebGet(std::string_view address, std::chrono::milliseconds time_limit,
                  std::string_view hide) {
  return web::Get(address, time_limit, hide, {});
}

}  // namespace imgcollect

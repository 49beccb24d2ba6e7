// WebGet: forms each request of a call, follows redirects, and turns every
// failure into its description. The libcurl side is in web_transfer.cpp.
#include "web.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/percent.h"
#include "web_failure.h"
#include "web_get.h"
#include "web_idna.h"
#include "web_transfer.h"
#include "web_url.h"

namespace imgcollect {

using web::Clock;

namespace {

// Now plus `limit`, saturated at the clock's end for a limit beyond it.
Clock::time_point DeadlineAfter(std::chrono::milliseconds limit) {
  const Clock::time_point now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  return limit >= room ? Clock::time_point::max() : now + limit;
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

// --- WebClient ---

WebClient::WebClient() : WebClient(web::ReadProxyEnvironment()) {}
WebClient::WebClient(web::ProxyEnvironment proxies)
    : proxies_(std::move(proxies)), curl_(std::make_unique<web::CurlClient>()) {}
WebClient::~WebClient() = default;

// --- Response ---

Response::Response(std::unique_ptr<web::Transfer> transfer, std::string hide)
    : transfer_(std::move(transfer)), hide_(std::move(hide)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const { return transfer_ ? transfer_->head().status : 0; }

Result<std::size_t> Response::Read(char* buffer, std::size_t size) {
  if (!transfer_) return Error{"read on a released response body", ErrorKind::kRead};
  Result<std::size_t> read = transfer_->Read(buffer, size);
  if (!read) {
    return Error{web::Describe(web::CauseOnly(read.error().description), hide_), read.error().kind};
  }
  return read;
}

void Response::Release() {
  if (transfer_) transfer_->Release();
}

// --- WebGet ---

namespace web {
namespace {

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

// The request libcurl is given for `url`, through `proxy` ("" for none).
Request RequestFor(const URL& url, const std::optional<std::string>& referer, std::string proxy) {
  return Request{CurlAddress(url), url.scheme == "https", RequestHeaders(url, referer),
                 std::move(proxy)};
}

// Why `url` cannot be sent at all; nothing when it can.
std::optional<Cause> Unsendable(const URL& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return Cause{Plain("unsupported protocol scheme "), Quoted(url.scheme)};
  }
  if (url.host.empty()) return Cause{Plain("http: no Host in request URL")};
  return std::nullopt;
}

// A failure of the request to `address` (its text as given, or as written
// back from a redirect).
Failure GetFailure(std::string_view address, Cause cause) {
  return Failure{"Get", std::string(address), AddressForm::kWrittenBack, std::move(cause)};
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

Result<RedirectHop, Failure> FollowRedirect(const URL& current, std::string_view current_text,
                                            std::string_view location, int requests_sent,
                                            std::string_view hide) {
  ParsedURL parsed = ParseURL(location);
  if (!parsed) {
    return GetFailure(current_text,
                      ParseCause("failed to parse Location header ", location, parsed.error()));
  }
  if (requests_sent >= kMaxRequestsPerCall) {
    return Failure{"Get", std::string(location), AddressForm::kAsGiven,
                   {Plain("stopped after " + std::to_string(kMaxRequestsPerCall) + " redirects")}};
  }
  RedirectHop hop{ResolveReference(current, parsed.value()), std::nullopt};
  if (hop.next.fragment.empty()) hop.next.fragment = current.fragment;  // a Location without one keeps it
  hop.referer = RedirectReferer(current, current_text, hop.next, hide);
  return hop;
}

}  // namespace web

Result<Response> WebGet(WebClient& client, std::string_view address,
                        std::chrono::milliseconds time_limit, std::string_view hide) {
  using namespace web;
  const Clock::time_point deadline = DeadlineAfter(time_limit);
  ParsedURL parsed = ParseURL(address);
  if (!parsed) {
    return Error{Describe(ParseFailure(parsed.error(), address), hide), ErrorKind::kInvalidAddress};
  }
  const auto failed = [hide](const Failure& failure, ErrorKind kind) {
    return Error{Describe(failure, hide), kind};
  };
  URL url = std::move(parsed).value();
  std::string url_text(address);  // the address of the request about to be sent
  std::string sent_text;          // the address of the last request sent
  std::optional<std::string> referer;
  auto transfer = std::make_unique<Transfer>(client.curl(), deadline, time_limit);

  for (int request = 1;; ++request) {
    if (std::optional<Cause> cause = Unsendable(url)) {
      return failed(GetFailure(url_text, *cause), ErrorKind::kUnsendable);
    }
    Result<std::string> proxy = ChooseProxy(client.proxies(), url.scheme, HostName(url), Port(url));
    if (!proxy) {
      return failed(GetFailure(url_text, {Plain(proxy.error().description)}), proxy.error().kind);
    }
    if (Clock::now() >= deadline) {  // spent before this request went out
      const std::string_view last = request == 1 ? url_text : sent_text;
      return failed(GetFailure(last, {Plain(transfer->TimeoutCause(kAwaitingHeadNote))}),
                    ErrorKind::kTimeLimit);
    }
    if (Result<void> started = transfer->Start(RequestFor(url, referer, std::move(proxy).value()));
        !started) {
      return failed(GetFailure(url_text, {Plain(started.error().description)}),
                    started.error().kind);
    }
    if (Result<void> head = transfer->AwaitHead(); !head) {
      return failed(GetFailure(url_text, {Plain(head.error().description)}), head.error().kind);
    }
    if (!IsRedirect(transfer->head())) {
      if (transfer->head().gzip) transfer->DecodeGzip();
      return Response(std::move(transfer), std::string(hide));
    }
    auto hop = FollowRedirect(url, url_text, *transfer->head().location, request, hide);
    if (!hop) {
      transfer->LetGo();
      return failed(hop.error(), ErrorKind::kRedirect);
    }
    transfer->DropBodyAndLetGo();
    RedirectHop& next = hop.value();
    sent_text = std::move(url_text);
    url = std::move(next.next);
    url_text = WriteURL(url);
    referer = std::move(next.referer);
  }
}

}  // namespace imgcollect

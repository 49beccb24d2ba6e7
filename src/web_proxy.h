// The proxy choice: which proxy, if any, carries a request, decided from the
// proxy variables of the environment as they were read once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace imgcollect::web {

// The proxy variables, each the upper-case form or else the lower-case one.
struct ProxyEnvironment {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;
};

// Reads HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy and NO_PROXY/no_proxy;
// an empty value counts as unset.
ProxyEnvironment ReadProxyEnvironment();

// The decision for one request: the proxy's address as libcurl takes it, ""
// for a direct connection. Errors: kUnsendable when the variable holds
// something that is not a usable proxy address.
//
// `scheme` is "http" or "https"; `host` is the host name (international
// names compare in their ASCII form) or IP address without brackets; `port`
// is the port as written ("" for the scheme's default).
Result<std::string> ChooseProxy(const ProxyEnvironment& environment, std::string_view scheme,
                                std::string_view host, std::string_view port);

// An IP address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form.
using IPAddress = std::array<std::uint8_t, 16>;
std::optional<IPAddress> ParseIPAddress(std::string_view text);

}  // namespace imgcollect::web

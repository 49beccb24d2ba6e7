// WebGet with its process-wide parts made explicit, for the web module itself
// and its tests: the proxy variables as read once, and nothing else.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "web.h"
#include "web_proxy.h"
#include "web_url.h"

namespace imgcollect::web {

struct GetOptions {
  // The proxy variables to decide by; null: the process's environment, read
  // once at the first request.
  const ProxyEnvironment* proxies = nullptr;
};

// The Referer of the request that follows a redirect from `previous` (whose
// address was given as `previous_text`) to `next`: the previous address
// without user information and fragment; none from https to http, and none
// when the previous address holds the value to hide.
std::optional<std::string> RedirectReferer(const URL& previous, std::string_view previous_text,
                                           const URL& next, std::string_view hide);

WebOutcome Get(std::string_view address, std::chrono::milliseconds time_limit,
               std::string_view hide, const GetOptions& options);

}  // namespace imgcollect::web

// WebGet with its process-wide parts made explicit, for the web module itself
// and its tests: the proxy variables as read once, and nothing else.
#pragma once

#include <chrono>
#include <string_view>

#include "web.h"
#include "web_proxy.h"

namespace imgcollect::web {

struct GetOptions {
  // The proxy variables to decide by; null: the process's environment, read
  // once at the first request.
  const ProxyEnvironment* proxies = nullptr;
};

WebOutcome Get(std::string_view address, std::chrono::milliseconds time_limit,
               std::string_view hide, const GetOptions& options);

}  // namespace imgcollect::web

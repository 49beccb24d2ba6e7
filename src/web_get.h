// The redirect rules of WebGet, for the web module itself and its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web.h"
#include "web_failure.h"
#include "web_url.h"

namespace imgcollect::web {

// The Referer of the request that follows a redirect from `previous` (whose
// address was given as `previous_text`) to `next`: the previous address
// without user information and fragment; none from https to http, and none
// when the previous address holds the value to hide.
std::optional<std::string> RedirectReferer(const URL& previous, std::string_view previous_text,
                                           const URL& next, std::string_view hide);

// One hop of a redirect chain: where the next request goes and the Referer
// it carries (its Authorization comes from its own address, as for every
// request).
struct RedirectHop {
  URL next;
  std::optional<std::string> referer;
};

// The hop that a redirect to `location` asks for from `current` (whose
// address was given as `current_text`), after `requests_sent` requests of the
// call; or the failure that ends the call: a Location that cannot be parsed,
// or one redirect too many.
Result<RedirectHop, Failure> FollowRedirect(const URL& current, std::string_view current_text,
                                            std::string_view location, int requests_sent,
                                            std::string_view hide);

}  // namespace imgcollect::web

// Addresses: splitting a URL into its parts (RFC 3986), the checks that make an
// address invalid, resolving a redirect's Location against the current address,
// and writing an address back from its parts.
//
// The parts are kept as written (percent escapes included); only the scheme is
// folded to lower case. Writing back percent-encodes what cannot stand in a
// path or fragment, so the written form is the one sent on the request line.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace imgcollect::web {

struct URL {
  std::string scheme;          // lower case; empty when the address has none
  std::string opaque;          // "scheme:opaque" addresses whose rest does not begin with "/"
  bool has_authority = false;  // "//" introduced a host
  bool has_user = false;
  bool has_password = false;
  std::string user;        // as written, before the first ":" of the user information
  std::string password;    // as written, after it
  std::string host;        // as written: name or [literal], with ":port" when given
  std::string path;        // as written
  bool has_query = false;  // a "?" was present
  std::string query;       // as written, behind the first "?"
  std::string fragment;    // as written, behind the first "#"
};

// Why an address could not be parsed. The reason may name a small piece of the
// address; it is quoted when the description is made, so that the value to
// hide can be masked first.
struct URLError {
  std::string address;  // the text that was parsed (cut before "#" unless the fault lies behind it)
  std::string reason;   // "invalid URL escape ", "invalid port " ...
  std::string piece;    // quoted after `reason` when `has_piece`
  bool has_piece = false;
  std::string reason_tail;  // after the piece: " after host", " in host name"
};

using ParsedURL = Result<URL, URLError>;

ParsedURL ParseURL(std::string_view text);

// The address text with the password of its user information, if it has
// one, as "***"; also for a text that does not parse as a whole.
std::string MaskPassword(std::string_view text);

// RFC 3986, section 5.2: the target of `reference` seen from `base`.
URL ResolveReference(const URL& base, const URL& reference);

struct WriteOptions {
  bool mask_password = false;  // the password as "***"
  bool with_user = true;       // false leaves the user information out
  bool with_fragment = true;
};

// The address written back from its parts.
std::string WriteURL(const URL& url, const WriteOptions& options = {});

// The path, percent-encoded where a byte cannot stand in it, "/" when empty.
std::string RequestPath(const URL& url);
// The query as written, with a space (which no request line may carry) as %20.
std::string RequestQuery(const URL& url);

// The host name with its escapes decoded, or the address inside the brackets
// of a literal (zone included); and the port ("" when none is written).
std::string HostName(const URL& url);
std::string_view Port(const URL& url);

}  // namespace imgcollect::web

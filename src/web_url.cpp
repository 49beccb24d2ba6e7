/*
 * Splits an address into its parts, resolves one address against another and writes the parts
 * back. ParseURL cuts the text at the first "#" and hands the front to ParseBeforeFragment, which
 * takes off the scheme, then the query, then the authority, and keeps the rest as the path.
 * Helpers that take a URLError fill it in before they return false, and ParseURL adds the address
 * text. Parts are stored with their escapes, so WriteURL and RequestPath leave "%" alone, and
 * HostName and Port split the stored host again, relying on the form ParseHost accepted.
 */
#include "web_url.h"

#include <algorithm>

#include "common/hex.h"
#include "common/percent.h"
#include "common/text.h"

namespace imgcollect::web {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
using common::HexDigitValue;
constexpr auto IsHex = common::IsHexDigit;
bool IsControl(char c) {
  // The cast matters where char is signed: byte 0xC3 would be negative, count as below 0x20 and
  // make UTF-8 text look like control characters.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

URLError Fault(std::string reason) {
  URLError error;
  error.reason = std::move(reason);
  return error;
}

URLError FaultWithPiece(std::string reason, std::string_view piece, std::string tail = {}) {
  URLError error;
  error.reason = std::move(reason);
  error.piece = std::string(piece);
  error.has_piece = true;
  error.reason_tail = std::move(tail);
  return error;
}

// The faulty escape: the percent sign and up to two bytes after it.
URLError BadEscape(std::string_view text, std::size_t at) {
  return FaultWithPiece("invalid URL escape ", text.substr(at, 3));
}

// Checks that every percent sign starts an escape of two hexadecimal digits.
bool CheckEscapes(std::string_view text, URLError& error) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Both digits must lie inside the text: for "%4" the size is 2, and 0 + 2 >= 2 refuses it
    // before text[2] is read.
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      error = BadEscape(text, i);
      return false;
    }
    i += 2;
  }
  return true;
}

// Accepts "", ":" and ":8080"; a lone ":" passes because all_of holds for an empty range.
bool IsValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  return std::all_of(colon_port.begin() + 1, colon_port.end(), IsDigit);
}

// A registered name: unreserved and sub-delimiter characters, bytes beyond
// ASCII (international names), and escapes of such bytes.
bool CheckHostName(std::string_view name, URLError& error) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // The escape must stand for a byte of 0x80 or more, so its first digit is at least 8: "%C3"
      // passes, while "%41" (the letter A) is refused.
      if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2]) ||
          HexDigitValue(name[i + 1]) < 8) {
        error = BadEscape(name, i);
        return false;
      }
      i += 2;
    } else if (static_cast<unsigned char>(c) < 0x80 && !IsUnreserved(c) && !IsSubDelim(c)) {
      error = FaultWithPiece("invalid character ", name.substr(i, 1), " in host name");
      return false;
    }
  }
  return true;
}

// An IP literal inside brackets: an IPv6 address, optionally with a zone
// ("%25" and the zone's name).
bool CheckIPLiteral(std::string_view literal, URLError& error) {
  const std::size_t zone = literal.find("%25");
  // Without a zone, find gives npos and substr takes the whole literal. In "fe80::1%25eth0" the
  // address is "fe80::1" and the zone's name, three bytes further on, is "eth0".
  const std::string_view address = literal.substr(0, zone);
  for (std::size_t i = 0; i < address.size(); ++i) {
    const char c = address[i];
    if (!IsHex(c) && c != ':' && c != '.') {
      error = FaultWithPiece("invalid character ", address.substr(i, 1), " in host name");
      return false;
    }
  }
  if (zone == std::string_view::npos) return true;
  const std::string_view zone_name = literal.substr(zone + 3);
  for (std::size_t i = 0; i < zone_name.size(); ++i) {
    const char c = zone_name[i];
    if (c == '%') {
      if (i + 2 >= zone_name.size() || !IsHex(zone_name[i + 1]) || !IsHex(zone_name[i + 2])) {
        error = BadEscape(zone_name, i);
        return false;
      }
      i += 2;
    } else if (!IsUnreserved(c)) {
      error = FaultWithPiece("invalid character ", zone_name.substr(i, 1), " in host name");
      return false;
    }
  }
  return true;
}

// Checks the port before the host itself. In a literal the port is looked for behind the last "]",
// because the address has colons of its own; in a name it begins at the last colon. "a:b:80" thus
// has the port ":80" and the name "a:b", which CheckHostName refuses for its colon.
bool ParseHost(std::string_view host, URLError& error) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      error = Fault("missing ']' in host");
      return false;
    }
    const std::string_view colon_port = host.substr(close + 1);
    if (!IsValidOptionalPort(colon_port)) {
      error = FaultWithPiece("invalid port ", colon_port, " after host");
      return false;
    }
    return CheckIPLiteral(host.substr(1, close - 1), error);
  }
  std::string_view name = host;
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!IsValidOptionalPort(colon_port)) {
      error = FaultWithPiece("invalid port ", colon_port, " after host");
      return false;
    }
    name = host.substr(0, colon);
  }
  return CheckHostName(name, error);
}

// "%" is let through here because CheckEscapes looks at it afterwards. "@" is allowed because
// ParseAuthority cuts at the last one: in "a@b@host" the user is "a@b".
bool IsValidUserinfo(std::string_view userinfo) {
  return std::all_of(userinfo.begin(), userinfo.end(), [](char c) {
    return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%' || c == '@';
  });
}

bool ParseAuthority(std::string_view authority, URL& url, URLError& error) {
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  // The host comes first, so when the user information is faulty as well, the host's fault is the
  // one reported.
  if (!ParseHost(host, error)) return false;
  url.host = std::string(host);
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!IsValidUserinfo(userinfo)) {
    error = Fault("invalid userinfo");
    return false;
  }
  if (!CheckEscapes(userinfo, error)) return false;
  url.has_user = true;
  // The first colon splits, so "u:p:q" is the user "u" with the password "p:q". "u:" sets
  // has_password with an empty password, which lets WriteURL put the colon back.
  const std::size_t colon = userinfo.find(':');
  url.user = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) {
    url.has_password = true;
    url.password = std::string(userinfo.substr(colon + 1));
  }
  return true;
}

// Takes "scheme:" off the front of `text` when it begins with one (a letter,
// then letters, digits, "+", "-" or "."); the scheme is folded to lower case.
bool SplitScheme(std::string_view text, std::string& scheme, std::string_view& rest,
                 URLError& error) {
  // Having no scheme is a success that leaves `scheme` and `rest` as the caller set them. The
  // first character that cannot belong to a scheme decides: "a/b:c" stops at "/", and "1a:b" at
  // its leading digit.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return true;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        error = Fault("missing protocol scheme");
        return false;
      }
      scheme = AsciiLowered(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    return true;
  }
  return true;
}

// Everything before the first "#".
bool ParseBeforeFragment(std::string_view text, URL& url, URLError& error) {
  // This comes before any splitting, so none of the parts cut from `text` can hold a control
  // character.
  if (std::any_of(text.begin(), text.end(), IsControl)) {
    error = Fault("invalid control character in URL");
    return false;
  }
  if (text.empty()) return true;

  std::string_view rest = text;
  if (!SplitScheme(text, url.scheme, rest, error)) return false;

  // The query is cut off before the path is examined, so a "/" or ":" in it cannot be taken for
  // the path's. "a?" sets has_query with an empty query, and WriteURL then writes the "?" again.
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  // With a scheme, a rest that does not begin with "/" is kept whole as opaque: "mailto:a" gives
  // "a" and no path. Without one, "1a:b" is refused for the colon in its first segment, while
  // "a/b:c" passes.
  if (rest.empty() || rest.front() != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return true;
    }
    const std::string_view first_segment = rest.substr(0, rest.find('/'));
    if (first_segment.find(':') != std::string_view::npos) {
      error = Fault("first path segment in URL cannot contain colon");
      return false;
    }
  }

  const bool starts_authority = rest.substr(0, 2) == "//";
  if (starts_authority && (!url.scheme.empty() || rest.substr(0, 3) != "///")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    url.has_authority = true;
    if (!ParseAuthority(authority, url, error)) return false;
  }
  if (!CheckEscapes(rest, error)) return false;
  url.path = std::string(rest);
  return true;
}

// Bytes that stand in a path as they are: unreserved and sub-delimiter
// characters, ":", "@", "/", the brackets, and "%" (escapes were checked).
bool StaysInPath(char c) {
  return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%' ||
         c == '[' || c == ']';
}

bool StaysInFragment(char c) { return StaysInPath(c) || c == '?'; }

// RFC 3986, section 5.2.4, on a path as written.
std::string RemoveDotSegments(std::string_view input) {
  // Each turn shortens the input, so the loop ends. "/a/b/../c" first copies "/a" and "/b"; then
  // "/../c" becomes "/c" and "/b" is dropped from the output, giving "/a/c".
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      // Two of the three bytes go, because the second slash begins the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      // A closing "/.." leaves "/" behind, so "/a/.." ends as "/". When the output is empty there
      // is nothing to drop, and "/../x" stays at the root as "/x".
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const std::size_t last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const std::size_t next = input.find('/', 1);
      const std::string_view segment = input.substr(0, next);
      output.append(segment);
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

std::string MergePaths(const URL& base, std::string_view reference_path) {
  // With a host but no path, "x" becomes "/x"; without the slash it would be written straight onto
  // the host. Otherwise the base is kept up to its last slash: "/a/b" and "c" give "/a/c".
  if (base.has_authority && base.path.empty()) return "/" + std::string(reference_path);
  const std::size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(reference_path);
  return base.path.substr(0, slash + 1) + std::string(reference_path);
}

void CopyAuthority(const URL& from, URL& to) {
  to.has_authority = from.has_authority;
  to.has_user = from.has_user;
  to.has_password = from.has_password;
  to.user = from.user;
  to.password = from.password;
  to.host = from.host;
}

}  // namespace

ParsedURL ParseURL(std::string_view text) {
  const std::size_t hash = text.find('#');
  const std::string_view before = text.substr(0, hash);
  URL url;
  URLError error;
  if (!ParseBeforeFragment(before, url, error)) {
    error.address = std::string(before);
    return error;
  }
  if (hash != std::string_view::npos) {
    const std::string_view fragment = text.substr(hash + 1);
    if (!CheckEscapes(fragment, error)) {
      error.address = std::string(text);
      return error;
    }
    url.fragment = std::string(fragment);
  }
  return url;
}

std::string MaskPassword(std::string_view text) {
  const std::size_t slashes = text.find("//");
  if (slashes == std::string_view::npos) return std::string(text);
  // Only "//" at the start or right after the scheme opens an authority.
  const std::string_view before = text.substr(0, slashes);
  if (!before.empty() &&
      (before.back() != ':' || before.find_first_of("/?#") != std::string_view::npos)) {
    return std::string(text);
  }
  const std::size_t start = slashes + 2;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view authority = text.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
    return std::string(text);
  }
  std::string masked(text);
  masked.replace(start + colon + 1, at - colon - 1, "***");
  return masked;
}

URL ResolveReference(const URL& base, const URL& reference) {
  URL target;
  if (!reference.scheme.empty()) {
    target = reference;
    target.path = RemoveDotSegments(reference.path);
    return target;
  }
  target.scheme = base.scheme;
  target.fragment = reference.fragment;
  if (reference.has_authority) {
    CopyAuthority(reference, target);
    target.path = RemoveDotSegments(reference.path);
    target.has_query = reference.has_query;
    target.query = reference.query;
    return target;
  }
  CopyAuthority(base, target);
  target.opaque = base.opaque;
  // For an empty path has_query decides, not the query's text: "" keeps the base's query, while
  // "?" replaces it with an empty one.
  if (reference.path.empty()) {
    target.path = base.path;
    target.has_query = reference.has_query || base.has_query;
    target.query = reference.has_query ? reference.query : base.query;
    return target;
  }
  // WriteURL writes opaque in place of the path, so the base's value would hide the path set next.
  target.opaque.clear();
  target.path = reference.path.front() == '/' ? RemoveDotSegments(reference.path)
                                              : RemoveDotSegments(MergePaths(base, reference.path));
  target.has_query = reference.has_query;
  target.query = reference.query;
  return target;
}

std::string WriteURL(const URL& url, const WriteOptions& options) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    if (url.has_authority) {
      out += "//";
      if (options.with_user && url.has_user) {
        out += url.user;
        if (url.has_password) out += options.mask_password ? ":***" : ":" + url.password;
        out += "@";
      }
      out += url.host;
    }
    // "%" is among the bytes that stay, so "%20" does not turn into "%2520"; a raw space becomes
    // "%20".
    out += PercentEncode(url.path, StaysInPath);
  }
  if (url.has_query) out += "?" + url.query;
  if (options.with_fragment && !url.fragment.empty()) {
    out += "#" + PercentEncode(url.fragment, StaysInFragment);
  }
  return out;
}

std::string RequestPath(const URL& url) {
  if (url.path.empty()) return "/";
  return PercentEncode(url.path, StaysInPath);
}

std::string RequestQuery(const URL& url) {
  return PercentEncode(url.query, [](char c) { return c != ' '; });
}

std::string HostName(const URL& url) {
  const std::string_view host = url.host;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.rfind(']');
    // "[fe80::1%25eth0]:80" gives "fe80::1%eth0". ParseHost refuses a "[" without "]", so a parsed
    // host has the bracket sought here.
    return PercentDecode(host.substr(1, close - 1));
  }
  return PercentDecode(host.substr(0, host.rfind(':')));
}

// The view points into url.host, so it must not be used after that string changes or is destroyed.
std::string_view Port(const URL& url) {
  const std::string_view host = url.host;
  const std::size_t close = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {};
  // In "[::1]" the last colon lies inside the brackets and starts no port.
  if (close != std::string_view::npos && colon < close) return {};
  return host.substr(colon + 1);
}

}  // namespace imgcollect::web

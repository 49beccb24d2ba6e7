/*
 * Decides whether a request goes straight to its host or through a proxy, using the three proxy
 * settings that the caller read from the environment beforehand and passes to each decision. The
 * host is first brought to lower-case ASCII and, where it is an address, to 16 bytes, since every
 * later comparison is an exact one. Loopback hosts and those on the exception list then get an
 * empty string. Only a request that is left turns the setting into an address for libcurl, so a
 * malformed proxy value fails no request that would bypass it.
 */
#include "web_proxy.h"

#include <algorithm>
#include <charconv>
#include <variant>
#include <vector>

#include "common/text.h"
#include "platform/address.h"
#include "platform/platform.h"
#include "web_failure.h"
#include "web_idna.h"
#include "web_url.h"

namespace imgcollect::web {
namespace {

std::string FirstSet(const char* upper, const char* lower) {
  std::string value = platform::GetEnv(upper);
  return value.empty() ? platform::GetEnv(lower) : value;
}

// The whole text must be digits of the base: from_chars takes no leading space or plus sign, and
// the check of its end pointer refuses a tail, as in "24x". Overflow comes back as an error.
// `value` may have been written even when the result is false.
bool ParseNumber(std::string_view text, int base, unsigned max, unsigned& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size() && value <= max;
}

bool IsIPv4Mapped(const IPAddress& ip) {
  return std::all_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         ip[10] == 0xFF && ip[11] == 0xFF;
}

bool IsLoopback(const IPAddress& ip) {
  if (IsIPv4Mapped(ip)) return ip[12] == 127;
  return std::all_of(ip.begin(), ip.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         ip[15] == 1;
}

// Compares the leading `bits` bits, a byte at a time; 0 bits match any address.
bool PrefixMatches(const IPAddress& a, const IPAddress& b, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // The low byte of the shifted value keeps the top `take` bits: 3 gives 0x1FE0, so 0xE0, and 8
    // gives 0xFF.
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// One entry of the exception list.
struct AnyHost {};
struct AddressEntry {
  IPAddress ip;
  std::string port;  // "" for every port
};
// Holds no port, so a block exempts its addresses on every port.
struct BlockEntry {
  IPAddress network;
  unsigned prefix_bits;
};
struct NameEntry {
  std::string suffix;   // ".example.com"
  bool matches_itself;  // "example.com" matches too (no leading dot was written)
  std::string port;
};
using Exception = std::variant<AnyHost, AddressEntry, BlockEntry, NameEntry>;

// Reads "network/bits"; nullopt leaves the entry to be tried as an address or a name.
std::optional<Exception> ParseBlock(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto network = ParseIPAddress(entry.substr(0, slash));
  if (!network) return std::nullopt;
  const bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
  unsigned bits = 0;
  if (!ParseNumber(entry.substr(slash + 1), 10, v4 ? 32 : 128, bits)) return std::nullopt;
  return BlockEntry{*network, v4 ? bits + 96 : bits};
}

// Splits "host:port" and "[v6]:port"; gives the entry whole when it has no port.
void SplitEntryPort(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    host = entry.substr(1, close - 1);
    // `close` is a valid index, so close + 1 is at most the size and substr cannot throw. Anything
    // but a colon after the bracket leaves the port empty.
    if (entry.substr(close + 1, 1) == ":") port = entry.substr(close + 2);
    return;
  }
  const std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || entry.find(':') != colon) return;  // none, or a bare IPv6
  host = entry.substr(0, colon);
  port = entry.substr(colon + 1);
}

// Entries are lowered here because HostToASCII leaves an ASCII name as written, and IsExempt
// compares bytes.
std::vector<Exception> ParseExceptions(std::string_view list) {
  std::vector<Exception> exceptions;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string entry = AsciiLowered(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    // A lone "*" exempts every host, so it replaces whatever the list held before it, and the rest
    // need not be read.
    if (entry == "*") return {AnyHost{}};
    if (auto block = ParseBlock(entry)) {
      exceptions.push_back(*block);
      continue;
    }
    std::string_view host, port;
    SplitEntryPort(entry, host, port);
    if (host.empty()) continue;  // ":8080" alone names no host
    if (auto ip = ParseIPAddress(host)) {
      exceptions.push_back(AddressEntry{*ip, std::string(port)});
      continue;
    }
    // "*.example.com" becomes ".example.com", which matches subdomains but not the domain itself.
    // The host is still not empty afterwards, as the front() below requires.
    if (host.substr(0, 2) == "*.") host.remove_prefix(1);
    const bool matches_itself = host.front() != '.';
    const std::string name = HostToASCII(host).value_or(std::string(host));
    std::string suffix = matches_itself ? "." + name : name;
    exceptions.push_back(NameEntry{std::move(suffix), matches_itself, std::string(port)});
  }
  return exceptions;
}

bool IsExempt(const std::vector<Exception>& exceptions, const std::string& host,
              const std::optional<IPAddress>& ip, std::string_view port) {
  const auto port_matches = [&](const std::string& wanted) {
    return wanted.empty() || wanted == port;
  };
  for (const Exception& exception : exceptions) {
    if (std::holds_alternative<AnyHost>(exception)) return true;
    if (const auto* address = std::get_if<AddressEntry>(&exception)) {
      if (ip && *ip == address->ip && port_matches(address->port)) return true;
    } else if (const auto* block = std::get_if<BlockEntry>(&exception)) {
      if (ip && PrefixMatches(*ip, block->network, block->prefix_bits)) return true;
    } else if (const auto* name = std::get_if<NameEntry>(&exception)) {
      const bool suffix =
          host.size() > name->suffix.size() &&
          host.compare(host.size() - name->suffix.size(), std::string::npos, name->suffix) == 0;
      const bool itself = name->matches_itself && host == std::string_view(name->suffix).substr(1);
      if ((suffix || itself) && port_matches(name->port)) return true;
    }
  }
  return false;
}

// The proxy's address as libcurl takes it, from a variable's value.
Result<std::string> ProxyAddress(std::string_view value) {
  ParsedURL parsed = ParseURL(value);
  const URL* url = parsed ? &parsed.value() : nullptr;
  // A value without a scheme ("proxy:3128" reads as one) is an http proxy's
  // host and port.
  const bool names_scheme = value.find("://") != std::string_view::npos;
  // `parsed` is replaced only when the second reading succeeds, so the error reported below is
  // still the one for the value as the user wrote it.
  if (!names_scheme && (url == nullptr || url->scheme.empty() || url->host.empty())) {
    ParsedURL with_scheme = ParseURL("http://" + std::string(value));
    if (with_scheme) {
      parsed = std::move(with_scheme);
      // Set again because the assignment replaced the object that `url` pointed into.
      url = &parsed.value();
    }
  }
  if (url == nullptr) {
    const Failure failure{{}, {}, {}, ParseCause("invalid proxy address ", value, parsed.error())};
    return Error{Describe(failure, {}), ErrorKind::kUnsendable};
  }
  std::string scheme = url->scheme;
  if (scheme == "socks5") {
    scheme = "socks5h";  // the proxy resolves the host name, as the request names it
  } else if (scheme != "http" && scheme != "https") {
    return Error{
        Describe(Failure{{}, {}, {}, {Plain("unsupported proxy scheme "), Quoted(url->scheme)}}, {}),
        ErrorKind::kUnsendable};
  }
  std::string address = scheme + "://";
  // The flags decide, not the texts: an empty password that is flagged as present still gives
  // "user:@". Of the URL only the scheme, credentials and host are carried over.
  if (url->has_user) {
    address += url->user;
    if (url->has_password) address += ":" + url->password;
    address += "@";
  }
  return address + url->host;
}

}  // namespace

ProxyEnvironment ReadProxyEnvironment() {
  return {FirstSet("HTTPS_PROXY", "https_proxy"), FirstSet("HTTP_PROXY", "http_proxy"),
          FirstSet("NO_PROXY", "no_proxy")};
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  const bool v6 = text.find(':') != std::string_view::npos;
  if (v6) text = text.substr(0, text.find('%'));  // the zone is no part of the address
  // The system's parsers read C strings: a text with a NUL inside is no address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string address(text);
  IPAddress ip{};
  if (v6) {
    if (!platform::ParseIPv6(address.c_str(), ip)) return std::nullopt;
    return ip;
  }
  std::array<std::uint8_t, 4> v4{};
  if (!platform::ParseIPv4(address.c_str(), v4)) return std::nullopt;
  ip[10] = 0xFF;
  ip[11] = 0xFF;
  std::copy(v4.begin(), v4.end(), ip.begin() + 12);
  return ip;
}

Result<std::string> ChooseProxy(const ProxyEnvironment& environment, std::string_view scheme,
                                std::string_view host, std::string_view port) {
  const std::string& value = scheme == "https" ? environment.https_proxy : environment.http_proxy;
  if (value.empty()) return std::string();
  // Lowered after the conversion, which returns an ASCII host unchanged; a host that is not valid
  // UTF-8 is used as it stands.
  const std::string name = AsciiLowered(HostToASCII(host).value_or(std::string(host)));
  const std::optional<IPAddress> ip = ParseIPAddress(name);
  if (name == "localhost" || (ip && IsLoopback(*ip))) return std::string();
  // An exception's port is compared as text, so a request without a port needs its scheme's
  // default spelled out for "example.com:443" to match.
  const std::string_view effective_port =
      !port.empty() ? port : (scheme == "https" ? std::string_view("443") : std::string_view("80"));
  if (IsExempt(ParseExceptions(environment.no_proxy), name, ip, effective_port)) {
    return std::string();
  }
  return ProxyAddress(value);
}

}  // namespace imgcollect::web

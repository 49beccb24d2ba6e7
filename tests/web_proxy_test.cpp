// The proxy choice from the proxy variables.
#include "web_proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "support/environment.h"

namespace imgcollect::web {
namespace {

struct ProxyCase {
  std::string no_proxy;
  std::string address;   // scheme://host[:port] of the request
  std::string expected;  // the proxy used, "" for none
};

// A choice as the tables write it: the proxy, or the error's text.
struct Choice {
  std::string proxy;
  std::string error;
};

Choice Of(const Result<std::string>& chosen) {
  if (chosen) return {chosen.value(), ""};
  EXPECT_EQ(chosen.error().kind, ErrorKind::kUnsendable) << chosen.error().description;
  return {"", chosen.error().description};
}

Choice Choose(const ProxyEnvironment& environment, const std::string& address) {
  const std::size_t colon = address.find("://");
  const std::string scheme = address.substr(0, colon);
  std::string host = address.substr(colon + 3);
  std::string port;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close + 1 < host.size()) port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (const std::size_t p = host.find(':'); p != std::string::npos) {
    port = host.substr(p + 1);
    host = host.substr(0, p);
  }
  return Of(ChooseProxy(environment, scheme, host, port));
}

TEST(ChooseProxy, FollowsTheExceptionList) {
  const std::string http = "http://proxy.example:3128";
  const std::string https = "http://secure-proxy.example:3129";
  const ProxyCase cases[] = {
      {"", "http://example.com", http},
      {"", "https://example.com", https},
      // localhost and loopback addresses never use a proxy.
      {"", "http://localhost:8080", ""},
      {"", "http://LOCALHOST", ""},
      {"", "http://127.0.0.1", ""},
      {"", "http://127.9.8.7:81", ""},
      {"", "http://[::1]:80", ""},
      {"", "http://[::ffff:127.0.0.1]", ""},
      {"", "http://128.0.0.1", http},
      {"", "http://localhost.example", http},
      // "*" exempts every host.
      {"*", "http://example.com", ""},
      {" * ", "https://example.com", ""},
      // Host names: themselves and their subdomains; a leading dot only subdomains.
      {"example.com", "http://example.com", ""},
      {"example.com", "http://img.example.com", ""},
      {"example.com", "http://notexample.com", http},
      {".example.com", "http://example.com", http},
      {".example.com", "http://a.b.example.com", ""},
      {"*.example.com", "http://example.com", http},
      {"*.example.com", "http://a.example.com", ""},
      {"EXAMPLE.com", "http://Img.Example.COM", ""},
      {"other.org, example.com ,", "http://example.com", ""},
      {"other.org,\n\texample.com\r\n", "http://example.com", ""},  // written over lines
      {"b\xC3\xBC"
       "cher.example",
       "http://xn--bcher-kva.example", ""},
      {"xn--bcher-kva.example",
       "http://img.b\xC3\xBC"
       "cher.example",
       ""},
      {"b\xC3\xBC"
       "cher.example",
       "http://bucher.example", http},
      // Ports: an entry with a port exempts that port only; default ports count.
      {"example.com:8080", "http://example.com:8080", ""},
      {"example.com:8080", "http://example.com", http},
      {"example.com:80", "http://example.com", ""},
      {"example.com:443", "https://example.com", ""},
      {"example.com:443", "http://example.com", http},
      {":8080", "http://example.com:8080", http},  // no host: ignored
      // IP addresses and CIDR blocks.
      {"10.1.2.3", "http://10.1.2.3", ""},
      {"10.1.2.3", "http://10.1.2.4", http},
      {"10.1.2.3:81", "http://10.1.2.3:81", ""},
      {"10.1.2.3:81", "http://10.1.2.3", http},
      {"10.0.0.0/8", "http://10.200.3.4:99", ""},
      {"10.0.0.0/8", "http://11.0.0.1", http},
      {"192.168.1.0/24", "http://192.168.1.77", ""},
      {"192.168.1.0/24", "http://192.168.2.1", http},
      {"2001:db8::/32", "http://[2001:db8:1::5]", ""},
      {"2001:db8::/32", "http://[2001:db9::5]", http},
      {"2001:db8::1", "http://[2001:DB8:0::1]", ""},
      {"[2001:db8::1]:8080", "http://[2001:db8::1]:8080", ""},
      {"[2001:db8::1]:8080", "http://[2001:db8::1]", http},
      // An IP entry does not exempt a name, nor a name an IP address.
      {"10.1.2.3", "http://host10.example", http},
      {"example.com", "http://93.184.216.34", http},
  };
  ProxyEnvironment environment{https, http, ""};
  for (const auto& c : cases) {
    environment.no_proxy = c.no_proxy;
    const Choice choice = Choose(environment, c.address);
    EXPECT_EQ(choice.error, "") << c.address;
    EXPECT_EQ(choice.proxy, c.expected) << "NO_PROXY=" << c.no_proxy << " " << c.address;
  }
}

TEST(ChooseProxy, ReadsTheProxyAddress) {
  const std::pair<std::string, std::string> cases[] = {
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"localhost:3128", "http://localhost:3128"},
      {"http://proxy.example", "http://proxy.example"},
      {"HTTPS://proxy.example:443", "https://proxy.example:443"},
      {"socks5://proxy.example:1080", "socks5h://proxy.example:1080"},
      {"http://user:p%40ss@proxy.example:3128/", "http://user:p%40ss@proxy.example:3128"},
  };
  for (const auto& [value, expected] : cases) {
    const Choice choice = Of(ChooseProxy({value, value, ""}, "https", "example.com", ""));
    EXPECT_EQ(choice.proxy, expected) << value;
    EXPECT_EQ(choice.error, "") << value;
  }
  EXPECT_EQ(Of(ChooseProxy({"ftp://proxy.example", "", ""}, "https", "example.com", "")).error,
            "unsupported proxy scheme \"ftp\"");
  EXPECT_EQ(Of(ChooseProxy({"http://proxy.example:x", "", ""}, "https", "example.com", "")).error,
            "invalid proxy address \"http://proxy.example:x\": parse \"http://proxy.example:x\": "
            "invalid port \":x\" after host");
  // No variable for the scheme: a direct connection.
  EXPECT_EQ(Of(ChooseProxy({"", "http://p", ""}, "https", "example.com", "")).proxy, "");
}

using test::ScopedEnvironment;

TEST(ReadProxyEnvironment, PrefersUpperCaseAndTreatsEmptyAsUnset) {
  if (!test::EnvironmentNamesAreCaseSensitive()) {
    GTEST_SKIP() << "variable names are case-insensitive here: HTTPS_PROXY and https_proxy are one variable";
  }
  ScopedEnvironment environment;
  environment.Set("HTTPS_PROXY", "upper-https:1");
  environment.Set("https_proxy", "lower-https:1");
  environment.Set("HTTP_PROXY", "");
  environment.Set("http_proxy", "lower-http:1");
  environment.Set("NO_PROXY", nullptr);
  environment.Set("no_proxy", "lower.example");
  ProxyEnvironment read = ReadProxyEnvironment();
  EXPECT_EQ(read.https_proxy, "upper-https:1");
  EXPECT_EQ(read.http_proxy, "lower-http:1");
  EXPECT_EQ(read.no_proxy, "lower.example");

  environment.Set("https_proxy", nullptr);
  environment.Set("HTTPS_PROXY", "");
  environment.Set("http_proxy", "");
  environment.Set("NO_PROXY", "upper.example");
  read = ReadProxyEnvironment();
  EXPECT_EQ(read.https_proxy, "");
  EXPECT_EQ(read.http_proxy, "");
  EXPECT_EQ(read.no_proxy, "upper.example");
}

// Whatever the case of the name and however the value was set, the choice
// reads what the process's environment holds now.
TEST(ReadProxyEnvironment, ReadsEachNameInEitherCase) {
  ScopedEnvironment environment;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    environment.Set(name, nullptr);
  }
  EXPECT_EQ(ReadProxyEnvironment().https_proxy, "");

  environment.Set("https_proxy", "lower-https:1");
  environment.Set("HTTP_PROXY", "upper-http:1");
  environment.Set("no_proxy", "lower.example");
  ProxyEnvironment read = ReadProxyEnvironment();
  EXPECT_EQ(read.https_proxy, "lower-https:1");
  EXPECT_EQ(read.http_proxy, "upper-http:1");
  EXPECT_EQ(read.no_proxy, "lower.example");

  environment.Set("https_proxy", "");
  environment.Set("HTTP_PROXY", nullptr);
  read = ReadProxyEnvironment();
  EXPECT_EQ(read.https_proxy, "");
  EXPECT_EQ(read.http_proxy, "");
}

TEST(ParseIPAddress, ReadsIPv4AndIPv6) {
  EXPECT_TRUE(ParseIPAddress("1.2.3.4"));
  EXPECT_TRUE(ParseIPAddress("::"));
  EXPECT_TRUE(ParseIPAddress("::1"));
  EXPECT_TRUE(ParseIPAddress("1:2:3:4:5:6:7:8"));
  EXPECT_TRUE(ParseIPAddress("::ffff:1.2.3.4"));
  EXPECT_EQ(ParseIPAddress("::ffff:1.2.3.4"), ParseIPAddress("1.2.3.4"));
  EXPECT_TRUE(ParseIPAddress("fe80::1%eth0"));
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1:2:3:4:5:6:7:8:9",
                          "1::2::3", ":1:2", "1:2:", "example.com", "12345::"}) {
    EXPECT_FALSE(ParseIPAddress(bad)) << bad;
  }
}

// An address as eight groups of hexadecimal digits, without leading zeros
// and without "::": "0:0:0:0:0:ffff:102:304".
std::string Groups(const IPAddress& ip) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < 16; i += 2) {
    const unsigned group = (unsigned{ip[i]} << 8) | ip[i + 1];
    std::string digits;
    for (unsigned rest = group; rest != 0 || digits.empty(); rest >>= 4) {
      digits.insert(digits.begin(), kDigits[rest & 0xF]);
    }
    text += (i == 0 ? "" : ":") + digits;
  }
  return text;
}

// The forms where address parsers part ways. The system's parser (inet_pton,
// InetPtonA on Windows) reads them; each answer here is that of inet_pton:
// dotted decimal only for IPv4, the zone cut off at "%" for IPv6.
TEST(ParseIPAddress, ReadsTheStrictFormsOnly) {
  const std::string mapped = "0:0:0:0:0:ffff:";
  const std::pair<std::string, std::string> cases[] = {
      // IPv4: four decimal numbers of 0 to 255, no leading zero.
      {"0.0.0.0", mapped + "0:0"},
      {"255.255.255.255", mapped + "ffff:ffff"},
      {"1.2.3.4", mapped + "102:304"},
      {"10.0.100.200", mapped + "a00:64c8"},
      {"256.1.1.1", ""},
      {"1.2.3.256", ""},
      {"1234.1.1.1", ""},
      {"01.2.3.4", ""},
      {"1.2.3.04", ""},
      {"1.2.3.00", ""},
      {"0x7f.0.0.1", ""},
      {"010.0.0.1", ""},
      {"127.1", ""},
      {"2130706433", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.4.", ""},
      {".1.2.3.4", ""},
      {"1..2.3", ""},
      {"1.2.3.-4", ""},
      {"+1.2.3.4", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {"1.2.3.4/8", ""},
      {"1.2.3.4%eth0", ""},
      {std::string("1.2.3.4\0", 8), ""},
      {std::string("1.2\0.3.4", 8), ""},
      {"", ""},
      // IPv6: up to four hexadecimal digits a group, "::" once.
      {"::", "0:0:0:0:0:0:0:0"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"1::", "1:0:0:0:0:0:0:0"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1::8", "1:0:0:0:0:0:0:8"},
      {"1::2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"FFFF::ABCD", "ffff:0:0:0:0:0:0:abcd"},
      {"0000:0000::0001", "0:0:0:0:0:0:0:1"},
      {"::ffff:1.2.3.4", mapped + "102:304"},
      {"::1.2.3.4", "0:0:0:0:0:0:102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"2001:db8::1.2.3.4", "2001:db8:0:0:0:0:102:304"},
      {"fe80::1%eth0", "fe80:0:0:0:0:0:0:1"},
      {"fe80::1%", "fe80:0:0:0:0:0:0:1"},
      {"fe80::1%25eth0", "fe80:0:0:0:0:0:0:1"},
      {std::string("fe80::1%eth\0", 12), "fe80:0:0:0:0:0:0:1"},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"::1:2:3:4:5:6:7:8", ""},
      {"1:2:3:4::5:6:7:8", ""},
      {"1::2::3", ""},
      {":::", ""},
      {"1:::2", ""},
      {":1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:", ""},
      {":", ""},
      {"12345::", ""},
      {"00000::", ""},
      {"::g", ""},
      {"::0x1", ""},
      {"::-1", ""},
      {"::+1", ""},
      {"[::1]", ""},
      {" ::1", ""},
      {"::1 ", ""},
      {"%eth0", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"::1.2.3.4:5", ""},
      {"::1.2.3.4.5", ""},
      {"::1.2.3", ""},
      {"::256.1.1.1", ""},
      {"::01.2.3.4", ""},
      {"::ffff:1.2.3.04", ""},
      {"::1.2.3.4::", ""},
      {"1.2.3.4::", ""},
      {std::string("::1\0", 4), ""},
  };
  for (const auto& [text, groups] : cases) {
    const std::optional<IPAddress> ip = ParseIPAddress(text);
    EXPECT_EQ(ip ? Groups(*ip) : "", groups) << "\"" << text << "\" (" << text.size() << " bytes)";
  }
}

}  // namespace
}  // namespace imgcollect::web

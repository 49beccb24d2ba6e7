#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <string_view>

#include "platform/address.h"

namespace imgcollect::platform {

bool ParseIPv4(const char* text, std::array<std::uint8_t, 4>& address) {
  return ::InetPtonA(AF_INET, text, address.data()) == 1;
}

bool ParseIPv6(const char* text, std::array<std::uint8_t, 16>& address) {
  if (::InetPtonA(AF_INET6, text, address.data()) != 1) return false;
  // InetPtonA takes leading zeros in the IPv4 part that may end an IPv6
  // address ("::ffff:01.2.3.4"), though not in an IPv4 address alone:
  // that part must be an IPv4 address alone.
  const std::string_view view(text);
  const std::string_view last = view.substr(view.rfind(':') + 1);
  if (last.find('.') == std::string_view::npos) return true;
  std::array<std::uint8_t, 4> v4{};
  return ParseIPv4(std::string(last).c_str(), v4);
}

}  // namespace imgcollect::platform

/*
 * Both parsers have inet_pton write the address bytes, in network order.
 */
#include <arpa/inet.h>

#include "platform/address.h"

namespace imgcollect::platform {

bool ParseIPv4(const char* text, std::array<std::uint8_t, 4>& address) {
  // Malformed text gives 0, so only 1 is success.
  return ::inet_pton(AF_INET, text, address.data()) == 1;
}

bool ParseIPv6(const char* text, std::array<std::uint8_t, 16>& address) {
  return ::inet_pton(AF_INET6, text, address.data()) == 1;
}

}  // namespace imgcollect::platform

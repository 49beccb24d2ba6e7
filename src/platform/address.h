// IP addresses in text form, read by the system's own parser: inet_pton of
// the C library on POSIX, InetPtonA of Winsock on Windows. Each takes a C
// string; the caller refuses a text with a NUL byte inside.
#pragma once

#include <array>
#include <cstdint>

namespace imgcollect::platform {

// The 4 bytes of an IPv4 address in dotted-decimal form: four decimal
// numbers of 0 to 255 without leading zeros ("192.0.2.1"). False for
// anything else, including the shorter and octal or hexadecimal forms that
// inet_aton reads ("127.1", "0x7f.0.0.1", "010.0.0.1").
bool ParseIPv4(const char* text, std::array<std::uint8_t, 4>& address);

// The 16 bytes of an IPv6 address in text form (RFC 4291, section 2.2:
// "2001:db8::1", "::ffff:192.0.2.1"), without brackets and without a zone
// ("%eth0"). False for anything else.
bool ParseIPv6(const char* text, std::array<std::uint8_t, 16>& address);

}  // namespace imgcollect::platform

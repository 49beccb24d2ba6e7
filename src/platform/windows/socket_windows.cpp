#include <winsock2.h>

#include <array>
#include <cstddef>

#include "platform/socket.h"

namespace imgcollect::platform {
namespace {

// What ShutDownSocket reads and drops at most: a peer that keeps sending is
// cut off by the shutdown all the same.
constexpr std::size_t kDropLimit = 64 * 1024;

SOCKET Handle(Socket socket) { return static_cast<SOCKET>(socket); }

}  // namespace

bool SocketHasInput(Socket socket) {
  fd_set readable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(Handle(socket), &readable);
  FD_SET(Handle(socket), &failed);
  timeval now{0, 0};
  return ::select(0, &readable, nullptr, &failed, &now) > 0;
}

void ShutDownSocket(Socket socket) {
  // libcurl's sockets do not block; each read is asked for only when input
  // waits all the same.
  std::array<char, 4096> dropped;
  for (std::size_t total = 0; total < kDropLimit && SocketHasInput(socket);) {
    const int got = ::recv(Handle(socket), dropped.data(), static_cast<int>(dropped.size()), 0);
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  (void)::shutdown(Handle(socket), SD_BOTH);
}

bool CloseSocket(Socket socket) { return ::closesocket(Handle(socket)) == 0; }

}  // namespace imgcollect::platform

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "platform/socket.h"

namespace imgcollect::platform {
namespace {

// What ShutDownSocket reads and drops at most: a peer that keeps sending is
// cut off by the shutdown all the same.
constexpr std::size_t kDropLimit = 64 * 1024;

int Fd(Socket socket) { return static_cast<int>(socket); }

}  // namespace

bool SocketHasInput(Socket socket) {
  pollfd entry{Fd(socket), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && entry.revents != 0;
}

void ShutDownSocket(Socket socket) {
  std::array<char, 4096> dropped;
  for (std::size_t total = 0; total < kDropLimit;) {
    const ssize_t got = ::recv(Fd(socket), dropped.data(), dropped.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  (void)::shutdown(Fd(socket), SHUT_RDWR);
}

bool CloseSocket(Socket socket) { return ::close(Fd(socket)) == 0; }

}  // namespace imgcollect::platform

/*
 * Accepts loopback connections on one thread and hands each to a thread of its own, with stopping_
 * and the list of open sockets telling Stop what to wake. Start comes after construction, and each
 * serving thread gives its socket back through Release. mutex_ guards the socket list, so a socket
 * is either shut down by Stop or closed by its owner, never confused with a later one of the same
 * number.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace imgcollect::test {

// send may take only part of the bytes, so the loop drops what went out and repeats. MSG_NOSIGNAL
// turns a vanished peer into an error return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// With "GET / HTTP/1.1\r\n\r\nabc" the blank line is found at 14, the head is the first 18 bytes
// and "abc" stays in the buffer.
std::optional<std::string> TakeHead(std::string& buffer) {
  const std::size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  std::string head = buffer.substr(0, end + 4);
  buffer.erase(0, end + 4);
  return head;
}

LoopbackListener::LoopbackListener(bool ipv6) {
  listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  // The port was left at zero, so bind picks a free one and getsockname reads it back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

LoopbackListener::~LoopbackListener() {
  Stop();
  ::close(listen_fd_);
}

void LoopbackListener::Start(Serve serve) {
  serve_ = std::move(serve);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Must not run on a serving thread, which would then join itself. The lock is dropped before the
// joins because those threads need it in Release.
void LoopbackListener::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor goes first: it alone adds to threads_, so the list is final once it has ended.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool LoopbackListener::Wait(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

// Looks in the buffer before reading, so a head that arrived along with the previous one is
// returned without another recv.
std::optional<std::string> LoopbackListener::ReceiveHead(int fd, std::string& buffer) const {
  char chunk[4096];
  while (!stopping()) {
    if (std::optional<std::string> head = TakeHead(buffer)) return head;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Closing and forgetting the socket under one lock keeps Stop from shutting down a reused
// descriptor number.
void LoopbackListener::Release(int fd, bool shutdown_first) {
  std::lock_guard lock(mutex_);
  if (shutdown_first) ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

void LoopbackListener::AcceptLoop() {
  while (!stopping_) {
    pollfd entry{listen_fd_, POLLIN, 0};
    // The 50 ms limit makes the loop look at stopping_ again even when no connection arrives.
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Checked again under the lock: Stop may have gone through open_fds_ since the accept and
    // would miss this socket.
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    const int connection = ++connections_;
    threads_.emplace_back([this, fd, connection] { serve_(fd, connection); });
  }
}

}  // namespace imgcollect::test

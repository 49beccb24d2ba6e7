#include "support/misbehaving_server.h"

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

Step Send(std::string bytes) { return {Step::Kind::kSend, std::move(bytes), {}}; }
Step Trickle(std::string bytes, std::chrono::milliseconds interval) {
  return {Step::Kind::kTrickle, std::move(bytes), interval};
}
Step Pause(std::chrono::milliseconds duration) { return {Step::Kind::kPause, {}, duration}; }
Step Close() { return {Step::Kind::kClose, {}, {}}; }
Step Reset() { return {Step::Kind::kReset, {}, {}}; }
Step Hang() { return {Step::Kind::kHang, {}, {}}; }

MisbehavingServer::MisbehavingServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  if (scripts_.empty()) throw std::invalid_argument("MisbehavingServer needs a script");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen failed");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

MisbehavingServer::~MisbehavingServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  acceptor_.join();
  for (std::thread& thread : threads_) thread.join();
  ::close(listen_fd_);
}

std::string MisbehavingServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool MisbehavingServer::Wait(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

void MisbehavingServer::AcceptLoop() {
  while (!stopping_) {
    pollfd entry{listen_fd_, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.push_back(fd);
    ++connections_;
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool MisbehavingServer::Play(int fd, const Script& script) {
  const auto send_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  };
  for (const Step& step : script) {
    if (stopping_) return false;
    switch (step.kind) {
      case Step::Kind::kSend:
        if (!send_all(step.bytes)) return false;
        break;
      case Step::Kind::kTrickle:
        for (const char byte : step.bytes) {
          if (!send_all(std::string_view(&byte, 1)) || !Wait(step.interval)) return false;
        }
        break;
      case Step::Kind::kPause:
        if (!Wait(step.interval)) return false;
        break;
      case Step::Kind::kClose:
        return false;
      case Step::Kind::kReset: {
        const linger abortive{1, 0};  // close() then sends RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        return false;
      }
      case Step::Kind::kHang:
        Wait(std::chrono::hours(1));
        return false;
    }
  }
  return true;
}

void MisbehavingServer::Serve(int fd) {
  std::string buffer;
  char chunk[4096];
  while (!stopping_) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    buffer.erase(0, end + 4);  // GET requests carry no body
    const std::size_t index = static_cast<std::size_t>(requests_++);
    if (!Play(fd, scripts_[std::min(index, scripts_.size() - 1)])) break;
  }
  std::lock_guard lock(mutex_);
  ::close(fd);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
}

}  // namespace imgcollect::test

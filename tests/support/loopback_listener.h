// The listening side of the raw loopback servers: a socket on a free port of
// 127.0.0.1 (or ::1), an accept loop that gives each connection its own
// thread, and a stop that ends every wait at once, wakes every connection and
// joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace imgcollect::test {

// Sends all of `bytes` on a connected socket; false once the peer has gone.
bool SendAll(int fd, std::string_view bytes);

// Takes a whole request head (blank line included) out of the front of
// `buffer`, or nullopt while it holds none yet.
std::optional<std::string> TakeHead(std::string& buffer);

class LoopbackListener {
 public:
  // Serves one accepted connection; `connection` is 1 for the first. It ends
  // with Release(fd).
  using Serve = std::function<void(int fd, int connection)>;

  // Binds and listens; throws std::runtime_error when it cannot.
  explicit LoopbackListener(bool ipv6 = false);
  // Stops, if Stop has not run yet.
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Starts accepting; each connection runs `serve` on its own thread.
  void Start(Serve serve);
  // Ends every Wait, shuts every open connection down and joins all threads.
  // The owner calls it before the state that `serve` uses goes away.
  void Stop();

  int port() const { return port_; }
  bool stopping() const { return stopping_.load(); }
  int connections() const { return connections_.load(); }
  // Waits, unless the listener stops first (then false).
  bool Wait(std::chrono::milliseconds duration);
  // Reads from `fd` into `buffer` until it holds a whole request head, and
  // takes the head (blank line included) out of it; nullopt once the peer
  // has gone or the listener stops. What follows the head stays in `buffer`.
  std::optional<std::string> ReceiveHead(int fd, std::string& buffer) const;
  // Closes a served connection (after an orderly shutdown when asked).
  void Release(int fd, bool shutdown_first);

 private:
  void AcceptLoop();

  Serve serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace imgcollect::test

// A loopback server that misbehaves on the wire in ways an HTTP library will
// not: it answers each request with a script of raw steps, which may stop in
// the middle of a body, reset the connection, trickle bytes or never answer.
//
//   test::MisbehavingServer server({{Send(head), Send(half_body), Reset()}});
//
// Request n (counted from 0 across all connections) plays script n; the last
// script repeats. A connection that is neither closed nor reset by its script
// waits for its next request. The destructor ends every wait at once, closes
// every connection and joins its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_listener.h"

namespace imgcollect::test {

struct Step {
  enum class Kind { kSend, kTrickle, kPause, kClose, kReset, kHang };
  Kind kind = Kind::kSend;
  std::string bytes;                   // kSend, kTrickle
  std::chrono::milliseconds interval{};  // kTrickle: between bytes; kPause: the pause
};

Step Send(std::string bytes);
// Sends one byte, then waits `interval`, for each byte.
Step Trickle(std::string bytes, std::chrono::milliseconds interval);
Step Pause(std::chrono::milliseconds duration);
Step Close();  // an orderly close (FIN)
Step Reset();  // an abortive close (RST)
Step Hang();   // never answers again; the connection stays open

using Script = std::vector<Step>;

class MisbehavingServer {
 public:
  explicit MisbehavingServer(std::vector<Script> scripts);
  ~MisbehavingServer();
  MisbehavingServer(const MisbehavingServer&) = delete;
  MisbehavingServer& operator=(const MisbehavingServer&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path) const;
  int requests() const { return requests_.load(); }
  int connections() const { return listener_.connections(); }

 private:
  void Serve(int fd);
  // Plays the script; false when the connection is done with.
  bool Play(int fd, const Script& script);

  std::vector<Script> scripts_;
  std::atomic<int> requests_{0};
  LoopbackListener listener_;
};

}  // namespace imgcollect::test

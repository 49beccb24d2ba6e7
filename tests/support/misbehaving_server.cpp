/*
 * The listener hands an accepted connection to Serve, which reads request heads one after another
 * and has Play act out a script for each. The request counter is shared by the connections and
 * picks the script. Play's result tells Serve whether to read another request or release the
 * descriptor.
 */
#include "support/misbehaving_server.h"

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
  // Serve computes scripts_.size() - 1, which would wrap around for an empty list, so this check
  // comes before the listener starts.
  if (scripts_.empty()) throw std::invalid_argument("MisbehavingServer needs a script");
  listener_.Start([this](int fd, int) { Serve(fd); });
}

MisbehavingServer::~MisbehavingServer() { listener_.Stop(); }

std::string MisbehavingServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(listener_.port()) + std::string(path);
}

bool MisbehavingServer::Play(int fd, const Script& script) {
  for (const Step& step : script) {
    if (listener_.stopping()) return false;
    switch (step.kind) {
      case Step::Kind::kSend:
        if (!SendAll(fd, step.bytes)) return false;
        break;
      case Step::Kind::kTrickle:
        for (const char byte : step.bytes) {
          // The wait follows the last byte too: three bytes at 10 ms take about 30 ms.
          if (!SendAll(fd, std::string_view(&byte, 1)) || !listener_.Wait(step.interval)) return false;
        }
        break;
      case Step::Kind::kPause:
        if (!listener_.Wait(step.interval)) return false;
        break;
      case Step::Kind::kClose:
        return false;
      case Step::Kind::kReset: {
        const linger abortive{1, 0};  // close() then sends RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        return false;
      }
      case Step::Kind::kHang:
        listener_.Wait(std::chrono::hours(1));
        return false;
    }
  }
  return true;
}

void MisbehavingServer::Serve(int fd) {
  std::string buffer;
  while (listener_.ReceiveHead(fd, buffer)) {  // GET requests carry no body
    // The atomic increment gives overlapping connections different indexes. With two scripts,
    // requests 0, 1, 2 and 3 play scripts 0, 1, 1 and 1.
    const std::size_t index = static_cast<std::size_t>(requests_++);
    if (!Play(fd, scripts_[std::min(index, scripts_.size() - 1)])) break;
  }
  // A shutdown first would send a FIN ahead of the RST that a kReset step has prepared.
  listener_.Release(fd, /*shutdown_first=*/false);
}

}  // namespace imgcollect::test

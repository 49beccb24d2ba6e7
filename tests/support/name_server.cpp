/*
 * One thread polls a wake-up eventfd, a UDP socket and a listening TCP socket. Take parses a UDP
 * query, records its name and, if the name has a delay, queues a finished reply; Serve sends it
 * once it is due. The name logs are shared with the counting methods under the mutex, while the
 * queue and the held connections stay with the serving thread until it is joined. The second half
 * of the job is done by RunBehindSilentNameServer, which starts this executable again in a
 * namespace where port 53 is free to bind.
 */
#include "support/name_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "support/tls.h"

namespace imgcollect::test {
namespace {

constexpr int kPort = 53;
constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kTypeA = 1;

// Changes ASCII letters alone and ignores the locale, which suits DNS names: other bytes pass
// through as they are.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Gives a socket bound to loopback port 53, already listening if it is a stream socket. The caller
// owns the descriptor; when bind or listen fails it is closed before the throw.
int Bound(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("name server: socket failed");
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    throw std::runtime_error(
        "name server: cannot bind 127.0.0.1:53 (it runs inside a private network namespace)");
  }
  return fd;
}

// The question of a query: its name (dotted, lower case), its type, and where
// the question ends; false for anything that is not a one-question query.
bool ReadQuestion(const unsigned char* query, std::size_t size, std::string& name,
                  std::uint16_t& type, std::size_t& end) {
  // The top bit of byte 2 marks a response. Bytes 4 and 5 hold the question count, high byte
  // first, and must read 0 and 1.
  if (size < kHeaderSize || (query[2] & 0x80) != 0 || query[4] != 0 || query[5] != 1) return false;
  std::size_t at = kHeaderSize;
  name.clear();
  while (at < size && query[at] != 0) {
    const std::size_t length = query[at];
    // A label has at most 63 bytes; larger length bytes are compression pointers or reserved
    // forms. The second test keeps the label, and the byte after it, inside the query.
    if (length > 63 || at + 1 + length >= size) return false;  // no compression in a query
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(query + at + 1), length);
    at += 1 + length;
  }
  // Here `at` is on the zero byte that ends the name, or past the data if there was none, which
  // this test also rejects. For "a.bc" it goes from 12 to 14 to 17, and the question ends at 22.
  if (at + 5 > size) return false;
  type = static_cast<std::uint16_t>(query[at + 1] << 8 | query[at + 2]);
  end = at + 5;  // the root label, the type and the class
  name = Lower(name);
  return true;
}

}  // namespace

TestNameServer::TestNameServer(
    const std::map<std::string, std::chrono::milliseconds>& answer_delays) {
  for (const auto& [name, delay] : answer_delays) {
    std::string lower = Lower(name);
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    delays_[lower] = delay;
  }
  udp_fd_ = Bound(SOCK_DGRAM);
  try {
    // The destructor does not run when a constructor throws, so the sockets opened so far are
    // closed by hand here and below.
    tcp_fd_ = Bound(SOCK_STREAM);
  } catch (...) {
    ::close(udp_fd_);
    throw;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(udp_fd_);
    ::close(tcp_fd_);
    throw std::runtime_error("name server: eventfd failed");
  }
  // Started last, because Serve uses the three descriptors at once. The delays are not changed
  // after this point, so the thread reads them without the lock.
  thread_ = std::thread([this] { Serve(); });
}

TestNameServer::~TestNameServer() {
  // A nonzero count makes the eventfd readable, which wakes a poll that has no timeout. The join
  // must come before the descriptors are closed, as the thread may still be using them.
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
  for (const int fd : held_) ::close(fd);
  ::close(wake_fd_);
  ::close(tcp_fd_);
  ::close(udp_fd_);
}

int TestNameServer::QueriesFor(std::string_view name) const {
  const std::string lower = Lower(name);
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(asked_.begin(), asked_.end(), lower));
}

int TestNameServer::AnswersSentFor(std::string_view name) const {
  const std::string lower = Lower(name);
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(answered_.begin(), answered_.end(), lower));
}

void TestNameServer::Take(const unsigned char* query, std::size_t size, const void* peer,
                          std::size_t peer_size) {
  std::string name;
  std::uint16_t type = 0;
  std::size_t end = 0;
  if (!ReadQuestion(query, size, name, type, end)) return;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the delay is looked up, so that queries left unanswered are counted as well.
    asked_.push_back(name);
  }
  const auto delay = delays_.find(name);
  if (delay == delays_.end()) return;  // silence

  const bool address = type == kTypeA;
  // Copying the header and question keeps the query's ID, which the resolver matches against.
  // Whatever followed the question, such as an EDNS record, is left out, so the counts in bytes 8
  // to 11 are cleared below.
  std::string reply(reinterpret_cast<const char*>(query), end);
  reply[2] = static_cast<char>(0x80 | (query[2] & 0x01));  // a response; recursion as asked
  reply[3] = static_cast<char>(0x80);                      // recursion available, no error
  reply[6] = 0;
  reply[7] = address ? 1 : 0;  // one answer for A, none for other types
  for (int i = 8; i < 12; ++i) reply[static_cast<std::size_t>(i)] = 0;
  if (address) {
    // The question's name (a pointer to it), A, IN, a minute, 127.0.0.1.
    constexpr unsigned char kAnswer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    reply.append(reinterpret_cast<const char*>(kAnswer), sizeof kAnswer);
  }
  const auto* bytes = static_cast<const unsigned char*>(peer);
  pending_.push_back({std::chrono::steady_clock::now() + delay->second, name, std::move(reply),
                      std::vector<unsigned char>(bytes, bytes + peer_size)});
}

void TestNameServer::Serve() {
  for (;;) {
    // Replies that are due go out first.
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      // A reply leaves the queue whether or not the send succeeds, but enters the answered log
      // only on success.
      if (::sendto(udp_fd_, it->reply.data(), it->reply.size(), 0,
                   reinterpret_cast<const sockaddr*>(it->peer.data()),
                   static_cast<socklen_t>(it->peer.size())) >= 0) {
        std::lock_guard lock(mutex_);
        answered_.push_back(it->name);
      }
      it = pending_.erase(it);
    }
    // A timeout of -1 lets poll sleep until a descriptor is ready; with replies pending, the
    // nearest due time wins.
    int wait_ms = -1;
    for (const Pending& pending : pending_) {
      // Rounded up so that poll does not return just before the reply is due: with 0.4 ms left it
      // waits 1 ms, where rounding down would give 0 and a busy loop.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(pending.due - now).count();
      const int left_ms = static_cast<int>(std::max<std::int64_t>(left, 0));
      wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
    }

    pollfd fds[3] = {{wake_fd_, POLLIN, 0}, {udp_fd_, POLLIN, 0}, {tcp_fd_, POLLIN, 0}};
    if (::poll(fds, 3, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the sockets, so a stop takes precedence over new queries, and replies not yet
    // due are dropped.
    if (fds[0].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      unsigned char query[512];
      sockaddr_in peer{};
      socklen_t peer_size = sizeof peer;
      const ssize_t n = ::recvfrom(udp_fd_, query, sizeof query, 0,
                                   reinterpret_cast<sockaddr*>(&peer), &peer_size);
      if (n > 0) Take(query, static_cast<std::size_t>(n), &peer, peer_size);
    }
    if (fds[2].revents & POLLIN) {
      const int fd = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) held_.push_back(fd);  // held open, never answered
    }
  }
}

ProcessResult RunBehindSilentNameServer(const std::string& gtest_filter, const char* inside) {
  ProcessOptions options;
  options.args = {"--gtest_filter=" + gtest_filter, "--gtest_also_run_disabled_tests"};
  options.env[inside] = "1";
  options.time_limit = std::chrono::minutes(3);
  NamespaceOptions ns;
  ns.hosts = "127.0.0.1 localhost\n";
  ns.resolv_conf = kSilentResolvConf;
  ns.private_network = true;
  // The link is resolved here because /proc/self/exe, opened by the shell inside the namespace,
  // would name the shell.
  return RunInPrivateNamespace(std::filesystem::read_symlink("/proc/self/exe").string(), options, ns);
}

}  // namespace imgcollect::test

/*
 * Runs an HTTP/1 server on loopback whose handler decides what goes out on the wire. In the usual
 * mode Serve cuts one request head after another from the connection's buffer, parses and records
 * it and calls the handler, until the handler chooses an end or no further head comes. In stream
 * mode the handler is called once, with a request that holds just the connection number, and
 * nothing is recorded. requests_ is shared between connection threads and guarded by mutex_.
 */
#include "support/http_raw.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace imgcollect::test {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

RawRequest ParseHead(std::string head, int connection) {
  RawRequest request;
  request.head = std::move(head);
  request.connection = connection;
  // The views below point into request.head, so the head has to be moved there first.
  std::string_view rest = request.head;
  const std::size_t line_end = rest.find("\r\n");
  const std::string_view line = rest.substr(0, line_end);
  const std::size_t first = line.find(' ');
  // The last space, so a target that itself contains spaces stays whole: "GET /a b HTTP/1.1" gives
  // "/a b".
  const std::size_t second = line.rfind(' ');
  request.method = std::string(line.substr(0, first));
  // With fewer than two spaces in the line the target stays empty.
  if (first != std::string_view::npos && second > first) {
    request.target = std::string(line.substr(first + 1, second - first - 1));
  }
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = header.find(':');
    // Also skips the empty line that closes the head.
    if (colon == std::string_view::npos) continue;
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(header.substr(0, colon)), std::string(value));
  }
  return request;
}

// The next request head on `wire`; nullopt once the peer or the server has
// gone. What follows the head stays in `buffer`.
std::optional<std::string> ReceiveHead(Wire& wire, std::string& buffer) {
  for (;;) {
    // The buffer is tried before the wire, because a client may have sent several requests at
    // once.
    if (std::optional<std::string> head = TakeHead(buffer)) return head;
    if (!wire.ReceiveMore(buffer)) return std::nullopt;
  }
}

}  // namespace

std::string RawRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Header names are compared without regard to case; the first match wins, and an absent one
    // gives "".
    if (Lower(key) == Lower(name)) return value;
  }
  return {};
}

void RawConnection::Tunnel(int port) {
  // Called before anything can fail, so it also holds for the early return below.
  Close();
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(upstream);
    return;
  }
  // Slot 0 is the client, slot 1 the upstream, so 1 - i is the other side.
  pollfd fds[2] = {{wire_.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
  char buffer[16384];
  while (!server_.listener_.stopping()) {
    // The 100 ms limit lets the loop notice a stopping server even when both sides are silent.
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      const int to = fds[1 - i].fd;
      // The count is tested before the cast, as -1 would become a huge size. When either side
      // closes or fails, both directions end.
      open = n > 0 && SendAll(to, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (!open) break;
  }
  ::close(upstream);
}

std::optional<std::string> RawConnection::Receive(std::size_t size) {
  while (unread_.size() < size) {
    // On failure the bytes received so far stay in unread_.
    if (!wire_.ReceiveMore(unread_)) return std::nullopt;
  }
  std::string taken = unread_.substr(0, size);
  unread_.erase(0, size);
  return taken;
}

bool RawConnection::Wait(std::chrono::milliseconds duration) { return server_.listener_.Wait(duration); }

RawHttpServer::RawHttpServer(Handler handler, bool ipv6)
    : RawHttpServer(std::move(handler), ipv6, /*stream=*/false, /*tls=*/nullptr) {}

RawHttpServer::RawHttpServer(Handler handler, const TlsServerOptions& tls)
    : RawHttpServer(std::move(handler), /*ipv6=*/false, /*stream=*/false, &tls) {}

RawHttpServer::RawHttpServer(Handler handler, bool ipv6, bool stream, const TlsServerOptions* tls)
    : handler_(std::move(handler)),
      ipv6_(ipv6),
      stream_(stream),
      tls_(tls != nullptr ? std::make_unique<TlsContext>(*tls) : nullptr),
      listener_(ipv6) {
  // Started last, since a connection may use the handler and the TLS context at once.
  listener_.Start([this](int fd, int connection) { Serve(fd, connection); });
}

// Ends the connections while the members they use still exist.
RawHttpServer::~RawHttpServer() { listener_.Stop(); }

std::string RawHttpServer::Url(std::string_view path) const {
  // An IPv6 address needs brackets in a URL, to keep its colons apart from the port's.
  return std::string(tls_ ? "https://" : "http://") + (ipv6_ ? "[::1]:" : "127.0.0.1:") +
         std::to_string(port()) + std::string(path);
}

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string RawHttpServer::Reply(int status, std::string_view body,
                                 std::string_view extra_headers) {
  // The blank line follows extra_headers directly, so each header in it must bring its own line
  // end, as in "X: 1\r\n".
  return "HTTP/1.1 " + std::to_string(status) +
         " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

std::unique_ptr<RawHttpServer> RawHttpServer::Stream(Handler handler) {
  return std::unique_ptr<RawHttpServer>(
      new RawHttpServer(std::move(handler), /*ipv6=*/false, /*stream=*/true, /*tls=*/nullptr));
}

void RawHttpServer::Serve(int fd, int connection) {
  Wire wire(listener_, fd, tls_.get());
  // Kept outside the loop, so bytes read beyond one head are there for the next.
  std::string buffer;
  std::optional<Wire::End> end;
  if (wire.ok() && stream_) {
    RawRequest request;
    request.connection = connection;
    RawConnection conn(*this, wire, buffer);
    handler_(request, conn);
    end = conn.end_;
  }
  while (wire.ok() && !stream_) {
    std::optional<std::string> head = ReceiveHead(wire, buffer);
    if (!head) break;
    RawRequest request = ParseHead(std::move(*head), connection);
    {
      // Recorded before the handler answers, and unlocked before it runs, so it may call
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    RawConnection conn(*this, wire, buffer);
    handler_(request, conn);
    end = conn.end_;
    if (end) break;
  }
  // A handler that chose no end gets the orderly one.
  wire.Finish(end.value_or(Wire::End::kOrderly));
}

}  // namespace imgcollect::test

// A small HTTP/1.1 server on loopback for tests that need exact bytes: it
// records every request head as received and answers through a handler that
// writes raw bytes, may wait between them, may close the connection, or may
// turn it into a tunnel to another local port (a proxy's CONNECT).
// Each connection runs on its own thread; the destructor stops everything
// (waits inside handlers end at once) and joins.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_listener.h"

namespace imgcollect::test {

struct RawRequest {
  std::string head;  // request line and headers, as received
  std::string method;
  std::string target;                                        // as on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  int connection = 0;                                        // 1 for the first accepted connection
  std::string Header(std::string_view name) const;           // first value, "" when absent
};

class RawHttpServer;

// The handler's side of one connection.
class RawConnection {
 public:
  // Sends bytes; false once the peer or the server has gone.
  bool Send(std::string_view bytes);
  // Reads exactly `size` more bytes; nullopt once the peer or the server has
  // gone.
  std::optional<std::string> Receive(std::size_t size);
  // Waits, unless the server stops first (then false).
  bool Wait(std::chrono::milliseconds duration);
  // Closes the connection after the handler returns.
  void Close() { close_ = true; }
  // Relays bytes both ways between this connection and 127.0.0.1:`port`
  // until one side closes or the server stops (a CONNECT tunnel); the
  // connection is closed afterwards.
  void Tunnel(int port);

 private:
  friend class RawHttpServer;
  RawConnection(RawHttpServer& server, int fd, std::string& unread)
      : server_(server), fd_(fd), unread_(unread) {}
  RawHttpServer& server_;
  int fd_;
  std::string& unread_;  // received and not yet taken
  bool close_ = false;
};

class RawHttpServer {
 public:
  using Handler = std::function<void(const RawRequest&, RawConnection&)>;

  // Listens on 127.0.0.1 (or ::1 with `ipv6`) on a free port.
  explicit RawHttpServer(Handler handler, bool ipv6 = false);

  // A server for another protocol: the handler runs once for each accepted
  // connection, before anything is read, with a request that carries only
  // the connection's number; it reads with Receive.
  static std::unique_ptr<RawHttpServer> Stream(Handler handler);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "/") const;

  std::vector<RawRequest> requests() const;
  int connections() const { return listener_.connections(); }

  // A complete response with Content-Length (and extra header lines, each
  // ending in "\r\n").
  static std::string Reply(int status, std::string_view body, std::string_view extra_headers = {});

 private:
  friend class RawConnection;
  RawHttpServer(Handler handler, bool ipv6, bool stream);
  void Serve(int fd, int connection);

  Handler handler_;
  bool ipv6_;
  bool stream_;
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
  LoopbackListener listener_;
};

}  // namespace imgcollect::test

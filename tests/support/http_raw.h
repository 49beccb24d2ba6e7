// A small HTTP/1.1 server on loopback for tests that need exact bytes: it
// records every request head as received and answers through a handler that
// writes raw bytes, may wait between them, may close the connection, or may
// turn it into a tunnel to another local port (a proxy's CONNECT).
// Each connection runs on its own thread; the destructor stops everything
// (waits inside handlers end at once) and joins.
//
// Over TLS the handler writes the same way, and chooses the TLS records too:
//
//   test::RawHttpServer server(handler, test::TlsServerOptions{pki.server_cert, pki.server_key});
//   // in the handler: c.Send(head); c.Wait(200ms); c.SendRecords({"hello", extra});
//   //                 c.Fin(); c.Close();   // a FIN without close_notify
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
#include "support/tls_wire.h"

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
  // Sends bytes in one write (over TLS: in one record, up to 16 KiB); false
  // once the peer or the server has gone.
  bool Send(std::string_view bytes) { return wire_.Send(bytes); }
  // Sends each piece in a TLS record of its own, all in one write (plain:
  // the pieces one after another).
  bool SendRecords(const std::vector<std::string>& pieces) { return wire_.SendRecords(pieces); }
  // Reads exactly `size` more bytes; nullopt once the peer or the server has
  // gone.
  std::optional<std::string> Receive(std::size_t size);
  // Waits, unless the server stops first (then false).
  bool Wait(std::chrono::milliseconds duration);
  // Closes the connection after the handler returns: over TLS with a
  // close_notify first, unless CloseNotify or Fin came before.
  void Close() { end_ = Wire::End::kOrderly; }
  // Resets the connection (RST) after the handler returns.
  void Reset() { end_ = Wire::End::kReset; }
  // Sends a TLS close_notify now (nothing on a plain connection: false).
  bool CloseNotify() { return wire_.CloseNotify(); }
  // Sends a FIN now, without close_notify; nothing more can be sent.
  void Fin() { wire_.Fin(); }
  // Relays bytes both ways between this connection and 127.0.0.1:`port`
  // until one side closes or the server stops (a CONNECT tunnel); the
  // connection is closed afterwards. Plain connections only.
  void Tunnel(int port);

 private:
  friend class RawHttpServer;
  RawConnection(RawHttpServer& server, Wire& wire, std::string& unread)
      : server_(server), wire_(wire), unread_(unread) {}
  RawHttpServer& server_;
  Wire& wire_;
  std::string& unread_;  // received and not yet taken
  std::optional<Wire::End> end_;
};

class RawHttpServer {
 public:
  using Handler = std::function<void(const RawRequest&, RawConnection&)>;

  // Listens on 127.0.0.1 (or ::1 with `ipv6`) on a free port.
  explicit RawHttpServer(Handler handler, bool ipv6 = false);
  // The same over TLS, on 127.0.0.1.
  RawHttpServer(Handler handler, const TlsServerOptions& tls);

  // A server for another protocol: the handler runs once for each accepted
  // connection, before anything is read, with a request that carries only
  // the connection's number; it reads with Receive.
  static std::unique_ptr<RawHttpServer> Stream(Handler handler);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return listener_.port(); }
  // "http://127.0.0.1:<port>" followed by `path` ("https://..." over TLS).
  std::string Url(std::string_view path = "/") const;

  std::vector<RawRequest> requests() const;
  int connections() const { return listener_.connections(); }

  // A complete response with Content-Length (and extra header lines, each
  // ending in "\r\n").
  static std::string Reply(int status, std::string_view body, std::string_view extra_headers = {});

 private:
  friend class RawConnection;
  RawHttpServer(Handler handler, bool ipv6, bool stream, const TlsServerOptions* tls);
  void Serve(int fd, int connection);

  Handler handler_;
  bool ipv6_;
  bool stream_;
  std::unique_ptr<TlsContext> tls_;  // null: plain
  mutable std::mutex mutex_;
  std::vector<RawRequest> requests_;
  LoopbackListener listener_;
};

}  // namespace imgcollect::test

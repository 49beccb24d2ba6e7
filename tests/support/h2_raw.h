// An HTTP/2 server on loopback, over TLS with ALPN h2, for tests that need
// exact frames: it reads the client's preface and frames, acknowledges its
// SETTINGS and answers its PINGs, decodes each request's header block
// (HPACK, by nghttp2's inflater), records every request and every frame the
// client sent, and answers each request through a handler that writes any
// frames at all, in any order, malformed ones included: one write (one TLS
// record up to 16 KiB) or several, pauses, close_notify, FIN, reset.
//
//   test::H2Server server({pki.server_cert, pki.server_key},
//                         [](const test::H2Request& r, test::H2Connection& c) {
//     if (r.path() == "/good") {
//       c.Send(h2::Response(r.stream, 200, "fine"));   // HEADERS, DATA with END_STREAM
//     } else {
//       c.Send(h2::Headers(r.stream, {{":status", "200"}}) + h2::Data(r.stream, "hel"));
//       c.Wait(200ms);
//       c.Send(h2::RstStream(r.stream, h2::kNoError));
//     }
//   });
//   ... WebGet(client, server.Url("/a.jpg"), ...) ...
//
// The handler runs on the connection's thread: frames that arrive meanwhile
// wait until it returns. Each connection runs on its own thread; the
// destructor stops everything (waits inside handlers end at once) and joins.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback_listener.h"
#include "support/tls_wire.h"

namespace imgcollect::test {

// Building frames, as bytes: concatenate them for one write.
namespace h2 {

// Frame types (RFC 9113, 6).
inline constexpr std::uint8_t kData = 0x0;
inline constexpr std::uint8_t kHeaders = 0x1;
inline constexpr std::uint8_t kPriority = 0x2;
inline constexpr std::uint8_t kRstStream = 0x3;
inline constexpr std::uint8_t kSettings = 0x4;
inline constexpr std::uint8_t kPushPromise = 0x5;
inline constexpr std::uint8_t kPing = 0x6;
inline constexpr std::uint8_t kGoaway = 0x7;
inline constexpr std::uint8_t kWindowUpdate = 0x8;
inline constexpr std::uint8_t kContinuation = 0x9;

// Flags.
inline constexpr std::uint8_t kEndStream = 0x1;  // DATA, HEADERS
inline constexpr std::uint8_t kAck = 0x1;        // SETTINGS, PING
inline constexpr std::uint8_t kEndHeaders = 0x4;
inline constexpr std::uint8_t kPadded = 0x8;
inline constexpr std::uint8_t kPriorityFlag = 0x20;

// Error codes (7).
inline constexpr std::uint32_t kNoError = 0x0;
inline constexpr std::uint32_t kProtocolError = 0x1;
inline constexpr std::uint32_t kInternalError = 0x2;
inline constexpr std::uint32_t kFlowControlError = 0x3;
inline constexpr std::uint32_t kStreamClosed = 0x5;
inline constexpr std::uint32_t kFrameSizeError = 0x6;
inline constexpr std::uint32_t kRefusedStream = 0x7;
inline constexpr std::uint32_t kCancel = 0x8;

// Settings (6.5.2).
inline constexpr std::uint16_t kHeaderTableSize = 0x1;
inline constexpr std::uint16_t kEnablePush = 0x2;
inline constexpr std::uint16_t kMaxConcurrentStreams = 0x3;
inline constexpr std::uint16_t kInitialWindowSize = 0x4;
inline constexpr std::uint16_t kMaxFrameSize = 0x5;
inline constexpr std::uint16_t kMaxHeaderListSize = 0x6;

// The largest frame payload a peer takes unless its SETTINGS allow more.
inline constexpr std::size_t kDefaultMaxFrameSize = 16384;

// The client's connection preface (3.4).
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using Fields = std::vector<std::pair<std::string, std::string>>;

// The 9 bytes of a frame head, whatever length it claims (follow it with
// other bytes for a frame whose length lies).
std::string FrameHead(std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                      std::uint32_t stream);
// A whole frame: its head and `payload`.
std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload);
// An HPACK header block of literal fields without indexing, each name and
// value as given (no Huffman coding, no table).
std::string HpackBlock(const Fields& fields);

// HEADERS with the block of `fields` (END_HEADERS unless `flags` says
// otherwise: then CONTINUATION frames follow).
std::string Headers(std::uint32_t stream, const Fields& fields, std::uint8_t flags = kEndHeaders);
std::string Continuation(std::uint32_t stream, std::string_view block,
                         std::uint8_t flags = kEndHeaders);
// DATA; with `padding`, PADDED and that many zero bytes after the data.
std::string Data(std::uint32_t stream, std::string_view bytes, std::uint8_t flags = 0,
                 std::optional<std::uint8_t> padding = std::nullopt);
// `bytes` in DATA frames of at most 16 KiB (none for no bytes), the last
// with END_STREAM when `end_stream`.
std::string Body(std::uint32_t stream, std::string_view bytes, bool end_stream);
std::string RstStream(std::uint32_t stream, std::uint32_t error);
std::string Goaway(std::uint32_t last_stream, std::uint32_t error, std::string_view debug = {});
// PUSH_PROMISE on `stream` for `promised`, with the request's fields.
std::string PushPromise(std::uint32_t stream, std::uint32_t promised, const Fields& fields,
                        std::uint8_t flags = kEndHeaders);
std::string Settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings);
std::string SettingsAck();
std::string WindowUpdate(std::uint32_t stream, std::uint32_t increment);
// PING with 8 bytes of `opaque` (cut or filled with zeros).
std::string Ping(std::string_view opaque, bool ack = false);

// A whole response on `stream`: HEADERS (":status", then `fields`), then the
// body in DATA frames of at most 16 KiB, the last with END_STREAM (an empty
// body puts END_STREAM on the HEADERS).
std::string Response(std::uint32_t stream, int status, std::string_view body,
                     const Fields& fields = {});

}  // namespace h2

// A request as decoded from its HEADERS (and CONTINUATION) frames.
struct H2Request {
  int connection = 0;  // 1 for the first accepted connection
  std::uint32_t stream = 0;
  h2::Fields fields;  // pseudo-fields included, in the order received
  // The first value of `name` (lower case, as on the wire); "" when absent.
  std::string Field(std::string_view name) const;
  std::string path() const { return Field(":path"); }
};

// A frame a client sent.
struct H2Frame {
  int connection = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

class H2Server;

// The handler's side of one connection.
class H2Connection {
 public:
  int number() const { return number_; }
  // Sends bytes (frames, or anything) in one write: one TLS record up to
  // 16 KiB. False once the peer or the server has gone.
  bool Send(std::string_view bytes) { return wire_.Send(bytes); }
  // Sends each piece in a TLS record of its own, all in one write.
  bool SendRecords(const std::vector<std::string>& pieces) { return wire_.SendRecords(pieces); }
  // Waits, unless the server stops first (then false).
  bool Wait(std::chrono::milliseconds duration);
  // Sends a TLS close_notify now.
  bool CloseNotify() { return wire_.CloseNotify(); }
  // Sends a FIN now, without close_notify; nothing more can be sent.
  void Fin() { wire_.Fin(); }
  // Closes the connection after the handler returns (with a close_notify
  // first, unless CloseNotify or Fin came before).
  void Close() { end_ = Wire::End::kOrderly; }
  // Resets the connection (RST) after the handler returns.
  void Reset() { end_ = Wire::End::kReset; }

 private:
  friend class H2Server;
  H2Connection(H2Server& server, Wire& wire, int number)
      : server_(server), wire_(wire), number_(number) {}
  H2Server& server_;
  Wire& wire_;
  int number_;
  std::optional<Wire::End> end_;
};

struct H2ServerOptions {
  std::filesystem::path cert;  // the server's certificate, PEM
  std::filesystem::path key;   // its private key, PEM
  // Agreed by ALPN when the client offers it (see TlsServerOptions).
  std::vector<std::string> alpn = {"h2"};
  // Sent as soon as the handshake is done: the server's connection preface.
  std::string preface = h2::Settings({});
  // When set, a connection that did not agree on h2 by ALPN (put
  // "http/1.1" in `alpn` for that) is answered as HTTP/1.1: each request
  // head that comes on it gets these bytes, and is recorded with its path
  // (stream 0).
  std::string http1_answer{};
};

class H2Server {
 public:
  using Handler = std::function<void(const H2Request&, H2Connection&)>;

  // Listens on 127.0.0.1 on a free port.
  H2Server(H2ServerOptions options, Handler handler);
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  int port() const { return listener_.port(); }
  // "https://<host>:<port>" followed by `path`.
  std::string Url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;

  std::vector<H2Request> requests() const;
  // Every frame the clients sent, in the order read (those of one connection
  // in their order).
  std::vector<H2Frame> frames() const;
  int connections() const { return listener_.connections(); }

 private:
  friend class H2Connection;
  void Serve(int fd, int connection);
  // Reads and answers frames until the connection is done with; how it ends.
  Wire::End Converse(Wire& wire, int connection);
  // Answers HTTP/1.1 request heads with options_.http1_answer.
  Wire::End AnswerHttp1(Wire& wire, int connection);

  H2ServerOptions options_;
  Handler handler_;
  TlsContext tls_;
  mutable std::mutex mutex_;
  std::vector<H2Request> requests_;
  std::vector<H2Frame> frames_;
  LoopbackListener listener_;
};

}  // namespace imgcollect::test

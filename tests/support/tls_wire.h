// The byte stream of one connection that a raw loopback server accepted, as
// its handler writes to it: plain TCP, or TLS whose server side OpenSSL runs
// over memory buffers, so that the test decides what goes into each TLS
// record and each TCP write, and how the connection ends: a close_notify, a
// FIN without one, or a reset.
//
//   test::TlsContext context({pki.server_cert, pki.server_key});   // ALPN http/1.1
//   test::Wire wire(listener, fd, &context);   // the handshake
//   wire.SendRecords({"hello", "HTTP/1.1 200 OK\r\n..."});   // two records, one write
//   wire.Fin();                                // a FIN without close_notify
//   wire.Finish(test::Wire::End::kOrderly);
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback_listener.h"

namespace imgcollect::test {

struct TlsServerOptions {
  std::filesystem::path cert;  // the server's certificate, PEM
  std::filesystem::path key;   // its private key, PEM
  // The protocols the server agrees to by ALPN, in its order of preference:
  // the first of them that the client offers is chosen; none in common (or
  // an empty list) means no ALPN at all, and clients then speak HTTP/1.1.
  std::vector<std::string> alpn = {"http/1.1"};
};

// A server's OpenSSL context: certificate, key, ALPN choice. TLS 1.2 and 1.3.
class TlsContext {
 public:
  // Throws std::runtime_error when the certificate or key cannot be used.
  explicit TlsContext(const TlsServerOptions& options);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return context_; }

 private:
  SSL_CTX* context_ = nullptr;
  std::string alpn_;  // the protocols in ALPN's wire form (length-prefixed)
};

class Wire {
 public:
  enum class End {
    kOrderly,  // a close_notify over TLS unless one or a FIN went already, a FIN, a close
    kReset,    // an abortive close: the peer sees a reset (RST)
  };

  // Takes an accepted connection of `listener`; with `tls` the server's
  // handshake runs first (ok() tells whether it succeeded).
  Wire(LoopbackListener& listener, int fd, const TlsContext* tls);
  // Frees the TLS state; the connection itself ends with Finish.
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // The protocol agreed by ALPN; "" for none (and on plain connections).
  std::string alpn() const;

  // One TCP write of `bytes`; over TLS they go in one record (OpenSSL cuts
  // more than 16 KiB into records of 16 KiB). False once the peer or the
  // listener has gone.
  bool Send(std::string_view bytes);
  // One TCP write holding one TLS record for each piece (plain: the pieces
  // one after another).
  bool SendRecords(const std::vector<std::string>& pieces);
  // Appends what arrives next (decrypted) to `into`; false once the peer has
  // closed its side (by close_notify or FIN), the connection failed, or the
  // listener stops.
  bool ReceiveMore(std::string& into);

  // Sends a close_notify now (TLS only, once). False when it could not go.
  bool CloseNotify();
  // Sends a FIN now: nothing more can be sent, and no close_notify follows.
  void Fin();
  // Ends the connection and hands it back to the listener. An orderly end
  // first reads what has arrived, so that closing sends no reset.
  void Finish(End end);

 private:
  bool Handshake();
  // Appends what the socket gives next; false at EOF, on an error or once
  // the listener stops.
  bool ReceiveRaw(std::string& into);
  // The same into OpenSSL's input.
  bool Fill();
  // Sends what OpenSSL has written so far, in one TCP write.
  bool Flush();

  LoopbackListener& listener_;
  int fd_;
  SSL* ssl_ = nullptr;
  BIO* input_ = nullptr;   // owned by ssl_
  BIO* output_ = nullptr;  // owned by ssl_
  bool ok_ = false;
  bool notified_ = false;  // a close_notify went
  bool fin_ = false;       // a FIN went
};

}  // namespace imgcollect::test

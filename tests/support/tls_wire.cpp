/*
 * Carries one accepted connection as plain TCP or as the server side of TLS, with OpenSSL kept
 * away from the socket. OpenSSL reads and writes two memory BIOs: Fill moves received bytes into
 * one, Flush empties the other into a single send, and the handshake, reads, writes and
 * close_notify go through these two. A null ssl_ marks a plain connection, whose sends and
 * receives use the socket directly. Finish, not the destructor, gives the descriptor back to the
 * listener.
 */
#include "support/tls_wire.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace imgcollect::test {
namespace {

// How often a wait for bytes looks whether the listener stops.
constexpr int kPollMilliseconds = 100;

int SelectProtocol(SSL*, const unsigned char** out, unsigned char* out_length,
                   const unsigned char* offered, unsigned int offered_length, void* ours) {
  const auto* wanted = static_cast<const std::string*>(ours);
  unsigned char* chosen = nullptr;
  // Our list first: SSL_select_next_proto takes the server's order.
  if (SSL_select_next_proto(&chosen, out_length,
                            reinterpret_cast<const unsigned char*>(wanted->data()),
                            static_cast<unsigned int>(wanted->size()), offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    // Without a match the handshake goes on with no ALPN in the reply; what the call left in
    // chosen is not used.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TlsContext::TlsContext(const TlsServerOptions& options) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(context_, options.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // A constructor that throws gets no destructor call, so the context has to be freed here.
    SSL_CTX_free(context_);
    throw std::runtime_error("the test server's certificate or key cannot be used");
  }
  for (const std::string& protocol : options.alpn) {
    // One length byte, then the name: http/1.1 becomes the byte 8 and its eight characters. A name
    // must therefore have 1 to 255 bytes.
    alpn_.push_back(static_cast<char>(protocol.size()));
    alpn_ += protocol;
  }
  // OpenSSL keeps the address of alpn_, so this object must stay alive while handshakes run.
  if (!alpn_.empty()) SSL_CTX_set_alpn_select_cb(context_, &SelectProtocol, &alpn_);
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

Wire::Wire(LoopbackListener& listener, int fd, const TlsContext* tls)
    : listener_(listener), fd_(fd) {
  if (tls == nullptr) {
    ok_ = true;
    return;
  }
  ssl_ = SSL_new(tls->get());
  input_ = BIO_new(BIO_s_mem());
  output_ = BIO_new(BIO_s_mem());
  if (ssl_ == nullptr || input_ == nullptr || output_ == nullptr) {
    // Until SSL_set_bio the BIOs do not belong to ssl_, so each is freed by itself; the free
    // functions accept null.
    SSL_free(ssl_);
    BIO_free(input_);
    BIO_free(output_);
    ssl_ = nullptr;
    input_ = output_ = nullptr;
    return;
  }
  SSL_set_bio(ssl_, input_, output_);
  SSL_set_accept_state(ssl_);
  ok_ = Handshake();
}

Wire::~Wire() {
  SSL_free(ssl_);  // frees both memory BIOs
  // The error queue belongs to the thread; entries left in it could make SSL_get_error misjudge
  // the next connection served there.
  ERR_clear_error();
}

std::string Wire::alpn() const {
  if (ssl_ == nullptr) return {};
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &protocol, &length);
  return std::string(reinterpret_cast<const char*>(protocol), length);
}

bool Wire::Handshake() {
  for (;;) {
    const int done = SSL_do_handshake(ssl_);
    // Flushed before the result is looked at: the client answers only once it has our messages,
    // and a failed handshake may have left an alert to send.
    if (!Flush()) return false;
    if (done == 1) return true;
    if (SSL_get_error(ssl_, done) != SSL_ERROR_WANT_READ || !Fill()) return false;
  }
}

bool Wire::ReceiveRaw(std::string& into) {
  char chunk[16384];
  for (;;) {
    if (listener_.stopping()) return false;
    pollfd entry{fd_, POLLIN, 0};
    // The timeout brings the loop back to the stopping check while the peer is silent.
    if (::poll(&entry, 1, kPollMilliseconds) <= 0) continue;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

bool Wire::Fill() {
  std::string raw;
  return ReceiveRaw(raw) && BIO_write(input_, raw.data(), static_cast<int>(raw.size())) ==
                                static_cast<int>(raw.size());
}

bool Wire::Flush() {
  std::string out;
  char chunk[16384];
  for (int n = 0; (n = BIO_read(output_, chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out.empty() || (!listener_.stopping() && SendAll(fd_, out));
}

bool Wire::Send(std::string_view bytes) { return SendRecords({std::string(bytes)}); }

bool Wire::SendRecords(const std::vector<std::string>& pieces) {
  if (ssl_ == nullptr) {
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    return !listener_.stopping() && SendAll(fd_, joined);
  }
  for (const std::string& piece : pieces) {
    // An empty piece makes no record, and a write of zero bytes would be taken for a failure
    // below.
    if (piece.empty()) continue;
    // The memory BIO takes everything: one call is one record per 16 KiB.
    if (SSL_write(ssl_, piece.data(), static_cast<int>(piece.size())) <= 0) return false;
  }
  return Flush();
}

bool Wire::ReceiveMore(std::string& into) {
  if (ssl_ == nullptr) return ReceiveRaw(into);
  char chunk[16384];
  for (;;) {
    // Data waiting inside OpenSSL comes out first; the socket is read only when a whole record is
    // lacking.
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    // A read may also write (a reply to a key update).
    if (!fin_) Flush();
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !Fill()) return false;
  }
}

bool Wire::CloseNotify() {
  if (ssl_ == nullptr || notified_ || fin_) return false;
  notified_ = true;
  // Queues our close_notify without waiting for the peer's.
  SSL_shutdown(ssl_);
  return Flush();
}

void Wire::Fin() {
  if (fin_) return;
  fin_ = true;
  ::shutdown(fd_, SHUT_WR);
}

void Wire::Finish(End end) {
  if (end == End::kReset) {
    const linger abortive{1, 0};  // close() then sends RST
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    listener_.Release(fd_, /*shutdown_first=*/false);
    return;
  }
  CloseNotify();
  Fin();
  // Unread bytes at close() would turn the FIN into a reset.
  char chunk[16384];
  while (::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
  }
  listener_.Release(fd_, /*shutdown_first=*/false);
}

}  // namespace imgcollect::test

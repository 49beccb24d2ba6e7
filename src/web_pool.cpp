// The pool of a client: libcurl's long-lived handles and what the client
// knows of the connections in the pool.
#include "web_pool.h"

#include <algorithm>

#include "platform/socket.h"

#if IMGC_TLS_OPENSSL
#include <openssl/ssl.h>
#endif

namespace imgcollect::web {
namespace {

// CURLMOPT_QUICK_EXIT (libcurl 8.21 and later): a long option, number 21.
constexpr auto kCurlMultiQuickExit = static_cast<CURLMoption>(CURLOPTTYPE_LONG + 21);

#if IMGC_TLS_OPENSSL
// Where a TLS context keeps its pool (OpenSSL's slot of ours, taken once).
int TlsContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void OnTlsInfo(const SSL* tls, int where, int alert) {
  if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0 ||
      (alert & 0xff) != SSL_AD_CLOSE_NOTIFY) {
    return;
  }
  auto* pool =
      static_cast<ConnectionPool*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(tls), TlsContextIndex()));
  if (pool != nullptr && pool->closing_tls == tls) pool->close_notify = true;
}
#endif

}  // namespace

ConnectionPool::ConnectionPool() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi.reset(curl_multi_init());
  // From libcurl 8.21 on, name lookups run on threads of the multi handle,
  // and its cleanup waits for those still running unless told to leave
  // them, as CURLOPT_QUICK_EXIT does for each request (see Transfer::Send).
  // Earlier releases know no such option and refuse it, which changes
  // nothing.
  if (multi) (void)curl_multi_setopt(multi.get(), kCurlMultiQuickExit, 1L);
  share.reset(curl_share_init());
  if (share) {
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

ConnectionPool::~ConnectionPool() {
  spare.reset();
  multi.reset();  // closes every connection (OnCloseSocket is told of each)
  share.reset();
  curl_global_cleanup();
}

EasyHandle ConnectionPool::TakeEasy() {
  if (spare) return std::move(spare);
  return EasyHandle(curl_easy_init());
}

void ConnectionPool::GiveBack(EasyHandle easy, bool finished_normally) {
  if (spare || !finished_normally) return;
  curl_easy_reset(easy.get());  // drops every option, the callbacks' pointers included
  spare = std::move(easy);
}

void ConnectionPool::KeepIdleHttp1Connection(CURL* easy) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  long version = CURL_HTTP_VERSION_NONE;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
      socket == CURL_SOCKET_BAD ||
      curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK ||
      version >= CURL_HTTP_VERSION_2_0) {
    return;
  }
  if (std::find(idle_http1.begin(), idle_http1.end(), socket) == idle_http1.end()) {
    idle_http1.push_back(socket);
  }
}

void ConnectionPool::ShutDownIdleConnectionsWithInput() {
  if (transfers_in_multi > 0) return;
  std::erase_if(idle_http1, [](curl_socket_t socket) {
    if (!platform::SocketHasInput(socket)) return false;
    platform::ShutDownSocket(socket);
    return true;
  });
}

int ConnectionPool::OnCloseSocket(void* pool, curl_socket_t socket) {
  std::erase(static_cast<ConnectionPool*>(pool)->idle_http1, socket);
  return platform::CloseSocket(socket) ? 0 : 1;
}

#if IMGC_TLS_OPENSSL
CURLcode ConnectionPool::OnTlsContext(CURL*, void* context, void* pool) {
  auto* tls_context = static_cast<SSL_CTX*>(context);
  if (SSL_CTX_set_ex_data(tls_context, TlsContextIndex(), pool) != 1) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_info_callback(tls_context, &OnTlsInfo);
  return CURLE_OK;
}
#endif

}  // namespace imgcollect::web

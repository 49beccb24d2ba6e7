// The pool of a client: libcurl's handles that outlive one request (the
// multi handle with its connections, the share, the easy handle kept for the
// next request) and what the client knows of the connections in it (the
// idle HTTP/1 connections, the TLS connection whose close ends a body).
// Internal to the web module: the transfer (web_transfer.h) is its one user.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <vector>

namespace imgcollect::web {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// libcurl's global state is taken with the first pool and let go with the
// last (curl_global_init counts).
struct ConnectionPool {
  ConnectionPool();
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An easy handle with libcurl's defaults: the one kept from an earlier
  // request, or a new one (null when none can be made). Keeping one saves
  // setting up a handle anew for every request (libcurl takes and frees its
  // receive buffer with each request either way).
  EasyHandle TakeEasy();
  // Takes back a handle that is no longer in the multi handle. Only a handle
  // whose request libcurl finished normally is kept for the next request:
  // libcurl 7.88 frees a request's receive buffer only then, and refuses
  // CURLOPT_BUFFERSIZE on a handle that still holds one (a request that
  // ends before any connection exists, such as a name that does not resolve,
  // leaves it behind, and curl_easy_reset does not free it). Any other
  // handle is cleaned up.
  void GiveBack(EasyHandle easy, bool finished_normally);

  // --- Idle HTTP/1 connections ---
  //
  // The connections that carried an HTTP/1 response to its end and went back
  // to the pool, by their sockets. Nothing may arrive on such a connection
  // before it carries the next request: bytes there are left over from a
  // response that said it was complete, or the server closing it, and are
  // never to be read as the next response (RFC 9112 6.3). libcurl 7.88 takes
  // a pooled connection that holds input for alive and reuses it; so before
  // each request every such connection that holds input is shut down here,
  // and libcurl finds it ended and opens a new one. HTTP/2 connections are
  // not kept here: frames may come on them at any time, and libcurl reads
  // those itself.

  // Keeps the connection of a request that libcurl finished normally, once
  // it is back in the pool (libcurl names its socket only then), when it
  // speaks HTTP/1.
  void KeepIdleHttp1Connection(CURL* easy);
  // Shuts down every idle HTTP/1 connection that holds input; only while no
  // transfer is in the multi handle, when every one of them is idle.
  void ShutDownIdleConnectionsWithInput();
  // libcurl closes a socket of a connection (CURLOPT_CLOSESOCKETFUNCTION):
  // it is no longer an idle connection, whatever takes its number next.
  static int OnCloseSocket(void* pool, curl_socket_t socket);

  // --- The TLS closure of a body framed by its connection's close ---
  //
  // The TLS connection whose close ends the current body, and whether its
  // peer sent close_notify (told by OpenSSL's info callback, which every TLS
  // context of this pool's connections carries).
  const void* closing_tls = nullptr;
  bool close_notify = false;
#if IMGC_TLS_OPENSSL
  // libcurl hands over the TLS context of each new connection
  // (CURLOPT_SSL_CTX_FUNCTION): it is told of the alerts the peer sends, and
  // names this pool, which outlives every connection in it.
  static CURLcode OnTlsContext(CURL* easy, void* context, void* pool);
#endif

  // Set once an answer came on an HTTP/2 stream that the frames watch did
  // not see (libcurl reached nghttp2 some other way, or put its own callback
  // over the watch's): such a body cannot be verified, so every request
  // after it asks for HTTP/1.1 only.
  bool http1_only = false;

  int transfers_in_multi = 0;  // easy handles added to the multi handle
  std::vector<curl_socket_t> idle_http1;
  std::unique_ptr<CURLM, MultiCleanup> multi;
  std::unique_ptr<CURLSH, ShareCleanup> share;
  EasyHandle spare;
};

}  // namespace imgcollect::web

// What the frames of an HTTP/2 response say and libcurl 7.88 does not.
//
// libcurl ends an HTTP/2 transfer without complaint when the connection
// fails after the response head or the server resets the stream with
// NO_ERROR, as if the body were whole; and when a stream's end and a GOAWAY
// arrive in one read, it drops the last bytes of the stream. A stream is
// whole only when a frame carrying END_STREAM ends it (RFC 9113 8.1), and
// only its frames tell: this watch sees them as nghttp2 reads them for
// libcurl.
//
// It takes over the four nghttp2 functions with which libcurl registers its
// callbacks for frames received, frames sent, DATA and the close of a
// stream, puts its own callbacks in their place, and calls libcurl's after
// its own. Frames sent tell which stream each request went out on (libcurl
// 7.88 registers no callback for them, 8.x does, after the one for frames
// received: the watch's stays in front of it either way), and a GOAWAY that
// the client sends with an error ends every stream of its connection at once
// (libcurl 7.88 would wait for the time limit). Where libcurl is a shared
// library, the program defines those functions itself (the dynamic linker
// binds libcurl's calls to them) and finds nghttp2's own with dlsym; where
// libcurl and nghttp2 are linked in statically (the Windows build), the
// linker's --wrap hands libcurl's calls to them.
//
// Whether the watch is in effect is known per request: a request that went
// out on an HTTP/2 stream the watch saw has a record (StreamFrames::session
// is set). The transfer takes an HTTP/2 answer without one as unverifiable
// (libcurl reached nghttp2 some other way, or put its own callback over the
// watch's) and goes on over HTTP/1.1 instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace imgcollect::web {

// One response's stream, as its frames tell it.
struct StreamFrames {
  // The stream: its connection's nghttp2 session and its number, as the
  // request went out on it. libcurl sends a request again by itself on a new
  // connection when the first closed before any answer: the record then
  // starts anew with the new stream. Frames of any other stream that still
  // name the request's easy handle (an earlier stream that libcurl let go
  // without a proper end) are none of the record's.
  const void* session = nullptr;
  std::int32_t stream = 0;
  bool ended = false;  // a DATA or HEADERS frame with END_STREAM came
  // The stream closed before it ended (reset, or closed with its
  // connection): the error code it closed with.
  std::optional<std::uint32_t> cut;
  // The cut came from the client itself: it found the connection broken by
  // the server and sent GOAWAY with the error code in `cut`.
  bool connection_failed = false;
  // DATA that came in frames and that libcurl has not handed over yet.
  std::string undelivered;

  // Starts the record of the request that went out as `number` on
  // `on_session`.
  void Start(const void* on_session, std::int32_t number);
  // Takes `bytes` that libcurl hands over as the next bytes of the body;
  // false when they are not the DATA that came next.
  bool Deliver(std::string_view bytes);
  // Why the stream is not whole, for a read failure: "" when it is.
  std::string Problem() const;
};

// The record of the stream that the easy handle `easy` carries, or null when
// it carries none of ours. Defined by the transfer, which owns the records.
StreamFrames* FramesOfStream(void* easy);

// Whether libcurl registered its callbacks for frames received, DATA and
// stream closes through the watch (it does for every HTTP/2 connection it
// makes, so this holds from the first one on). A record starts only then.
bool FramesWatched();

}  // namespace imgcollect::web

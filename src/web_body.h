// Whether a response body came whole: one decision, from everything that
// tells (libcurl's end of the transfer, the head's framing, the HTTP/2
// frames, the TLS closure), as one named outcome.
//
// libcurl frames an HTTP/1 body itself (its Content-Length, its chunks, or
// the connection's close) and ends the transfer without complaint when that
// framing is met. Over TLS a close is an end only after the peer's
// close_notify (RFC 9112 9.8), which libcurl 7.88 does not ask for. Over
// HTTP/2 only a frame with END_STREAM ends a stream (RFC 9113 8.1): libcurl
// 7.88 also ends without complaint when the stream is reset with NO_ERROR
// or its connection fails, so its word counts for nothing there; the
// frames watch (web_h2_frames.h) tells.
#pragma once

#include <cstdint>
#include <string>

#include "web_h2_frames.h"
#include "web_head.h"

namespace imgcollect::web {

// How a body ended, or that it has not yet.
enum class BodyEnd {
  // Not ended: libcurl goes on with the transfer.
  kStillComing,

  // Whole.
  kLengthReached,  // HTTP/1: the Content-Length came, all of it and no more
  kLastChunk,      // HTTP/1: the chunk of size zero came (then any trailers)
  kClosed,         // HTTP/1, framed by its connection: the connection closed,
                   // over TLS after the peer's close_notify (plain http, and
                   // Windows' Schannel, which fails a bare close itself:
                   // libcurl's word)
  kNoBody,         // HTTP/1: a status that has no body (204, 304)
  kEndStream,      // HTTP/2: a frame with END_STREAM came; DATA that libcurl
                   // left out after it is the body's end
  kDeclaredLength, // HTTP/2 with a content-length: libcurl ended the
                   // transfer without error, which it does once all of that
                   // length came, before the END_STREAM of any trailers
                   // (nghttp2 refuses DATA beyond the length, and libcurl
                   // fails a stream that ends short of it itself)

  // Not whole: the body is a read failure.
  kOutOfStep,            // HTTP/2: libcurl handed over bytes that are not the
                         // DATA that came next (the transfer was ended there)
  kClosedWithoutNotify,  // HTTP/1 framed by its connection, over TLS: closed
                         // without close_notify (kClosedWithoutNotify)
  kConnectionGivenUp,    // HTTP/2: the client sent GOAWAY with an error (it
                         // found the connection broken) before END_STREAM
  kStreamCut,            // HTTP/2: the stream was reset, or closed with its
                         // connection, or libcurl ended it, before END_STREAM
  kTransferFailed,       // libcurl ended the transfer with an error (its
                         // time limit, a trailer line too long, a cut
                         // connection, ...): the failure is libcurl's code
};

// Whether `end` is one of the whole outcomes.
bool IsWhole(BodyEnd end);

// What tells how the body of the current response ended.
struct BodyEvidence {
  const ResponseHead& head;
  bool http2 = false;           // the response came on an HTTP/2 stream the watch saw
  const StreamFrames& frames;   // that stream, as its frames told it
  bool libcurl_done = false;    // libcurl is done with the transfer...
  int curl_result = 0;          // ...with this CURLcode
  bool out_of_step = false;     // libcurl's bytes were not the stream's DATA
  // Over TLS, for a body framed by its connection: the peer sent
  // close_notify (true where nothing can tell: plain http, Schannel).
  bool closed_with_notify = true;
};

// Decides how the body ended; every caller takes this answer.
BodyEnd JudgeBodyEnd(const BodyEvidence& evidence);

}  // namespace imgcollect::web

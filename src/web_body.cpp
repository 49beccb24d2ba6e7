// The body of a response: taken from libcurl piece by piece as the caller
// reads it, and judged whole or not once it ends (web_body.h).
#include "web_body.h"

#include <curl/curl.h>

#include <algorithm>

#include "web_pool.h"
#include "web_transfer.h"

namespace imgcollect::web {
namespace {

// How much of the body may wait unread before the transfer pauses until the
// caller reads: more than libcurl's receive buffer, so that a body on a fast
// link comes in large pieces, small enough that memory stays flat.
constexpr std::size_t kUnreadBodyLimit = 256 * 1024;

// What of a redirect response's body has arrived with its head is dropped, up
// to this size, so that its connection can serve the next request; a larger
// one closes the connection.
constexpr std::size_t kRedirectBodyDropLimit = 2 * 1024;

// The cause of a body whose bytes from libcurl are not its DATA frames'.
constexpr std::string_view kOutOfStep = "HTTP/2 body out of step with its DATA frames";

}  // namespace

bool IsWhole(BodyEnd end) {
  switch (end) {
    case BodyEnd::kLengthReached:
    case BodyEnd::kLastChunk:
    case BodyEnd::kNoBody:
    case BodyEnd::kClosed:
    case BodyEnd::kEndStream:
    case BodyEnd::kDeclaredLength:
      return true;
    case BodyEnd::kStillComing:
    case BodyEnd::kOutOfStep:
    case BodyEnd::kClosedWithoutNotify:
    case BodyEnd::kConnectionGivenUp:
    case BodyEnd::kStreamCut:
    case BodyEnd::kTransferFailed:
      return false;
  }
  return false;
}

BodyEnd JudgeBodyEnd(const BodyEvidence& evidence) {
  const StreamFrames& frames = evidence.frames;
  // The client gave the connection up: the stream will not end, whatever
  // libcurl still does with it.
  if (evidence.http2 && frames.connection_failed) return BodyEnd::kConnectionGivenUp;
  if (!evidence.libcurl_done) return BodyEnd::kStillComing;
  if (evidence.out_of_step) return BodyEnd::kOutOfStep;
  if (evidence.http2) {
    if (frames.ended) return BodyEnd::kEndStream;  // whatever libcurl said after the end
    if (evidence.curl_result != CURLE_OK) return BodyEnd::kTransferFailed;
    // libcurl ends the transfer without error once the declared length has
    // come, before the END_STREAM of trailers that may follow (nghttp2 holds
    // the DATA to that length), and never short of it: it fails a body that
    // ends before its content-length itself, as a partial file ("end of
    // response with N bytes missing", "transfer closed with N bytes remaining
    // to read"), however the stream ends.
    if (evidence.head.content_length) return BodyEnd::kDeclaredLength;
    return BodyEnd::kStreamCut;
  }
  if (evidence.curl_result != CURLE_OK) return BodyEnd::kTransferFailed;
  const ResponseHead& head = evidence.head;
  if (head.chunked) return BodyEnd::kLastChunk;
  if (head.content_length) return BodyEnd::kLengthReached;
  if (head.ends_with_close) {
    return evidence.closed_with_notify ? BodyEnd::kClosed : BodyEnd::kClosedWithoutNotify;
  }
  return BodyEnd::kNoBody;
}

BodyEnd Transfer::JudgeEnd() const {
  return JudgeBodyEnd(BodyEvidence{
      .head = head(),
      .http2 = now_.http2,
      .frames = now_.frames,
      .libcurl_done = phase_ == Phase::kComplete,
      .curl_result = now_.curl_result,
      .out_of_step = now_.out_of_step,
      .closed_with_notify = ClosedWithNotify(),
  });
}

Error Transfer::FailureOfBody(BodyEnd end) const {
  switch (end) {
    case BodyEnd::kOutOfStep:
      return Error{std::string(kOutOfStep), ErrorKind::kRead};
    case BodyEnd::kClosedWithoutNotify:
      return Error{std::string(kClosedWithoutNotify), ErrorKind::kRead};
    case BodyEnd::kTransferFailed:
      return FailureOf(now_.curl_result, Stage::kBody);
    default:
      return Error{now_.frames.Problem(), ErrorKind::kRead};
  }
}

bool Transfer::TakeBody(std::string_view bytes) {
  if (now_.http2 && !now_.frames.Deliver(bytes)) {
    now_.out_of_step = true;
    return false;
  }
  now_.body_bytes += bytes.size();
  // Bytes after a body that its length ends are left over: the connection
  // must not carry another request (RFC 9112 6.3).
  const std::optional<std::uint64_t>& declared = head().content_length;
  if (!now_.http2 && declared && now_.body_bytes == *declared && TlsHoldsMore()) ForbidReuse();
  return true;
}

std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& transfer = *static_cast<Transfer*>(self);
  Exchange& now = transfer.now_;
  const std::size_t length = size * count;
  switch (transfer.phase_) {
    case Phase::kDroppingBody:
      now.dropped += length;
      if (now.dropped > kRedirectBodyDropLimit) return 0;
      return transfer.TakeBody(std::string_view(data, length)) ? length : 0;
    case Phase::kBody: {
      const std::size_t unread = now.unread.size() - now.unread_at;
      if (unread > 0 && unread + length > kUnreadBodyLimit) {
        transfer.GoPhase(Phase::kPaused);
        return CURL_WRITEFUNC_PAUSE;
      }
      if (!transfer.TakeBody(std::string_view(data, length))) return 0;
      now.unread.erase(0, now.unread_at);
      now.unread_at = 0;
      now.unread.append(data, length);
      return length;
    }
    default:
      return length;
  }
}

Result<std::size_t> Transfer::Fail(Error error) {
  now_.failure = std::move(error);
  GoPhase(Phase::kFailed);
  return now_.failure;
}

Result<std::size_t> Transfer::TakeUnread(char* buffer, std::size_t size) {
  std::string& unread = now_.unread;
  std::size_t& at = now_.unread_at;
  if (decoder_) {
    // Once more when the input is used up: the decoder may still hold output.
    do {
      std::string_view input(unread.data() + at, unread.size() - at);
      Result<std::size_t> decoded = decoder_->Decode(input, buffer, size);
      at = unread.size() - input.size();
      if (!decoded) return Fail(Error{decoded.error().description, ErrorKind::kRead});
      if (decoded.value() > 0) return decoded;
    } while (at < unread.size());
    return std::size_t{0};
  }
  const std::size_t n = std::min(size, unread.size() - at);
  std::copy_n(unread.data() + at, n, buffer);
  at += n;
  return n;
}

Result<std::size_t> Transfer::Read(char* buffer, std::size_t size) {
  switch (phase_) {
    case Phase::kFailed:
      return now_.failure;
    case Phase::kReleased:
    case Phase::kIdle:
      return Error{"read on a released response body", ErrorKind::kRead};
    case Phase::kEnded:
      return std::size_t{0};
    default:
      break;
  }
  if (size == 0) return std::size_t{0};
  if (Clock::now() >= deadline_) {
    return Fail(Error{TimeoutCause(kReadingBodyNote), ErrorKind::kTimeLimit});
  }
  for (;;) {
    Result<std::size_t> taken = TakeUnread(buffer, size);
    if (!taken || taken.value() > 0) return taken;
    if (const BodyEnd end = JudgeEnd(); end != BodyEnd::kStillComing) {
      if (!IsWhole(end)) return Fail(FailureOfBody(end));
      if (end == BodyEnd::kEndStream && !now_.frames.undelivered.empty()) {
        now_.unread.append(now_.frames.undelivered);  // the DATA libcurl left out
        now_.frames.undelivered.clear();
        continue;
      }
      if (decoder_) {
        if (Result<void> finished = decoder_->Finish(); !finished) {
          return Fail(Error{finished.error().description, ErrorKind::kRead});
        }
      }
      GoPhase(Phase::kEnded);
      return std::size_t{0};
    }
    if (phase_ == Phase::kPaused) {
      GoPhase(Phase::kBody);  // before resuming: libcurl may hand data over at once
      if (Result<void> resumed = Resume(); !resumed) return Fail(resumed.error());
      continue;
    }
    const Driven driven = DriveUntil(&Transfer::BodyMoved);
    if (driven == Driven::kFailed) return Fail(Error{now_.multi_failure, ErrorKind::kRead});
    if (driven == Driven::kDeadline) {
      return Fail(Error{TimeoutCause(kReadingBodyNote), ErrorKind::kTimeLimit});
    }
  }
}

}  // namespace imgcollect::web

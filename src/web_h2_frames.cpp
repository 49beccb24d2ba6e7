#include "web_h2_frames.h"

#include <atomic>
#include <cstring>
#include <iterator>

#if IMGC_H2_FRAMES_WRAP || IMGC_H2_FRAMES_INTERPOSE
#include <nghttp2/nghttp2.h>
#endif
#if IMGC_H2_FRAMES_INTERPOSE
#include "platform/library.h"
#endif

namespace imgcollect::web {

void StreamFrames::Start(const void* on_session, std::int32_t number) {
  *this = StreamFrames{};
  session = on_session;
  stream = number;
}

bool StreamFrames::Deliver(std::string_view bytes) {
  if (bytes.size() > undelivered.size() ||
      std::memcmp(bytes.data(), undelivered.data(), bytes.size()) != 0) {
    return false;
  }
  undelivered.erase(0, bytes.size());
  return true;
}

namespace {

// The error codes of RFC 9113 section 7 by their names.
std::string CodeName(std::uint32_t code) {
  static constexpr const char* kNames[] = {
      "NO_ERROR",       "PROTOCOL_ERROR",    "INTERNAL_ERROR",      "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT", "STREAM_CLOSED",   "FRAME_SIZE_ERROR",    "REFUSED_STREAM",
      "CANCEL",         "COMPRESSION_ERROR", "CONNECT_ERROR",       "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  if (code < std::size(kNames)) return kNames[code];
  return "error code " + std::to_string(code);
}

// Which of libcurl's three registrations (frames received, DATA, stream
// closes) went through the watch, one bit each.
constexpr unsigned kAllRegistered = 0b111;
std::atomic<unsigned> registered_through_watch{0};

}  // namespace

std::string StreamFrames::Problem() const {
  if (ended) return {};
  if (!cut) return "HTTP/2 stream broken off without END_STREAM";
  if (connection_failed) {
    return "HTTP/2 connection ended with " + CodeName(*cut) + " before END_STREAM";
  }
  return "HTTP/2 stream closed with " + CodeName(*cut) + " before END_STREAM";
}

bool FramesWatched() {
  return registered_through_watch.load(std::memory_order_relaxed) == kAllRegistered;
}

}  // namespace imgcollect::web

#if IMGC_H2_FRAMES_WRAP || IMGC_H2_FRAMES_INTERPOSE

namespace {

using imgcollect::web::FramesOfStream;
using imgcollect::web::StreamFrames;

// libcurl's own callbacks, as it registered them (the same for every
// connection: they are functions of libcurl's).
std::atomic<nghttp2_on_frame_recv_callback> curl_on_frame{nullptr};
std::atomic<nghttp2_on_data_chunk_recv_callback> curl_on_data{nullptr};
std::atomic<nghttp2_on_stream_close_callback> curl_on_close{nullptr};
// Null where libcurl registers none (7.88, or a build without verbose texts).
std::atomic<nghttp2_on_frame_send_callback> curl_on_frame_sent{nullptr};

// The record of the request whose easy handle `stream` names, whatever
// stream the record is of.
StreamFrames* RecordOfEasy(nghttp2_session* session, std::int32_t stream) {
  if (stream == 0) return nullptr;
  void* easy = nghttp2_session_get_stream_user_data(session, stream);
  return easy == nullptr ? nullptr : FramesOfStream(easy);
}

// The record of `stream` itself: the record of the request whose easy handle
// it names, when the request went out on that very stream.
StreamFrames* RecordOfStream(nghttp2_session* session, std::int32_t stream) {
  StreamFrames* frames = RecordOfEasy(session, stream);
  return frames != nullptr && frames->session == session && frames->stream == stream ? frames
                                                                                     : nullptr;
}

// The client gave up the connection: it sent GOAWAY with an error. Every
// stream of ours on it that has not ended is cut now (nghttp2 closes none of
// them, and libcurl 7.88 would wait for the time limit). Our streams are the
// client's, odd numbers below the next one nghttp2 would open; a number
// nghttp2 no longer knows gives no record.
void EndStreamsOfFailedConnection(nghttp2_session* session, std::uint32_t error_code) {
  const auto next = static_cast<std::int32_t>(nghttp2_session_get_next_stream_id(session));
  for (std::int32_t stream = 1; stream > 0 && stream < next; stream += 2) {
    StreamFrames* frames = RecordOfStream(session, stream);
    if (frames && !frames->ended && !frames->cut) {
      frames->cut = error_code;
      frames->connection_failed = true;
    }
  }
}

int OnFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
      imgcollect::web::FramesWatched()) {
    if (StreamFrames* frames = RecordOfEasy(session, frame->hd.stream_id)) {
      frames->Start(session, frame->hd.stream_id);
    }
  } else if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
    EndStreamsOfFailedConnection(session, frame->goaway.error_code);
  }
  const nghttp2_on_frame_send_callback curl = curl_on_frame_sent.load();
  return curl != nullptr ? curl(session, frame, user_data) : 0;
}

int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if (StreamFrames* frames = RecordOfStream(session, frame->hd.stream_id)) {
    const bool ends = (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
                      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (ends && !frames->cut) frames->ended = true;
  }
  return curl_on_frame.load()(session, frame, user_data);
}

int OnData(nghttp2_session* session, std::uint8_t flags, std::int32_t stream,
           const std::uint8_t* data, std::size_t length, void* user_data) {
  StreamFrames* frames = RecordOfStream(session, stream);
  if (frames && !frames->ended && !frames->cut) {
    frames->undelivered.append(reinterpret_cast<const char*>(data), length);
  }
  return curl_on_data.load()(session, flags, stream, data, length, user_data);
}

int OnClose(nghttp2_session* session, std::int32_t stream, std::uint32_t error_code,
            void* user_data) {
  // Before libcurl's callback, which lets go of the stream's user data.
  if (StreamFrames* frames = RecordOfStream(session, stream); frames && !frames->ended) {
    frames->cut = error_code;
  }
  return curl_on_close.load()(session, stream, error_code, user_data);
}

}  // namespace

#if IMGC_H2_FRAMES_WRAP
// The linker's --wrap gives libcurl's calls to __wrap_<name>, and nghttp2's
// own function under __real_<name>: IMGC_SETTER names the watch's setter
// that libcurl calls, IMGC_NGHTTP2_SETTER nghttp2's own.
#define IMGC_SETTER(name) __wrap_##name
#define IMGC_NGHTTP2_SETTER(name, Type) (&__real_##name)
extern "C" {
void __real_nghttp2_session_callbacks_set_on_frame_recv_callback(nghttp2_session_callbacks*,
                                                                 nghttp2_on_frame_recv_callback);
void __real_nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
    nghttp2_session_callbacks*, nghttp2_on_data_chunk_recv_callback);
void __real_nghttp2_session_callbacks_set_on_stream_close_callback(
    nghttp2_session_callbacks*, nghttp2_on_stream_close_callback);
void __real_nghttp2_session_callbacks_set_on_frame_send_callback(nghttp2_session_callbacks*,
                                                                nghttp2_on_frame_send_callback);
}
#else
// The program's definition comes first for libcurl's calls: IMGC_SETTER
// names it; nghttp2's own, IMGC_NGHTTP2_SETTER, is the next one.
#define IMGC_SETTER(name) name
#define IMGC_NGHTTP2_SETTER(name, Type) \
  reinterpret_cast<Type>(imgcollect::platform::NextDefinition(#name))
#endif

namespace {

// nghttp2's own setter for frames sent (the program's definition below
// would take the watch's callback for libcurl's).
void SetOwnFrameSentCallback(nghttp2_session_callbacks* callbacks,
                             nghttp2_on_frame_send_callback callback) {
  using Set = void (*)(nghttp2_session_callbacks*, nghttp2_on_frame_send_callback);
  static const Set own =
      IMGC_NGHTTP2_SETTER(nghttp2_session_callbacks_set_on_frame_send_callback, Set);
  own(callbacks, callback);
}

}  // namespace

extern "C" {

void IMGC_SETTER(nghttp2_session_callbacks_set_on_frame_recv_callback)(
    nghttp2_session_callbacks* callbacks, nghttp2_on_frame_recv_callback callback) {
  using Set = void (*)(nghttp2_session_callbacks*, nghttp2_on_frame_recv_callback);
  static const Set own =
      IMGC_NGHTTP2_SETTER(nghttp2_session_callbacks_set_on_frame_recv_callback, Set);
  curl_on_frame.store(callback);
  own(callbacks, callback != nullptr ? &OnFrame : nullptr);
  // libcurl 7.88 registers no callback for frames sent: the watch's goes in
  // now. A libcurl that registers one later does so through the setter
  // below, which keeps the watch's in front.
  SetOwnFrameSentCallback(callbacks, &OnFrameSent);
  imgcollect::web::registered_through_watch.fetch_or(0b001, std::memory_order_relaxed);
}

void IMGC_SETTER(nghttp2_session_callbacks_set_on_frame_send_callback)(
    nghttp2_session_callbacks* callbacks, nghttp2_on_frame_send_callback callback) {
  curl_on_frame_sent.store(callback);
  SetOwnFrameSentCallback(callbacks, &OnFrameSent);
}

void IMGC_SETTER(nghttp2_session_callbacks_set_on_data_chunk_recv_callback)(
    nghttp2_session_callbacks* callbacks, nghttp2_on_data_chunk_recv_callback callback) {
  using Set = void (*)(nghttp2_session_callbacks*, nghttp2_on_data_chunk_recv_callback);
  static const Set own =
      IMGC_NGHTTP2_SETTER(nghttp2_session_callbacks_set_on_data_chunk_recv_callback, Set);
  curl_on_data.store(callback);
  own(callbacks, callback != nullptr ? &OnData : nullptr);
  imgcollect::web::registered_through_watch.fetch_or(0b010, std::memory_order_relaxed);
}

void IMGC_SETTER(nghttp2_session_callbacks_set_on_stream_close_callback)(
    nghttp2_session_callbacks* callbacks, nghttp2_on_stream_close_callback callback) {
  using Set = void (*)(nghttp2_session_callbacks*, nghttp2_on_stream_close_callback);
  static const Set own =
      IMGC_NGHTTP2_SETTER(nghttp2_session_callbacks_set_on_stream_close_callback, Set);
  curl_on_close.store(callback);
  own(callbacks, callback != nullptr ? &OnClose : nullptr);
  imgcollect::web::registered_through_watch.fetch_or(0b100, std::memory_order_relaxed);
}

}  // extern "C"

#endif

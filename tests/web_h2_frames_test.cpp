// The watch of HTTP/2 frames stands between nghttp2 and whoever registers
// callbacks with it (libcurl, in the program): each registration goes
// through it, and each frame, DATA chunk and stream close reaches the
// registered callback after the watch has seen it, frames sent included
// (libcurl 8 registers a callback for those after the one for frames
// received; 7.88 registers none). On Windows this holds by
// the linker's --wrap, elsewhere by the program's own definitions.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>

#include "web_h2_frames.h"

namespace imgcollect::web {
namespace {

struct Seen {
  int sent = 0;
  int frames = 0;
  int data = 0;
  int closes = 0;
};
Seen seen;

int CountFrame(nghttp2_session*, const nghttp2_frame*, void*) {
  ++seen.frames;
  return 0;
}
int CountSent(nghttp2_session*, const nghttp2_frame*, void*) {
  ++seen.sent;
  return 0;
}
int CountData(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t length,
              void*) {
  seen.data += static_cast<int>(length);
  return 0;
}
int CountClose(nghttp2_session*, std::int32_t, std::uint32_t, void*) {
  ++seen.closes;
  return 0;
}
ssize_t Discard(nghttp2_session*, const std::uint8_t*, std::size_t length, int, void*) {
  return static_cast<ssize_t>(length);
}

std::string FrameHead(std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                      std::uint32_t stream) {
  return {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length), static_cast<char>(type), static_cast<char>(flags),
          static_cast<char>(stream >> 24), static_cast<char>(stream >> 16),
          static_cast<char>(stream >> 8), static_cast<char>(stream)};
}

TEST(FramesWatch, StandsBetweenNghttp2AndTheCallbacksRegisteredWithIt) {
  nghttp2_session_callbacks* callbacks = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  nghttp2_session_callbacks_set_send_callback(callbacks, &Discard);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &CountFrame);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &CountSent);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &CountData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &CountClose);
  EXPECT_TRUE(FramesWatched());

  nghttp2_session* session = nullptr;
  ASSERT_EQ(nghttp2_session_client_new(&session, callbacks, nullptr), 0);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_nv request[] = {
      {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":method")),
       const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("GET")), 7, 3,
       NGHTTP2_NV_FLAG_NONE},
      {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":path")),
       const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("/")), 5, 1,
       NGHTTP2_NV_FLAG_NONE},
      {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":scheme")),
       const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("https")), 7, 5,
       NGHTTP2_NV_FLAG_NONE},
      {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":authority")),
       const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("a")), 10, 1,
       NGHTTP2_NV_FLAG_NONE}};
  const std::int32_t stream = nghttp2_submit_request(session, nullptr, request, 4, nullptr, nullptr);
  ASSERT_EQ(stream, 1);
  ASSERT_EQ(nghttp2_session_send(session), 0);
  EXPECT_EQ(seen.sent, 1);  // the request's HEADERS

  // The server's SETTINGS, a head (":status: 200", indexed), DATA "hel",
  // and a reset of the stream.
  std::string wire = FrameHead(0, NGHTTP2_SETTINGS, 0, 0);
  wire += FrameHead(1, NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1) + "\x88";
  wire += FrameHead(3, NGHTTP2_DATA, 0, 1) + "hel";
  wire += FrameHead(4, NGHTTP2_RST_STREAM, 0, 1) + std::string("\0\0\0\0", 4);
  const auto read = nghttp2_session_mem_recv(
      session, reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
  EXPECT_EQ(read, static_cast<std::int64_t>(wire.size()));
  EXPECT_EQ(seen.frames, 4);  // SETTINGS, HEADERS, DATA, RST_STREAM
  EXPECT_EQ(seen.data, 3);
  EXPECT_EQ(seen.closes, 1);
  nghttp2_session_del(session);
}

}  // namespace
}  // namespace imgcollect::web

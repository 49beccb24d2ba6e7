/*
 * Builds HTTP/2 frames as byte strings and runs a server that reads a client's frames and passes
 * its requests to a handler. The builders end in Frame and FrameHead, which check nothing, so odd
 * or malformed values go out as given. Each accepted connection runs through Serve into Converse,
 * which exchanges prefaces and then loops: NextFrame cuts a frame from the buffer, Fragment and
 * Decode turn a finished header block into a request. The inflater and the partial block belong to
 * one connection, while requests_ and frames_ are shared between connection threads and guarded by
 * mutex_.
 */
#include "support/h2_raw.h"

#include <nghttp2/nghttp2.h>

#include <memory>
#include <stdexcept>

namespace imgcollect::test {
namespace h2 {
namespace {

// Most significant byte first, the order HTTP/2 uses: 0x00010203 goes out as 00 01 02 03.
void AppendUint32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// An HPACK integer (RFC 7541, 5.1) with a prefix of `bits` bits, the bits
// above them taken from `pattern`.
void AppendHpackInteger(std::string& out, std::uint8_t pattern, int bits, std::size_t value) {
  // With 7 bits the limit is 127. A prefix of all ones announces more bytes, so 127 itself no
  // longer fits and takes a second byte of 0.
  const std::size_t limit = (std::size_t{1} << bits) - 1;
  if (value < limit) {
    out.push_back(static_cast<char>(pattern | value));
    return;
  }
  out.push_back(static_cast<char>(pattern | limit));
  // Seven bits per byte, the lowest first, the top bit set while more follow. 300 with a 7-bit
  // prefix: 127 goes into the prefix, 173 is left, which gives 45 + 128 = 173 and then 1.
  for (value -= limit; value >= 128; value /= 128) {
    out.push_back(static_cast<char>(value % 128 + 128));
  }
  out.push_back(static_cast<char>(value));
}

// A string literal without Huffman coding (5.2).
void AppendHpackString(std::string& out, std::string_view text) {
  // The pattern 0 leaves the top bit clear, which marks the string as not Huffman coded.
  AppendHpackInteger(out, 0x00, 7, text.size());
  out += text;
}

}  // namespace

std::string FrameHead(std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                      std::uint32_t stream) {
  std::string head;
  // The length field has 24 bits, so higher bits of `length` are dropped; 16384 becomes 00 40 00.
  head.push_back(static_cast<char>((length >> 16) & 0xFF));
  head.push_back(static_cast<char>((length >> 8) & 0xFF));
  head.push_back(static_cast<char>(length & 0xFF));
  head.push_back(static_cast<char>(type));
  head.push_back(static_cast<char>(flags));
  AppendUint32(head, stream);
  return head;
}

std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  return FrameHead(static_cast<std::uint32_t>(payload.size()), type, flags, stream) +
         std::string(payload);
}

std::string HpackBlock(const Fields& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block.push_back('\0');  // a literal field without indexing, its name new (6.2.2)
    AppendHpackString(block, name);
    AppendHpackString(block, value);
  }
  return block;
}

std::string Headers(std::uint32_t stream, const Fields& fields, std::uint8_t flags) {
  return Frame(kHeaders, flags, stream, HpackBlock(fields));
}

std::string Continuation(std::uint32_t stream, std::string_view block, std::uint8_t flags) {
  return Frame(kContinuation, flags, stream, block);
}

std::string Data(std::uint32_t stream, std::string_view bytes, std::uint8_t flags,
                 std::optional<std::uint8_t> padding) {
  if (!padding) return Frame(kData, flags, stream, bytes);
  // The pad length byte comes first and counts towards the frame's length: "hel" with padding 2
  // makes a payload of 1 + 3 + 2 = 6 bytes. A padding of 0 still sets PADDED and sends the length
  // byte.
  std::string payload(1, static_cast<char>(*padding));
  payload += bytes;
  payload.append(*padding, '\0');
  return Frame(kData, static_cast<std::uint8_t>(flags | kPadded), stream, payload);
}

std::string RstStream(std::uint32_t stream, std::uint32_t error) {
  std::string payload;
  AppendUint32(payload, error);
  return Frame(kRstStream, 0, stream, payload);
}

std::string Goaway(std::uint32_t last_stream, std::uint32_t error, std::string_view debug) {
  std::string payload;
  AppendUint32(payload, last_stream);
  AppendUint32(payload, error);
  payload += debug;
  return Frame(kGoaway, 0, 0, payload);
}

std::string PushPromise(std::uint32_t stream, std::uint32_t promised, const Fields& fields,
                        std::uint8_t flags) {
  std::string payload;
  // The promised stream's id stands before the header block, inside the payload; the frame head
  // carries the stream the promise is made on.
  AppendUint32(payload, promised);
  payload += HpackBlock(fields);
  return Frame(kPushPromise, flags, stream, payload);
}

std::string Settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings) {
  std::string payload;
  for (const auto& [id, value] : settings) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id & 0xFF));
    AppendUint32(payload, value);
  }
  return Frame(kSettings, 0, 0, payload);
}

std::string SettingsAck() { return Frame(kSettings, kAck, 0, {}); }

std::string WindowUpdate(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  AppendUint32(payload, increment);
  return Frame(kWindowUpdate, 0, stream, payload);
}

std::string Ping(std::string_view opaque, bool ack) {
  std::string payload(opaque.substr(0, 8));
  payload.resize(8, '\0');
  return Frame(kPing, ack ? kAck : 0, 0, payload);
}

std::string Body(std::uint32_t stream, std::string_view bytes, bool end_stream) {
  std::string out;
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kDefaultMaxFrameSize);
    bytes.remove_prefix(piece.size());
    // `bytes` has already been shortened here, so it is empty exactly on the last piece. 20000
    // bytes go out as 16384 without the flag, then 3616 with it.
    out += Data(stream, piece, bytes.empty() && end_stream ? kEndStream : 0);
  }
  return out;
}

std::string Response(std::uint32_t stream, int status, std::string_view body,
                     const Fields& fields) {
  // Pseudo-fields must come before the regular ones, so ":status" opens the list.
  Fields head = {{":status", std::to_string(status)}};
  head.insert(head.end(), fields.begin(), fields.end());
  // Body makes no frame for no bytes, so END_STREAM has to travel on the HEADERS here.
  if (body.empty()) {
    return Headers(stream, head, static_cast<std::uint8_t>(kEndHeaders | kEndStream));
  }
  return Headers(stream, head) + Body(stream, body, /*end_stream=*/true);
}

}  // namespace h2

namespace {

constexpr std::size_t kFrameHeadSize = 9;

struct InflaterFree {
  void operator()(nghttp2_hd_inflater* inflater) const { nghttp2_hd_inflate_del(inflater); }
};
using Inflater = std::unique_ptr<nghttp2_hd_inflater, InflaterFree>;

// Ownership passes to the unique_ptr at once, so the inflater is freed on every way out of the
// connection.
Inflater NewInflater() {
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) throw std::runtime_error("no HPACK inflater");
  return Inflater(inflater);
}

// The fields of a whole header block; nullopt when it cannot be decoded.
std::optional<h2::Fields> Decode(nghttp2_hd_inflater* inflater, std::string_view block) {
  h2::Fields fields;
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv field;
    int flags = 0;
    // The last argument says that the input is the end of the block, which lets the inflater
    // report FINAL. A call yields at most one field, hence the loop.
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, 1);
    if (used < 0) return std::nullopt;
    in += used;
    left -= static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      // The name and value point into memory of the inflater that later calls may reuse, so they
      // are copied now.
      fields.emplace_back(std::string(reinterpret_cast<const char*>(field.name), field.namelen),
                          std::string(reinterpret_cast<const char*>(field.value), field.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      // Makes the inflater ready for the next block; its dynamic table stays.
      nghttp2_hd_inflate_end_headers(inflater);
      return fields;
    }
    // Neither input used nor a field produced: another call would change nothing, and the loop
    // would never end.
    if (used == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) return std::nullopt;
  }
}

// The header block fragment of a HEADERS frame (padding and priority taken
// off); nullopt when the frame is malformed.
std::optional<std::string> Fragment(const H2Frame& frame) {
  std::string_view payload = frame.payload;
  std::size_t padding = 0;
  if ((frame.flags & h2::kPadded) != 0) {
    if (payload.empty()) return std::nullopt;
    // The pad length is the first byte, ahead of the priority fields, while the padding itself is
    // at the end. A 12-byte payload with pad length 3 and no priority leaves 12 - 1 - 3 = 8 bytes
    // of fragment.
    padding = static_cast<unsigned char>(payload.front());
    payload.remove_prefix(1);
  }
  if ((frame.flags & h2::kPriorityFlag) != 0) {
    if (payload.size() < 5) return std::nullopt;
    payload.remove_prefix(5);
  }
  // Checked after both prefixes are off, so that the subtraction below cannot wrap around.
  if (padding > payload.size()) return std::nullopt;
  return std::string(payload.substr(0, payload.size() - padding));
}

// The next frame; nullopt once the connection is done with.
std::optional<H2Frame> NextFrame(Wire& wire, std::string& in, int connection) {
  for (;;) {
    // The buffer may hold part of a frame or several frames; more is read only when no whole frame
    // is there.
    if (in.size() >= kFrameHeadSize) {
      const auto byte = [&](std::size_t i) {
        // Without the step through unsigned char, a byte such as 0xFF could be sign-extended and
        // spoil the bits of its neighbours.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i]));
      };
      const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
      if (in.size() >= kFrameHeadSize + length) {
        H2Frame frame;
        frame.connection = connection;
        frame.type = static_cast<std::uint8_t>(byte(3));
        frame.flags = static_cast<std::uint8_t>(byte(4));
        // The top bit is reserved and is not part of the stream id.
        frame.stream = ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7FFFFFFF;
        frame.payload = in.substr(kFrameHeadSize, length);
        in.erase(0, kFrameHeadSize + length);
        return frame;
      }
    }
    if (!wire.ReceiveMore(in)) return std::nullopt;
  }
}

}  // namespace

std::string H2Request::Field(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

bool H2Connection::Wait(std::chrono::milliseconds duration) {
  return server_.listener_.Wait(duration);
}

H2Server::H2Server(H2ServerOptions options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      tls_(TlsServerOptions{options_.cert, options_.key, options_.alpn}) {
  // Started last, because a connection may call Serve at once and needs the handler and the TLS
  // context.
  listener_.Start([this](int fd, int connection) { Serve(fd, connection); });
}

// Ends the connection threads while the members they use still exist.
H2Server::~H2Server() { listener_.Stop(); }

std::string H2Server::Url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
}

std::vector<H2Request> H2Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<H2Frame> H2Server::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

void H2Server::Serve(int fd, int connection) {
  Wire wire(listener_, fd, &tls_);
  // A wire that is not ok skips the conversation but is still finished.
  wire.Finish(wire.ok() ? Converse(wire, connection) : Wire::End::kOrderly);
}

Wire::End H2Server::AnswerHttp1(Wire& wire, int connection) {
  std::string in;
  for (;;) {
    // Only heads are looked for: whatever follows the blank line counts as the start of the next
    // head.
    const std::size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (!wire.ReceiveMore(in)) return Wire::End::kOrderly;
      continue;
    }
    // "GET <path> HTTP/1.1"
    const std::size_t path_at = in.find(' ') + 1;
    // In "GET /a.jpg HTTP/1.1" the path starts at 4 and the next space is at 10, so 6 characters
    // are taken.
    const std::string path = in.substr(path_at, in.find(' ', path_at) - path_at);
    in.erase(0, end + 4);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(H2Request{connection, 0, {{":path", path}}});
    }
    if (!wire.Send(options_.http1_answer)) return Wire::End::kOrderly;
  }
}

Wire::End H2Server::Converse(Wire& wire, int connection) {
  constexpr Wire::End kDone = Wire::End::kOrderly;
  // Decided before the preface is sent, since a client speaking HTTP/1.1 could not read HTTP/2
  // frames.
  if (!options_.http1_answer.empty() && wire.alpn() != "h2") return AnswerHttp1(wire, connection);
  if (!wire.Send(options_.preface)) return kDone;
  std::string in;
  // The preface may arrive in pieces, and the first frames may come along with it; those stay in
  // `in` for NextFrame.
  while (in.size() < h2::kClientPreface.size()) {
    if (!wire.ReceiveMore(in)) return kDone;
  }
  if (in.compare(0, h2::kClientPreface.size(), h2::kClientPreface) != 0) return kDone;
  in.erase(0, h2::kClientPreface.size());

  // One inflater for the whole connection: HPACK's dynamic table carries over, so a later block
  // may refer to fields of an earlier one.
  const Inflater inflater = NewInflater();
  H2Connection conn(*this, wire, connection);
  std::string block;               // a header block so far
  std::uint32_t block_stream = 0;  // its stream while CONTINUATION frames are due
  for (;;) {
    std::optional<H2Frame> frame = NextFrame(wire, in, connection);
    if (!frame) return kDone;
    {
      std::lock_guard lock(mutex_);
      // Recorded before any check, so a frame that ends the connection is in the record too.
      frames_.push_back(*frame);
    }
    // The same bit means END_STREAM on DATA and HEADERS, so this value is used only for SETTINGS
    // and PING.
    const bool acknowledged = (frame->flags & h2::kAck) != 0;
    if (block_stream != 0 && (frame->type != h2::kContinuation || frame->stream != block_stream)) {
      return kDone;  // a header block cut by another frame: a protocol error
    }
    switch (frame->type) {
      case h2::kSettings:
        if (!acknowledged && !wire.Send(h2::SettingsAck())) return kDone;
        continue;
      case h2::kPing:
        if (!acknowledged && !wire.Send(h2::Ping(frame->payload, true))) return kDone;
        continue;
      case h2::kHeaders: {
        std::optional<std::string> fragment = Fragment(*frame);
        if (!fragment) return kDone;
        block = std::move(*fragment);
        block_stream = frame->stream;
        break;
      }
      case h2::kContinuation:
        // The check above lets a CONTINUATION through when no block is open; it is caught here.
        if (block_stream == 0) return kDone;
        block += frame->payload;
        break;
      default:
        // Other frames, DATA and WINDOW_UPDATE among them, are only recorded; a request's body
        // does not reach the handler.
        continue;
    }
    // The block stays open for CONTINUATION frames. Once it is complete the request is handled at
    // once, without waiting for the client's END_STREAM.
    if ((frame->flags & h2::kEndHeaders) == 0) continue;
    std::optional<h2::Fields> fields = Decode(inflater.get(), block);
    // After a failed decode the table may no longer match the client's, so later blocks could not
    // be read either.
    if (!fields) return kDone;
    H2Request request{connection, block_stream, std::move(*fields)};
    block.clear();
    block_stream = 0;
    {
      // Recorded before the handler runs, so a test that has its answer also finds the request.
      // The lock is released first: the handler may take long or call requests() itself.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    handler_(request, conn);
    // `conn` lives as long as the connection; an end chosen by the handler takes effect only here,
    // after it has returned.
    if (conn.end_) return *conn.end_;
  }
}

}  // namespace imgcollect::test

/*
 * Inflates a gzip body in pieces: each Decode call points zlib at the caller's buffers, runs
 * inflate once and works out progress from how far the two avail counters fell. The z_stream
 * carries the state between calls, so pieces must arrive in body order, with Finish after the
 * last.
 */
#include "web_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace imgcollect::web {
namespace {

constexpr int kGzipOnlyWindowBits = 15 + 16;  // the largest window, gzip framing only

}  // namespace

// Owns the z_stream; inflateEnd runs with the destructor.
struct GzipDecoder::Stream {
  // Zeroed because inflateInit2 reads the allocator fields, where null selects zlib's own, and the
  // input fields.
  z_stream z{};
  bool initialized = false;
  Stream() { initialized = inflateInit2(&z, kGzipOnlyWindowBits) == Z_OK; }
  ~Stream() {
    if (initialized) inflateEnd(&z);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

GzipDecoder::GzipDecoder() : stream_(std::make_unique<Stream>()) {}
// Defined here, where Stream is complete, as unique_ptr's deleter requires.
GzipDecoder::~GzipDecoder() = default;

Result<std::size_t> GzipDecoder::Decode(std::string_view& input, char* out, std::size_t size) {
  if (failure_) return *failure_;
  if (!stream_->initialized) return Error{"gzip: decoder could not be initialized"};
  z_stream& z = stream_->z;
  // zlib counts in uInt; input beyond UINT_MAX stays in `input` for a later call.
  const auto in_size = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT_MAX));
  const auto out_size = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = in_size;
  z.next_out = reinterpret_cast<Bytef*>(out);
  z.avail_out = out_size;
  const int status = inflate(&z, Z_NO_FLUSH);
  const std::size_t consumed = in_size - z.avail_in;
  const std::size_t written = out_size - z.avail_out;
  input.remove_prefix(consumed);
  // Set before the switch, so a member that begins and ends within one call still leaves the flag
  // false.
  if (consumed > 0) in_member_ = true;
  switch (status) {
    case Z_OK:
    case Z_BUF_ERROR:  // no progress possible with what was given: more input is needed
      return written;
    case Z_STREAM_END:
      in_member_ = false;
      // Readies the same stream, window setting kept, for a following member's header.
      if (inflateReset(&z) != Z_OK) return Error{"gzip: decoder could not be reset"};
      return written;
    default:
      failure_ =
          Error{std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid compressed data")};
      // What this call decoded before the error is handed over first.
      if (written > 0) return written;
      return *failure_;
  }
}

Result<void> GzipDecoder::Finish() const {
  if (in_member_) return Error{"gzip: unexpected end of compressed data"};
  return {};
}

}  // namespace imgcollect::web

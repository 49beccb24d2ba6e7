// Streaming gzip decoding of a response body, one piece of input at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace imgcollect::web {

class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes from the front of `input` into `out`, at most `size` bytes, and
  // removes what it consumed from `input`. Gives the number of bytes written,
  // which may be 0 while input remains (a header, for instance). Members
  // that follow one another are decoded one after the other. When zlib finds
  // an error after decoding some bytes in the same call (a wrong checksum
  // after the last of the data, say), those bytes are given first and the
  // error comes with the next call; once failed, every call fails alike.
  Result<std::size_t> Decode(std::string_view& input, char* out, std::size_t size);

  // Called at the end of the body: a member that was begun but not finished
  // is a failure. A body without any byte is an empty content.
  Result<void> Finish() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  bool in_member_ = false;  // bytes of a member were consumed and its end not reached
  std::optional<Error> failure_;  // the error zlib reported, given from then on
};

}  // namespace imgcollect::web

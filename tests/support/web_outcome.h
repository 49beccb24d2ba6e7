// Reading what WebGet gave, for the tests of the web layer.
#pragma once

#include <cstddef>
#include <string>

#include "web.h"

namespace imgcollect::test {

// Reads the whole body in pieces of `piece` bytes.
inline Result<std::string> ReadAll(Response& response, std::size_t piece = 32 * 1024) {
  std::string body;
  std::string buffer(piece, '\0');
  for (;;) {
    Result<std::size_t> n = response.Read(buffer.data(), buffer.size());
    if (!n) return n.error();
    if (n.value() == 0) return body;
    body.append(buffer.data(), n.value());
  }
}

// The description of an outcome that is no response.
inline std::string Description(const Result<Response>& outcome) {
  return outcome ? "(a response)" : outcome.error().description;
}

// The address could not be formed into a request: nothing was sent.
inline bool IsInvalidAddress(const Result<Response>& outcome) {
  return !outcome && outcome.error().kind == ErrorKind::kInvalidAddress;
}

// The request was attempted (or could not be sent) and no response came back.
inline bool IsTransferFailure(const Result<Response>& outcome) {
  return !outcome && outcome.error().kind != ErrorKind::kInvalidAddress;
}

inline Response* ResponseOf(Result<Response>& outcome) {
  return outcome ? &outcome.value() : nullptr;
}

}  // namespace imgcollect::test

// Reading what WebGet gave, for the tests of the web layer.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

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
inline std::string Description(const WebOutcome& outcome) {
  if (const auto* invalid = std::get_if<InvalidAddress>(&outcome)) return invalid->description;
  if (const auto* failure = std::get_if<TransferFailure>(&outcome)) return failure->description;
  return "(a response)";
}

}  // namespace imgcollect::test

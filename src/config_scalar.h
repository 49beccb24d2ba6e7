// Internal to the config module: what a YAML scalar means (YAML 1.1 rules).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace imgcollect::config_internal {

enum class ScalarKind { kNull, kBool, kInt, kFloat, kStr, kTimestamp, kBinary, kOther };

struct Scalar {
  ScalarKind kind = ScalarKind::kStr;
  std::string tag;             // the kind in short form: "!!int", or a tag of the file's own
  bool fits_int64 = false;     // kInt, kFloat: the value truncated toward zero is an int64
  std::int64_t number = 0;     // that value
  std::string binary;          // kBinary: the decoded bytes
};

// Resolves a scalar with its explicit tag (short form, "" for none).
// `implicit` is true for a plain scalar without tag. Errors (decoding stops):
// a value that does not read as its tag's kind, invalid base64 under !!binary.
Result<Scalar> ResolveScalar(std::string_view value, std::string_view tag, bool implicit);

}  // namespace imgcollect::config_internal

// Internal to the config module: the first YAML document of a file, parsed
// whole into a flat arena of nodes before anything is decoded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/platform.h"

namespace imgcollect::config_internal {

inline constexpr std::uint32_t kNoNode = UINT32_MAX;

// Deepest nesting of collections (indentation or brackets) that is read.
inline constexpr std::size_t kMaxDepth = 10000;

enum class NodeKind : std::uint8_t { kScalar, kSequence, kMapping, kAlias };

struct Node {
  NodeKind kind = NodeKind::kScalar;
  // Scalar: plain and untagged, so that its value is resolved by its form
  // (numbers, booleans, null). Quoted and block scalars are not implicit.
  bool implicit = false;
  int line = 0;                // 1-based line where the node begins
  std::string tag;             // short form ("!!int", "!mine"), "" when none
  std::string value;           // scalar: its text; alias: the anchor's name
  std::vector<std::uint32_t> children;  // sequence: items; mapping: key, value, key, value...
  std::uint32_t target = kNoNode;       // alias: the anchored node
};

// Nodes in the order their events arrive: a collection comes before its
// children, an anchored node before every alias of it.
struct Document {
  std::vector<Node> nodes;
  std::uint32_t root = kNoNode;
  // Nodes a full expansion of the document visits, each alias counted with the
  // whole node it stands for (saturating).
  std::uint64_t expanded_size = 0;
};

// Reads `file` and parses its first document.
// Errors: "EOF" when there is no document, "yaml: ..." for reading, encoding
// and syntax problems, nesting beyond kMaxDepth and undefined anchors.
Result<Document> ParseFirstDocument(platform::File& file);

}  // namespace imgcollect::config_internal

// Internal to the config module: the first YAML document of a file, its
// reachable nodes kept in a flat arena while it is decoded. The document is
// parsed whole before any outcome of decoding counts, so a syntax error
// anywhere in it is reported alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config.h"
#include "platform/platform.h"

namespace imgcollect::config_internal {

inline constexpr std::uint32_t kNoNode = UINT32_MAX;

// Deepest nesting of collections that is read: of brackets, and apart from
// them of indentation.
inline constexpr std::size_t kMaxDepth = 10000;

enum class NodeKind : std::uint8_t { kScalar, kSequence, kMapping, kAlias };

struct Node {
  NodeKind kind = NodeKind::kScalar;
  // Scalar: plain and untagged, so that its value is resolved by its form
  // (numbers, booleans, null). Quoted and block scalars are not implicit.
  bool implicit = false;
  std::uint32_t tag = 0;            // index in Document::tags; 0 is "" (none)
  int line = 0;                     // 1-based line where the node begins
  std::uint32_t target = kNoNode;   // alias: the anchored node
  std::uint32_t first_child = 0;    // collection: its children are Document::children
  std::uint32_t child_count = 0;    //   [first_child, first_child + child_count)
  std::size_t text_begin = 0;       // scalar: its text; alias: the anchor's name;
  std::size_t text_size = 0;        //   a range of Document::text
};

// The nodes that decoding can reach, in the order their events arrive: a
// collection comes before its children, an anchored node before every alias
// of it. Nodes decoding never reaches (under keys of no field, inside values
// that are type errors as a whole) are counted but not stored; an anchored
// node is always stored, linked to its parent or reachable only by aliases.
// A collection's children are in place from its end on. Pairs of the root
// mapping that the decoder has had are no longer there.
struct Document {
  std::vector<Node> nodes;
  std::string text;                   // the texts of all nodes, one after another
  std::vector<std::string> tags{""};  // short form ("!!int", "!mine"), each once
  std::vector<std::uint32_t> children;  // sequence: items; mapping: key, value, key, value...
  std::uint32_t root = kNoNode;
  // Nodes in the whole document, stored or not.
  std::uint64_t node_count = 0;
  // Nodes a full expansion of the document visits, each alias counted with the
  // whole node it stands for (saturating).
  std::uint64_t expanded_size = 0;

  const Node& At(std::uint32_t index) const { return nodes[index]; }
  std::string_view Text(const Node& node) const {
    return std::string_view(text).substr(node.text_begin, node.text_size);
  }
  std::string_view Tag(const Node& node) const { return tags[node.tag]; }
  std::span<const std::uint32_t> Children(const Node& node) const {
    return std::span<const std::uint32_t>(children).subspan(node.first_child, node.child_count);
  }
};

// Decoding work through aliases that pairs of the root mapping may do as soon
// as they are complete, before the aliasing bound, which needs the whole
// document, has been checked. Past it, the remaining pairs are kept and
// decoded at the end, after that check.
inline constexpr std::uint64_t kEarlyAliasWork = 1000000;

// How much is decoded while the file is read (tests take less).
struct EarlyDecoding {
  bool enabled = true;  // pairs of the root mapping are decoded once complete
  std::uint64_t alias_work = kEarlyAliasWork;
};

// Reads `file`, parses its first document whole and decodes it into a
// Config; `reopen` opens the file anew for another reading (where libyaml
// 0.2.5 is mended so, config_libyaml.h).
// Errors: "EOF" when there is no document, "yaml: ..." for reading, encoding
// and syntax problems, nesting beyond kMaxDepth and undefined anchors, and
// those of decoding (config_decode.h).
Result<Config> ReadConfigDocument(platform::File& file, const std::function<Result<platform::File>()>& reopen,
                                  EarlyDecoding early = {});

}  // namespace imgcollect::config_internal

// Internal to the config module: the two units the document builder
// (config_document.cpp) keeps its state in while libyaml's events arrive.
//
//   NodeStore    the stored nodes (the Document the decoder reads), their
//                expanded sizes, tags each kept once and the anchor table,
//                with a mark to go back to;
//   AliasBudget  how much decoding through aliases may happen before the
//                document is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config_document.h"

namespace imgcollect::config_internal {

// Expanded sizes saturate here, far below overflow, so that sums of them
// never wrap.
inline constexpr std::uint64_t kSizeCap = std::numeric_limits<std::uint64_t>::max() / 4;

// a + b, at most kSizeCap. Both at most kSizeCap.
inline std::uint64_t AddSizes(std::uint64_t a, std::uint64_t b) { return a + b > kSizeCap ? kSizeCap : a + b; }

// The nodes of one document that decoding can reach, appended in the order
// their events arrive. Owns the Document; the decoder reads it through
// `doc()` while it grows.
//
// Contract:
// - `Add` gives each node its index, in order; the index stays valid until a
//   `Rollback` to a mark taken before it.
// - A tag is kept once in Document::tags, whatever the number of its nodes,
//   and keeps its id for the store's whole life (a rollback keeps tags).
// - An anchor names the newest node given that name; the name is known from
//   `Anchor` on (so from its node's start, and an alias inside the node
//   itself refers to it).
// - `Rollback` to a mark drops every node, text and child list stored since,
//   unless an anchor was defined since: anchored nodes stay reachable by
//   aliases, so then nothing is dropped. Counts kept in the Document
//   (node_count, expanded_size) and the root are the caller's.
class NodeStore {
 public:
  NodeStore() = default;
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  Document& doc() { return doc_; }
  const Document& doc() const { return doc_; }

  // Appends a node of `kind` beginning on the 1-based `line`, tagged `tag`
  // ("" for none), with no text, no children and size 0.
  std::uint32_t Add(NodeKind kind, int line, std::string_view tag);
  // The node's text (scalar: its value; alias: the anchor's name).
  void SetText(std::uint32_t index, std::string_view text);
  // A collection's children, from its end on.
  void SetChildren(std::uint32_t index, std::span<const std::uint32_t> children);

  // The expanded size of a complete node: 1 for a scalar, 1 + the sizes of
  // its children for a collection, 1 + its target's for an alias.
  std::uint64_t Size(std::uint32_t index) const { return sizes_[index]; }
  void SetSize(std::uint32_t index, std::uint64_t size) { sizes_[index] = size; }

  void Anchor(std::string name, std::uint32_t index);
  std::optional<std::uint32_t> FindAnchor(const std::string& name) const;

  struct Mark {
    std::size_t nodes = 0, text = 0, children = 0, anchors = 0;
  };
  Mark Here() const { return {doc_.nodes.size(), doc_.text.size(), doc_.children.size(), anchor_count_}; }
  // Goes back to `mark`, as the contract says; false when anchors keep
  // everything.
  bool Rollback(const Mark& mark);

 private:
  std::uint32_t TagId(std::string_view tag);

  Document doc_;
  std::vector<std::uint64_t> sizes_;  // of each stored node
  std::map<std::string, std::uint32_t> anchors_;
  std::size_t anchor_count_ = 0;  // anchors defined so far
  std::map<std::string, std::uint32_t, std::less<>> tag_ids_;
};

// Decoding work through aliases (nodes visited beyond those written in the
// file) that may be done before the whole document is known. The aliasing
// bound needs the whole document, so until then this budget keeps an alias
// bomb from making the decoder do its work early.
//
// Contract: `Spend` takes `work` when it fits in what is left and says so;
// otherwise it takes nothing and gives false. What is left never grows.
class AliasBudget {
 public:
  explicit AliasBudget(std::uint64_t limit) : left_(limit) {}
  bool Spend(std::uint64_t work) {
    if (work > left_) return false;
    left_ -= work;
    return true;
  }

 private:
  std::uint64_t left_;
};

}  // namespace imgcollect::config_internal

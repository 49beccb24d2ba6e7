// The node store of the document builder; its contract is in config_nodes.h.
#include "config_nodes.h"

#include <utility>

namespace imgcollect::config_internal {

std::uint32_t NodeStore::Add(NodeKind kind, int line, std::string_view tag) {
  const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
  Node& node = doc_.nodes.emplace_back();
  node.kind = kind;
  node.line = line;
  node.tag = TagId(tag);
  // Grows in step with the nodes, so one index serves both `Size` and the node itself.
  sizes_.push_back(0);
  return index;
}

void NodeStore::SetText(std::uint32_t index, std::string_view text) {
  Node& node = doc_.nodes[index];
  // An offset, not a pointer: later appends may move the shared buffer. With 10 bytes stored, a
  // 3-byte text gets begin 10, size 3.
  node.text_begin = doc_.text.size();
  node.text_size = text.size();
  doc_.text.append(text);
}

// Takes the whole list at once, so it lies in one unbroken run; `children` must not point into
// `doc_.children`, which the insert may move.
void NodeStore::SetChildren(std::uint32_t index, std::span<const std::uint32_t> children) {
  Node& node = doc_.nodes[index];
  node.first_child = static_cast<std::uint32_t>(doc_.children.size());
  node.child_count = static_cast<std::uint32_t>(children.size());
  doc_.children.insert(doc_.children.end(), children.begin(), children.end());
}

void NodeStore::Anchor(std::string name, std::uint32_t index) {
  anchors_[std::move(name)] = index;
  // Counts a reused name too, which leaves the map's size unchanged; `Rollback` would otherwise
  // miss it and drop a node the name now refers to.
  ++anchor_count_;
}

std::optional<std::uint32_t> NodeStore::FindAnchor(const std::string& name) const {
  const auto found = anchors_.find(name);
  if (found == anchors_.end()) return std::nullopt;
  return found->second;
}

bool NodeStore::Rollback(const Mark& mark) {
  if (anchor_count_ != mark.anchors) return false;
  doc_.nodes.resize(mark.nodes);
  sizes_.resize(mark.nodes);
  doc_.text.resize(mark.text);
  doc_.children.resize(mark.children);
  return true;
}

// An id is the tag's position in `doc_.tags`, so removing a tag would break the ids in `tag_ids_`.
std::uint32_t NodeStore::TagId(std::string_view tag) {
  if (tag.empty()) return 0;
  const auto found = tag_ids_.find(tag);
  if (found != tag_ids_.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(doc_.tags.size());
  doc_.tags.emplace_back(tag);
  tag_ids_.emplace(std::string(tag), id);
  return id;
}

}  // namespace imgcollect::config_internal

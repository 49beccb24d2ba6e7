// Internal to the config module: decoding the parsed document into a Config,
// and the one definition of which keys and nodes decoding reaches, which the
// document builder follows to keep no more than that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config.h"
#include "config_document.h"
#include "config_scalar.h"

namespace imgcollect::config_internal {

// A key of a mapping that fills the record (the root, a merged mapping) as
// the rules see it: its kind and, for a scalar, its text and tag ("" for
// none); `implicit` for a plain scalar without tag.
struct KeyView {
  NodeKind kind = NodeKind::kScalar;
  std::string_view text;
  std::string_view tag;
  bool implicit = false;
};

// What decoding does with a pair of a mapping that fills the record.
enum class PairRule : std::uint8_t {
  kSkip,    // an untagged scalar key of no field: neither key nor value is decoded
  kMerge,   // the merge key, "<<" plain or tagged !!merge: the value is merged
  kField,   // the key's text (after its tag, or its alias's target) names the
            // field that takes the value, or none
  kBadKey,  // a sequence or mapping: a type error, the value unread
};
PairRule RuleOf(const KeyView& key);

// How decoding reaches a node, judged from where it stands.
enum class Reach : std::uint8_t {
  kNone,       // never: under a key of no field, inside a value taken as a whole
  kValue,      // a key or a field's value: a scalar's text, a collection's kind
  kRecord,     // the root: a mapping fills the record, anything else is its value
  kMerge,      // the value of a merge key: a mapping, or a sequence of them
  kMergeItem,  // an item of a merge key's sequence
};

// How the value of a pair is reached, by the pair's rule.
Reach ValueReach(PairRule rule);
// Whether a node of `kind` reached as `reach` fills the record: its pairs are
// decoded by RuleOf. An anchored mapping may be merged through an alias, so
// the builder keeps its pairs too.
bool FillsRecord(Reach reach, NodeKind kind);
// How the items of a sequence reached as `reach` are reached.
Reach ItemReach(Reach reach);

// Fills a Config from the document: pairs of the root mapping as soon as they
// are complete (DecodeRootPair), the rest of the document at its end
// (Finish). Nothing recurses; merged mappings are walked with an explicit
// stack of frames.
class Decoder {
 public:
  explicit Decoder(const Document& doc) : doc_(doc) {}

  // Decodes one pair of the root mapping, both nodes complete in the
  // document. After a problem that stops decoding, does nothing.
  void DecodeRootPair(std::uint32_t key, std::uint32_t value);

  // Decodes what is left of the document (its root and the pairs kept in
  // it) and gives the record. Errors: "yaml: unmarshal errors:" with one line
  // per value that does not fit its field, or the one problem that stopped
  // decoding (tags, base64, aliases, merges, excessive aliasing, which the
  // whole document decides and which comes first).
  Result<Config> Finish();

 private:
  enum class FrameType : std::uint8_t { kMapping, kMergeList, kAliasExit };
  struct Frame {
    FrameType type;
    std::uint32_t node;
    std::size_t next;  // kMapping: index of the next key; kMergeList: items left
  };

  const Node& At(std::uint32_t index) const { return doc_.At(index); }
  KeyView View(const Node& node) const;
  Result<void> RunFrames();
  Result<std::uint32_t> Enter(std::uint32_t index);
  void TypeError(const Node& node, std::string_view kind, std::string_view target);
  Result<void> VisitRecord(std::uint32_t index);
  Result<const Node*> Resolve(std::uint32_t index);
  struct Resolved {
    const Node* node = nullptr;
    Scalar scalar;
  };
  Result<Resolved> ResolveValue(std::uint32_t index, std::string_view target);
  Result<bool> DecodeText(std::uint32_t index, std::string& out);
  Result<void> DecodeInt(std::uint32_t index, std::int64_t& out);
  bool IsMergeable(std::uint32_t index) const;
  Result<void> Merge(std::uint32_t value);
  Result<void> DecodePair(std::uint32_t key, std::uint32_t value);
  Result<void> Step();

  const Document& doc_;
  std::vector<bool> active_;  // aliases being expanded
  std::vector<Frame> stack_;
  std::vector<std::string> type_errors_;
  std::optional<Error> stopped_;  // the problem that stopped decoding
  Config config_;
};

// Whether `key` is the key of a field of the record.
bool IsFieldKey(std::string_view key);

}  // namespace imgcollect::config_internal

// Decoding the node arena into the Config record, without recursion: the
// only nesting that decoding follows is mappings merged into the record
// ("<<"), and an explicit stack of frames walks those. The rules of which
// keys and nodes decoding reaches are here too, for the builder to follow.
#include "config_decode.h"

#include <string>
#include <variant>
#include <vector>

#include "config_scalar.h"

namespace imgcollect::config_internal {
namespace {

using TextField = std::string Config::*;
using IntField = std::int64_t Config::*;

struct Field {
  std::string_view key;
  std::variant<TextField, IntField> member;
};

constexpr Field kFields[] = {
    {"google_api_key", &Config::GoogleAPIKey},
    {"cx", &Config::CX},
    {"search_query", &Config::SearchQuery},
    {"image_type", &Config::ImageType},
    {"safe_search", &Config::SafeSearch},
    {"max_images", &Config::MaxImages},
    {"results_per_page", &Config::ResultsPerPage},
    {"max_pages", &Config::MaxPages},
    {"download_folder", &Config::DownloadFolder},
    {"image_size", &Config::ImageSize},
    {"file_type", &Config::FileType},
    {"search_language", &Config::SearchLanguage},
    {"search_region", &Config::SearchRegion},
    {"google_domain", &Config::GoogleDomain},
};

// The names of the targets in type errors.
constexpr std::string_view kRecordType = "Config";
constexpr std::string_view kTextType = "string";
constexpr std::string_view kIntType = "int";

// Aliases may make decoding visit far more nodes than the document holds.
// Of the nodes a full expansion visits, those reached through an alias may be
// up to 99% while the expansion is small, falling to 10% as it grows large
// (between 400,000 and 4,000,000 nodes); a handful of aliases never gets near.
bool ExcessiveAliasing(const Document& doc) {
  const std::uint64_t total = doc.expanded_size;
  const std::uint64_t through_aliases = total > doc.node_count ? total - doc.node_count : 0;
  if (through_aliases <= 100 || total <= 1000) return false;
  constexpr double kLow = 400000, kHigh = 4000000;
  const double visited = static_cast<double>(total);
  const double allowed = visited <= kLow    ? 0.99
                         : visited >= kHigh ? 0.10
                                            : 0.99 - 0.89 * ((visited - kLow) / (kHigh - kLow));
  return static_cast<double>(through_aliases) / visited > allowed;
}

Error MergeError() { return Error{"yaml: map merge requires map or sequence of maps as the value"}; }

std::string_view CollectionKind(const Node& node) { return node.kind == NodeKind::kSequence ? "!!seq" : "!!map"; }

}  // namespace

PairRule RuleOf(const KeyView& key) {
  if (key.kind == NodeKind::kSequence || key.kind == NodeKind::kMapping) return PairRule::kBadKey;
  if (key.kind == NodeKind::kAlias) return PairRule::kField;
  if (key.text == "<<" && (key.implicit || key.tag == "!!merge")) return PairRule::kMerge;
  // An untagged key is its own text ("" when it reads as null); a tag may
  // change it (!!binary), so a tagged key is decoded first.
  if (key.tag.empty() && !IsFieldKey(key.text)) return PairRule::kSkip;
  return PairRule::kField;
}

Reach ValueReach(PairRule rule) {
  switch (rule) {
    case PairRule::kMerge:
      return Reach::kMerge;
    case PairRule::kField:
    case PairRule::kBadKey:  // never read, but kept as a node so that pairs stay pairs
      return Reach::kValue;
    case PairRule::kSkip:
      break;
  }
  return Reach::kNone;
}

bool FillsRecord(Reach reach, NodeKind kind) {
  return kind == NodeKind::kMapping && (reach == Reach::kRecord || reach == Reach::kMerge || reach == Reach::kMergeItem);
}

Reach ItemReach(Reach reach) { return reach == Reach::kMerge ? Reach::kMergeItem : Reach::kNone; }

void Decoder::DecodeRootPair(std::uint32_t key, std::uint32_t value) {
  if (stopped_) return;
  Result<void> r = DecodePair(key, value);
  if (r) r = RunFrames();
  if (!r) stopped_ = r.error();
}

Result<Config> Decoder::Finish() {
  if (ExcessiveAliasing(doc_)) return Error{"yaml: document contains excessive aliasing"};
  if (stopped_) return *stopped_;
  if (Result<void> r = VisitRecord(doc_.root); !r) return r.error();
  if (Result<void> r = RunFrames(); !r) return r.error();
  if (!type_errors_.empty()) {
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& entry : type_errors_) text += "\n  " + entry;
    return Error{std::move(text)};
  }
  return config_;
}

Result<void> Decoder::RunFrames() {
  while (!stack_.empty()) {
    if (Result<void> r = Step(); !r) return r.error();
  }
  return {};
}

KeyView Decoder::View(const Node& node) const {
  KeyView key;
  key.kind = node.kind;
  if (node.kind == NodeKind::kScalar) {
    key.text = doc_.Text(node);
    key.tag = doc_.Tag(node);
    key.implicit = node.implicit;
  }
  return key;
}

// Enters an alias: its target, unless the alias is already being expanded.
Result<std::uint32_t> Decoder::Enter(std::uint32_t index) {
  if (active_.size() < doc_.nodes.size()) active_.resize(doc_.nodes.size(), false);
  if (active_[index]) {
    return Error{"yaml: anchor '" + std::string(doc_.Text(At(index))) + "' value contains itself"};
  }
  return At(index).target;
}

// One entry: a collection shows its kind, !!seq or !!map, whatever its tag;
// a scalar its tag as written (else the kind it resolved to) and its value.
void Decoder::TypeError(const Node& node, std::string_view kind, std::string_view target) {
  const bool scalar = node.kind == NodeKind::kScalar;
  const std::string tag(!scalar || doc_.Tag(node).empty() ? kind : doc_.Tag(node));
  std::string entry = "line " + std::to_string(node.line) + ": cannot unmarshal " + tag;
  if (scalar) {
    const std::string_view value = doc_.Text(node);
    entry += " `";
    entry += value.size() > 10 ? std::string(value.substr(0, 7)) + "..." : std::string(value);
    entry += "`";
  }
  entry += " into ";
  entry += target;
  type_errors_.push_back(std::move(entry));
}

// Decodes the node into the record: a mapping is walked by a frame.
Result<void> Decoder::VisitRecord(std::uint32_t index) {
  if (At(index).kind == NodeKind::kAlias) {
    Result<std::uint32_t> target = Enter(index);
    if (!target) return target.error();
    active_[index] = true;
    stack_.push_back({FrameType::kAliasExit, index, 0});
    index = target.value();
  }
  const Node& node = At(index);
  switch (node.kind) {
    case NodeKind::kMapping:
      stack_.push_back({FrameType::kMapping, index, 0});
      return {};
    case NodeKind::kScalar: {
      Result<Scalar> s = ResolveScalar(doc_.Text(node), doc_.Tag(node), node.implicit);
      if (!s) return s.error();
      if (s->kind == ScalarKind::kNull) {
        config_ = Config{};
      } else {
        TypeError(node, s->tag, kRecordType);
      }
      return {};
    }
    default:
      TypeError(node, CollectionKind(node), kRecordType);
      return {};
  }
}

// Follows an alias for a text or integer target.
Result<const Node*> Decoder::Resolve(std::uint32_t index) {
  if (At(index).kind != NodeKind::kAlias) return &At(index);
  Result<std::uint32_t> target = Enter(index);
  if (!target) return target.error();
  return &At(target.value());
}

// The scalar that a value stands for, resolved; no node (and a type error
// for `target`) when it is a sequence or a mapping.
Result<Decoder::Resolved> Decoder::ResolveValue(std::uint32_t index, std::string_view target) {
  Result<const Node*> found = Resolve(index);
  if (!found) return found.error();
  const Node& node = *found.value();
  if (node.kind != NodeKind::kScalar) {
    TypeError(node, CollectionKind(node), target);
    return Resolved{};
  }
  Result<Scalar> s = ResolveScalar(doc_.Text(node), doc_.Tag(node), node.implicit);
  if (!s) return s.error();
  return Resolved{&node, std::move(s.value())};
}

// Decodes into text; false (with a type error) when the node is no scalar.
Result<bool> Decoder::DecodeText(std::uint32_t index, std::string& out) {
  Result<Resolved> value = ResolveValue(index, kTextType);
  if (!value) return value.error();
  const auto& [node, s] = value.value();
  if (node == nullptr) return false;
  if (s.kind == ScalarKind::kNull) {
    out.clear();
  } else if (s.kind == ScalarKind::kBinary) {
    out = s.binary;
  } else {
    out = doc_.Text(*node);
  }
  return true;
}

Result<void> Decoder::DecodeInt(std::uint32_t index, std::int64_t& out) {
  Result<Resolved> value = ResolveValue(index, kIntType);
  if (!value) return value.error();
  const auto& [node, s] = value.value();
  if (node == nullptr) return {};
  if (s.kind == ScalarKind::kNull) {
    out = 0;
  } else if ((s.kind == ScalarKind::kInt || s.kind == ScalarKind::kFloat) && s.fits_int64) {
    out = s.number;
  } else {
    TypeError(*node, s.tag, kIntType);
  }
  return {};
}

// A merged value must be a mapping or an alias of one.
bool Decoder::IsMergeable(std::uint32_t index) const {
  const Node& node = At(index);
  if (node.kind == NodeKind::kAlias) return At(node.target).kind == NodeKind::kMapping;
  return node.kind == NodeKind::kMapping;
}

Result<void> Decoder::Merge(std::uint32_t value) {
  const Node& node = At(value);
  if (node.kind == NodeKind::kSequence) {
    // Applied from the last to the first, so the earlier ones win.
    stack_.push_back({FrameType::kMergeList, value, node.child_count});
    return {};
  }
  if (!IsMergeable(value)) return MergeError();
  return VisitRecord(value);
}

Result<void> Decoder::DecodePair(std::uint32_t key, std::uint32_t value) {
  switch (RuleOf(View(At(key)))) {
    case PairRule::kSkip:
      return {};
    case PairRule::kMerge:
      return Merge(value);
    case PairRule::kField:
    case PairRule::kBadKey:
      break;
  }
  std::string name;
  Result<bool> named = DecodeText(key, name);
  if (!named) return named.error();
  if (!named.value()) return {};  // a sequence or mapping as the key
  for (const Field& field : kFields) {
    if (field.key != name) continue;
    if (const TextField* text = std::get_if<TextField>(&field.member)) {
      Result<bool> r = DecodeText(value, config_.*(*text));
      if (!r) return r.error();
      return {};
    }
    return DecodeInt(value, config_.*std::get<IntField>(field.member));
  }
  return {};  // a key of no field: its value is not looked at (nor kept)
}

Result<void> Decoder::Step() {
  Frame& frame = stack_.back();
  switch (frame.type) {
    case FrameType::kAliasExit:
      active_[frame.node] = false;
      stack_.pop_back();
      return {};
    case FrameType::kMapping: {
      const Node& node = At(frame.node);
      if (frame.next >= node.child_count) {
        stack_.pop_back();
        return {};
      }
      const std::size_t pair = frame.next;
      frame.next += 2;  // before DecodePair, which may push frames
      return DecodePair(doc_.Children(node)[pair], doc_.Children(node)[pair + 1]);
    }
    case FrameType::kMergeList: {
      if (frame.next == 0) {
        stack_.pop_back();
        return {};
      }
      const std::uint32_t item = doc_.Children(At(frame.node))[--frame.next];
      if (!IsMergeable(item)) return MergeError();
      return VisitRecord(item);
    }
  }
  return {};
}

bool IsFieldKey(std::string_view key) {
  for (const Field& field : kFields) {
    if (field.key == key) return true;
  }
  return false;
}

}  // namespace imgcollect::config_internal

// Decoding the node arena into the Config record, without recursion: the
// only nesting that decoding follows is mappings merged into the record
// ("<<"), and an explicit stack of frames walks those.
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

class Decoder {
 public:
  explicit Decoder(const Document& doc) : doc_(doc), active_(doc.nodes.size(), false) {}

  Result<Config> Run() {
    if (ExcessiveAliasing(doc_)) return Error{"yaml: document contains excessive aliasing"};
    if (Result<void> r = VisitRecord(doc_.root); !r) return r.error();
    while (!stack_.empty()) {
      if (Result<void> r = Step(); !r) return r.error();
    }
    if (!type_errors_.empty()) {
      std::string text = "yaml: unmarshal errors:";
      for (const std::string& entry : type_errors_) text += "\n  " + entry;
      return Error{std::move(text)};
    }
    return config_;
  }

 private:
  enum class FrameType { kMapping, kMergeList, kAliasExit };
  struct Frame {
    FrameType type;
    std::uint32_t node;
    std::size_t next;  // kMapping: index of the next key; kMergeList: items left
  };

  const Node& At(std::uint32_t index) const { return doc_.At(index); }

  // Enters an alias: its target, unless the alias is already being expanded.
  Result<std::uint32_t> Enter(std::uint32_t index) {
    if (active_[index]) {
      return Error{"yaml: anchor '" + std::string(doc_.Text(At(index))) + "' value contains itself"};
    }
    return At(index).target;
  }

  // One entry: a collection shows its kind, !!seq or !!map, whatever its tag;
  // a scalar its tag as written (else the kind it resolved to) and its value.
  void TypeError(const Node& node, std::string_view kind, std::string_view target) {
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

  static std::string_view CollectionKind(const Node& node) {
    return node.kind == NodeKind::kSequence ? "!!seq" : "!!map";
  }

  // Decodes the node into the record: a mapping is walked by a frame.
  Result<void> VisitRecord(std::uint32_t index) {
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
  Result<const Node*> Resolve(std::uint32_t index) {
    if (At(index).kind != NodeKind::kAlias) return &At(index);
    Result<std::uint32_t> target = Enter(index);
    if (!target) return target.error();
    return &At(target.value());
  }

  // Decodes into text; false (with a type error) when the node is no scalar.
  Result<bool> DecodeText(std::uint32_t index, std::string& out) {
    Result<const Node*> found = Resolve(index);
    if (!found) return found.error();
    const Node& node = *found.value();
    if (node.kind != NodeKind::kScalar) {
      TypeError(node, CollectionKind(node), kTextType);
      return false;
    }
    Result<Scalar> s = ResolveScalar(doc_.Text(node), doc_.Tag(node), node.implicit);
    if (!s) return s.error();
    if (s->kind == ScalarKind::kNull) {
      out.clear();
    } else if (s->kind == ScalarKind::kBinary) {
      out = s->binary;
    } else {
      out = doc_.Text(node);
    }
    return true;
  }

  Result<void> DecodeInt(std::uint32_t index, std::int64_t& out) {
    Result<const Node*> found = Resolve(index);
    if (!found) return found.error();
    const Node& node = *found.value();
    if (node.kind != NodeKind::kScalar) {
      TypeError(node, CollectionKind(node), kIntType);
      return {};
    }
    Result<Scalar> s = ResolveScalar(doc_.Text(node), doc_.Tag(node), node.implicit);
    if (!s) return s.error();
    if (s->kind == ScalarKind::kNull) {
      out = 0;
    } else if ((s->kind == ScalarKind::kInt || s->kind == ScalarKind::kFloat) && s->fits_int64) {
      out = s->number;
    } else {
      TypeError(node, s->tag, kIntType);
    }
    return {};
  }

  bool IsMergeKey(const Node& key) const {
    return key.kind == NodeKind::kScalar && doc_.Text(key) == "<<" && (key.implicit || doc_.Tag(key) == "!!merge");
  }

  // A merged value must be a mapping or an alias of one.
  bool IsMergeable(std::uint32_t index) const {
    const Node& node = At(index);
    if (node.kind == NodeKind::kAlias) return At(node.target).kind == NodeKind::kMapping;
    return node.kind == NodeKind::kMapping;
  }

  Result<void> Merge(std::uint32_t value) {
    const Node& node = At(value);
    if (node.kind == NodeKind::kSequence) {
      // Applied from the last to the first, so the earlier ones win.
      stack_.push_back({FrameType::kMergeList, value, node.child_count});
      return {};
    }
    if (!IsMergeable(value)) return MergeError();
    return VisitRecord(value);
  }

  Result<void> DecodePair(std::uint32_t key, std::uint32_t value) {
    if (IsMergeKey(At(key))) return Merge(value);
    std::string name;
    Result<bool> named = DecodeText(key, name);
    if (!named) return named.error();
    if (!named.value()) return {};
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

  Result<void> Step() {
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

  const Document& doc_;
  std::vector<bool> active_;  // aliases being expanded
  std::vector<Frame> stack_;
  std::vector<std::string> type_errors_;
  Config config_;
};

}  // namespace

Result<Config> DecodeConfig(const Document& doc) { return Decoder(doc).Run(); }

bool IsFieldKey(std::string_view key) {
  for (const Field& field : kFields) {
    if (field.key == key) return true;
  }
  return false;
}

}  // namespace imgcollect::config_internal

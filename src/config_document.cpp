// Parsing the first YAML document of the configuration file into a node arena
// and handing it to the decoder.
//
// libyaml does the reading (encoding by byte-order mark, character checks),
// scanning and parsing; this file consumes its events up to the end of the
// first document and builds the nodes with an explicit stack, so that nothing
// here recurses as deep as the document nests. Every event is checked and
// counted, but only the nodes that decoding can reach are stored, and pairs
// of the root mapping only until the decoder has had them, so memory follows
// what the record can use rather than the size of the file. Where libyaml
// 0.2.5 reads otherwise than YAML 1.1 (a byte-order mark at a line start,
// "\/", "," "[" "]" in tags, "key:" before "," "}" "]"), the rules of
// config_libyaml.h mend it, on the way in and by reading the file again.
#include "config_document.h"

#include <yaml.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "config_decode.h"
#include "config_input.h"
#include "config_libyaml.h"
#include "config_nodes.h"

namespace imgcollect::config_internal {
namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

enum class Stage { kReader, kScanner, kParser };

// The line number shown with a reading or syntax problem, 0 for none.
//
// libyaml counts lines from 0 and marks where it found a problem (and the
// construct it was reading then, the context). Scanner problems (characters
// and tokens) are shown counted from 1, as an editor shows them. Parser
// problems (the structure of the document) are shown as libyaml counts them,
// one less than an editor shows; the problem mark decides, and on the first
// line the context mark; a count of 0 shows no line at all. Reader problems
// (characters, encoding, read failures) carry no marks, so they never show a
// line.
std::size_t ProblemLine(Stage stage, const yaml_mark_t& problem_mark, const yaml_mark_t& context_mark) {
  if (stage == Stage::kReader) return 0;
  if (stage == Stage::kScanner) return problem_mark.line + 1;
  if (problem_mark.line != 0) return problem_mark.line;
  return context_mark.line;
}

Error SyntaxError(Stage stage, const yaml_mark_t& problem_mark, const yaml_mark_t& context_mark,
                  std::string_view problem) {
  std::string text = "yaml: ";
  if (std::size_t line = ProblemLine(stage, problem_mark, context_mark); line != 0) {
    text += "line " + std::to_string(line) + ": ";
  }
  text += problem.empty() ? std::string_view("unknown problem parsing YAML content") : problem;
  return Error{std::move(text)};
}

struct Source {
  ConfigInput input;
  std::string read_error;  // description of a failed read, "" if none
};

int ReadHandler(void* data, unsigned char* buffer, std::size_t size, std::size_t* size_read) {
  auto* source = static_cast<Source*>(data);
  Result<std::size_t> n = source->input.Read(reinterpret_cast<char*>(buffer), size);
  if (!n) {
    source->read_error = n.error().description;
    *size_read = 0;
    return 0;
  }
  *size_read = n.value();
  return 1;
}

// The error libyaml reports after a failed yaml_parser_parse.
Error ParserError(const yaml_parser_t& parser, const Source& source) {
  std::string problem = parser.problem != nullptr ? parser.problem : "";
  switch (parser.error) {
    case YAML_READER_ERROR:
      if (!source.read_error.empty()) problem += ": " + source.read_error;
      return SyntaxError(Stage::kReader, parser.problem_mark, parser.context_mark, problem);
    case YAML_SCANNER_ERROR:
      return SyntaxError(Stage::kScanner, parser.problem_mark, parser.context_mark, problem);
    default:
      return SyntaxError(Stage::kParser, parser.problem_mark, parser.context_mark, problem);
  }
}

class Parser {
 public:
  explicit Parser(Source* source) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) yaml_parser_set_input(&parser_, ReadHandler, source);
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  const yaml_parser_t& raw() const { return parser_; }
  // Parses the next event into `event`; false on a problem.
  bool Next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() { Clear(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void Clear() {
    if (filled_) yaml_event_delete(&event_);
    filled_ = false;
  }
  // The event to parse into, the previous one released. libyaml clears it
  // first, so releasing it after a failed parse is safe too.
  yaml_event_t& Fill() {
    Clear();
    filled_ = true;
    return event_;
  }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_{};
  bool filled_ = false;
};

std::string Text(const yaml_char_t* text) {
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// A node's tag in short form ("!!int", "!mine"), "" for none. The
// non-specific tag "!" stays as written: it makes a scalar text.
std::string ShortTag(const yaml_char_t* tag) {
  std::string text = Text(tag);
  if (text.starts_with(kLongTagPrefix)) return "!!" + text.substr(kLongTagPrefix.size());
  return text;
}

// Builds the nodes decoding can reach, as config_decode.h defines them, and
// only those: the node count and the expanded size still cover the whole
// document. An alias can bring any anchored node anywhere (a value, a key, a
// merged mapping), so an anchored node is kept as for its most demanding use,
// even inside a subtree that is otherwise dropped; such a node is reached
// only through the anchor table. A pair of the root mapping goes to the
// decoder as soon as it is complete and is dropped then (unless it holds an
// anchor), so a key given millions of times takes the memory of one pair.
//
// The nodes live in a NodeStore, and the work the decoder may do through
// aliases before the document is complete is an AliasBudget
// (config_nodes.h); the Builder holds what only the flow of events knows:
// the collections still open, depths, and the root pair being read.
class Builder {
 public:
  Builder(ConfigInput& input, EarlyDecoding early)
      : input_(input), decoder_(store_.doc()), early_enabled_(early.enabled), budget_(early.alias_work) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Handles one event inside the document; an error stops the build.
  Result<void> Add(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        return AddScalar(event);
      case YAML_ALIAS_EVENT:
        return AddAlias(event);
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Brackets and indentation nest apart, each up to kMaxDepth.
        std::size_t& depth = IsFlow(event) ? flow_depth_ : block_depth_;
        if (depth >= kMaxDepth) {
          return SyntaxError(Stage::kScanner, event.start_mark, event.start_mark,
                             "exceeded max depth of " + std::to_string(kMaxDepth));
        }
        ++depth;
        Begin(event);
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        End();
        return {};
      default:
        return {};
    }
  }

  // Decodes what the decoder has not had yet, at the document's end.
  Result<Config> Finish() { return decoder_.Finish(); }

 private:
  // A collection begun and not yet ended.
  struct Open {
    std::uint32_t node = kNoNode;  // its stored node, kNoNode when it is dropped
    bool pairs = false;            // a mapping that fills the record: its keys decide
    Reach items = Reach::kNone;    // otherwise: how each child is reached
    bool at_value = false;         // pairs: the next child is a value
    Reach value = Reach::kNone;    // pairs: how that value is reached
    std::uint64_t size = 1;        // expanded size of the children so far, plus itself
    bool flow = false;             // written in brackets
    std::vector<std::uint32_t> children;  // stored children so far
  };

  // Where a pair of the root mapping began, to go back to once the decoder
  // has had the pair.
  struct PairStart {
    NodeStore::Mark stored;
    std::size_t root_children = 0;
    std::uint64_t node_count = 0, size = 0;
  };

  static bool IsFlow(const yaml_event_t& event) {
    return event.type == YAML_SEQUENCE_START_EVENT ? event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                                                   : event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
  }

  Document& doc() { return store_.doc(); }

  bool AtRootKey() const { return open_.size() == 1 && open_.back().pairs && !open_.back().at_value; }

  // How the next node is reached; for a key of a mapping that fills the
  // record, also decides how its value is.
  Reach NextReach(const KeyView& key) {
    if (open_.empty()) return Reach::kRecord;
    Open& parent = open_.back();
    if (!parent.pairs) return parent.items;
    if (parent.at_value) return parent.value;
    if (AtRootKey() && early_) pair_ = {store_.Here(), parent.children.size(), doc().node_count, parent.size};
    const PairRule rule = RuleOf(key);
    parent.value = ValueReach(rule);
    return rule == PairRule::kSkip ? Reach::kNone : Reach::kValue;
  }

  Result<void> AddScalar(const yaml_event_t& event) {
    const auto& scalar = event.data.scalar;
    const std::string_view value(reinterpret_cast<const char*>(scalar.value), scalar.length);
    const Yaml11Scalar read = input_.notes().Read(event.start_mark.index, event.end_mark.index,
                                                  scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE, value);
    if (read.unknown_escape_line != 0) {
      yaml_mark_t mark{};
      mark.line = read.unknown_escape_line - 1;
      return SyntaxError(Stage::kScanner, mark, mark, "found unknown escape character");
    }
    const std::string tag = ShortTag(scalar.tag);
    const std::string_view text = read.restored ? std::string_view(*read.restored) : value;
    const bool implicit = scalar.plain_implicit != 0 && tag.empty();
    const Reach reach = NextReach({NodeKind::kScalar, text, tag, implicit});
    ++doc().node_count;
    const bool anchored = scalar.anchor != nullptr;
    if (reach != Reach::kNone || anchored) {
      const std::uint32_t index = NewNode(NodeKind::kScalar, event, tag, reach != Reach::kNone);
      doc().nodes[index].implicit = implicit;
      if (anchored || reach == Reach::kValue || reach == Reach::kRecord) store_.SetText(index, text);
      Anchor(scalar.anchor, index);
      store_.SetSize(index, 1);
    }
    Complete(1);
    return {};
  }

  Result<void> AddAlias(const yaml_event_t& event) {
    std::string name = Text(event.data.alias.anchor);
    const std::optional<std::uint32_t> target = store_.FindAnchor(name);
    if (!target) return Error{"yaml: unknown anchor '" + name + "' referenced"};
    const Reach reach = NextReach({NodeKind::kAlias, {}, {}, false});
    ++doc().node_count;
    // An alias of a node still open (one that contains the alias) counts as
    // 1: decoding reports it if it ever gets there.
    const std::uint64_t size = AddSizes(1, store_.Size(*target));
    if (reach != Reach::kNone) {
      const std::uint32_t index = NewNode(NodeKind::kAlias, event, "", true);
      store_.SetText(index, name);
      doc().nodes[index].target = *target;
      store_.SetSize(index, size);
    }
    Complete(size);
    return {};
  }

  void Begin(const yaml_event_t& event) {
    const bool is_sequence = event.type == YAML_SEQUENCE_START_EVENT;
    const NodeKind kind = is_sequence ? NodeKind::kSequence : NodeKind::kMapping;
    const yaml_char_t* anchor =
        is_sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
    std::string tag = ShortTag(is_sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag);
    // The root mapping, unless aliases may bring it into itself.
    if (open_.empty()) early_ = early_enabled_ && !is_sequence && anchor == nullptr;
    const Reach reach = NextReach({kind, {}, {}, false});
    ++doc().node_count;
    Open open;
    open.flow = IsFlow(event);
    if (reach != Reach::kNone || anchor != nullptr) {
      open.node = NewNode(kind, event, tag, reach != Reach::kNone);
      Anchor(anchor, open.node);
      // Through an alias an anchored mapping may be merged into the record.
      open.pairs = FillsRecord(anchor != nullptr ? Reach::kMergeItem : reach, kind);
      open.items = is_sequence ? ItemReach(reach) : Reach::kNone;
    }
    open_.push_back(std::move(open));
  }

  void End() {
    Open done = std::move(open_.back());
    open_.pop_back();
    --(done.flow ? flow_depth_ : block_depth_);
    if (done.node != kNoNode) {
      store_.SetSize(done.node, done.size);
      store_.SetChildren(done.node, done.children);
    }
    Complete(done.size);
  }

  // A node is complete: its size counts in its parent's.
  void Complete(std::uint64_t size) {
    if (open_.empty()) {
      doc().expanded_size = size;
      return;
    }
    Open& parent = open_.back();
    parent.size = AddSizes(parent.size, size);
    if (!parent.pairs) return;
    parent.at_value = !parent.at_value;
    if (AtRootKey() && early_) EndRootPair();
  }

  // A pair of the root mapping is complete: the decoder takes it now, unless
  // its aliases would make it do too much before the aliasing bound is
  // checked; then this pair and the rest stay in the document.
  void EndRootPair() {
    Open& root = open_.back();
    const std::uint64_t nodes = doc().node_count - pair_.node_count;
    const std::uint64_t through_aliases = root.size - pair_.size - nodes;
    if (!budget_.Spend(through_aliases)) {
      early_ = false;
      return;
    }
    const std::size_t stored = root.children.size() - pair_.root_children;
    if (stored == 2) decoder_.DecodeRootPair(root.children[pair_.root_children], root.children.back());
    root.children.resize(pair_.root_children);
    store_.Rollback(pair_.stored);  // keeps the pair's anchored nodes, for aliases
  }

  // Stores a node; `linked` makes it a child of the open collection (or the
  // root), otherwise only its anchor leads to it.
  std::uint32_t NewNode(NodeKind kind, const yaml_event_t& event, std::string_view tag, bool linked) {
    const std::uint32_t index = store_.Add(kind, static_cast<int>(event.start_mark.line + 1), tag);
    if (linked) {
      if (open_.empty()) {
        doc().root = index;
      } else {
        open_.back().children.push_back(index);
      }
    }
    return index;
  }

  void Anchor(const yaml_char_t* anchor, std::uint32_t index) {
    if (anchor != nullptr) store_.Anchor(Text(anchor), index);
  }

  ConfigInput& input_;
  NodeStore store_;
  Decoder decoder_;                      // reads store_.doc()
  std::vector<Open> open_;               // collections begun and not ended
  std::size_t flow_depth_ = 0;           // of those, in brackets
  std::size_t block_depth_ = 0;          //   and by indentation
  const bool early_enabled_;
  bool early_ = false;                   // pairs of the root mapping go to the decoder when complete
  AliasBudget budget_;                   // for the decoder's work through aliases while early_
  PairStart pair_;                       // of the root mapping's pair being read
};

Reading ReadOnce(platform::File& file, std::vector<InputFix> fixes, EarlyDecoding early) {
  Source source{ConfigInput(file, std::move(fixes)), {}};
  Parser parser(&source);
  if (!parser.ok()) return {Error{"yaml: unknown problem parsing YAML content"}, std::nullopt, false};

  Event event;
  std::optional<InputFix> fix;
  auto next = [&]() -> Result<yaml_event_type_t> {
    if (parser.Next(event.Fill())) return event.get().type;
    fix = FixFor(parser.raw(), source.input.FilePosition(parser.raw().problem_mark.index));
    return ParserError(parser.raw(), source);
  };

  // The stream start, then a document start or the end of the stream.
  for (;;) {
    Result<yaml_event_type_t> type = next();
    if (!type) return {type.error(), fix, false};
    if (type.value() == YAML_STREAM_END_EVENT) return {Error{"EOF"}, std::nullopt, false};
    if (type.value() == YAML_DOCUMENT_START_EVENT) break;
  }

  Builder builder(source.input, early);
  for (;;) {
    Result<yaml_event_type_t> type = next();
    if (!type) return {type.error(), fix, false};
    if (type.value() == YAML_DOCUMENT_END_EVENT) break;
    if (Result<void> added = builder.Add(event.get()); !added) return {added.error(), std::nullopt, false};
  }
  // Later documents are never read; where the first one ended is known
  // without reading on (config_libyaml.h, rule 5).
  return {builder.Finish(), std::nullopt, !EndsAsYaml11(parser.raw(), event.get())};
}

}  // namespace

Result<Config> ReadConfigDocument(platform::File& file, const std::function<Result<platform::File>()>& reopen,
                                  EarlyDecoding early) {
  return ReadWithFixes(ReadOnce(file, {}, early), [&](const std::vector<InputFix>& fixes) -> std::optional<Reading> {
    Result<platform::File> again = reopen();
    if (!again) return std::nullopt;
    return ReadOnce(again.value(), fixes, early);
  });
}

}  // namespace imgcollect::config_internal

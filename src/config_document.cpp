// Parsing the first YAML document of the configuration file into a node arena.
//
// libyaml does the reading (encoding by byte-order mark, character checks),
// scanning and parsing; this file consumes its events up to the end of the
// first document and builds the nodes with an explicit stack, so that nothing
// here recurses as deep as the document nests.
#include "config_document.h"

#include <yaml.h>

#include <limits>
#include <map>
#include <string>
#include <utility>

namespace imgcollect::config_internal {
namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";
constexpr std::uint64_t kSizeCap = std::numeric_limits<std::uint64_t>::max() / 4;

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
  platform::File* file = nullptr;
  std::string read_error;  // description of a failed read, "" if none
};

int ReadHandler(void* data, unsigned char* buffer, std::size_t size, std::size_t* size_read) {
  auto* source = static_cast<Source*>(data);
  Result<std::size_t> n = source->file->Read(reinterpret_cast<char*>(buffer), size);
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

std::string ShortTag(const yaml_char_t* tag) {
  std::string text = Text(tag);
  if (text.starts_with(kLongTagPrefix)) return "!!" + text.substr(kLongTagPrefix.size());
  return text;
}

std::uint64_t AddCapped(std::uint64_t a, std::uint64_t b) { return a + b > kSizeCap ? kSizeCap : a + b; }

class Builder {
 public:
  // Handles one event inside the document; an error stops the build.
  Result<void> Add(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event.data.scalar;
        std::uint32_t index = NewNode(NodeKind::kScalar, event, scalar.anchor, scalar.tag);
        Node& node = doc_.nodes[index];
        node.value.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
        node.implicit = scalar.plain_implicit != 0 && node.tag.empty();
        Complete(index);
        return {};
      }
      case YAML_ALIAS_EVENT: {
        std::string name = Text(event.data.alias.anchor);
        auto found = anchors_.find(name);
        if (found == anchors_.end()) return Error{"yaml: unknown anchor '" + name + "' referenced"};
        std::uint32_t index = NewNode(NodeKind::kAlias, event, nullptr, nullptr);
        doc_.nodes[index].value = std::move(name);
        doc_.nodes[index].target = found->second;
        Complete(index);
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool is_sequence = event.type == YAML_SEQUENCE_START_EVENT;
        if (open_.size() >= kMaxDepth) {
          return SyntaxError(Stage::kScanner, event.start_mark, event.start_mark,
                             "exceeded max depth of " + std::to_string(kMaxDepth));
        }
        std::uint32_t index =
            is_sequence ? NewNode(NodeKind::kSequence, event, event.data.sequence_start.anchor,
                                  event.data.sequence_start.tag)
                        : NewNode(NodeKind::kMapping, event, event.data.mapping_start.anchor,
                                  event.data.mapping_start.tag);
        open_.push_back(index);
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        std::uint32_t index = open_.back();
        open_.pop_back();
        Complete(index);
        return {};
      }
      default:
        return {};
    }
  }

  Document Take() { return std::move(doc_); }

 private:
  std::uint32_t NewNode(NodeKind kind, const yaml_event_t& event, const yaml_char_t* anchor,
                        const yaml_char_t* tag) {
    const auto index = static_cast<std::uint32_t>(doc_.nodes.size());
    Node& node = doc_.nodes.emplace_back();
    node.kind = kind;
    node.line = static_cast<int>(event.start_mark.line + 1);
    node.tag = ShortTag(tag);
    if (node.tag == "!") node.tag.clear();  // the non-specific tag names no type
    if (open_.empty()) {
      doc_.root = index;
    } else {
      doc_.nodes[open_.back()].children.push_back(index);
    }
    // An anchor is known from its node's start on, so an alias inside the
    // node itself refers to it.
    if (anchor != nullptr) anchors_[Text(anchor)] = index;
    sizes_.push_back(0);
    return index;
  }

  // Records the expanded size of a node whose children are all complete.
  // An alias of a node still open (one that contains the alias) counts as 1:
  // decoding reports it if it ever gets there.
  void Complete(std::uint32_t index) {
    const Node& node = doc_.nodes[index];
    std::uint64_t size = 1;
    if (node.kind == NodeKind::kAlias) {
      size = AddCapped(size, sizes_[node.target]);
    } else {
      for (std::uint32_t child : node.children) size = AddCapped(size, sizes_[child]);
    }
    sizes_[index] = size;
    if (index == doc_.root) doc_.expanded_size = size;
  }

  Document doc_;
  std::vector<std::uint32_t> open_;      // collections begun and not ended
  std::vector<std::uint64_t> sizes_;     // expanded size of each complete node
  std::map<std::string, std::uint32_t> anchors_;
};

}  // namespace

Result<Document> ParseFirstDocument(platform::File& file) {
  Source source{&file, {}};
  Parser parser(&source);
  if (!parser.ok()) return Error{"yaml: unknown problem parsing YAML content"};

  Event event;
  auto next = [&]() -> Result<yaml_event_type_t> {
    if (!parser.Next(event.Fill())) return ParserError(parser.raw(), source);
    return event.get().type;
  };

  // The stream start, then a document start or the end of the stream.
  for (;;) {
    Result<yaml_event_type_t> type = next();
    if (!type) return type.error();
    if (type.value() == YAML_STREAM_END_EVENT) return Error{"EOF"};
    if (type.value() == YAML_DOCUMENT_START_EVENT) break;
  }

  Builder builder;
  for (;;) {
    Result<yaml_event_type_t> type = next();
    if (!type) return type.error();
    if (type.value() == YAML_DOCUMENT_END_EVENT) break;
    if (Result<void> added = builder.Add(event.get()); !added) return added.error();
  }
  // Later documents are never read.
  return builder.Take();
}

}  // namespace imgcollect::config_internal

// Completing a result page for simdjson's On-Demand reader: which part of a
// body is read and what completes it, and then, against the reader itself,
// that it starts on every completed page and stops where the body stops.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "search_repair.h"

namespace imgcollect {
namespace {

namespace od = simdjson::ondemand;

// --- The part of the body and its tail ---

struct PageCase {
  const char* name;
  std::string body;
  std::optional<std::string> read;  // the body part; nothing: no text at all
  std::string tail;
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << c.name; }

class FindPageTextTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(FindPageTextTest, GivesThePartToReadAndItsTail) {
  const PageCase& c = GetParam();
  const std::optional<PageText> text = FindPageText(c.body);
  ASSERT_EQ(text.has_value(), c.read.has_value());
  if (!text) return;
  EXPECT_EQ(text->body, *c.read);
  EXPECT_EQ(text->tail, c.tail);
  EXPECT_EQ(text->body.data(), c.body.data()) << "a view of the body itself";
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FindPageTextTest,
    ::testing::Values(
        PageCase{"NoObject_Empty", "", std::nullopt, ""},
        PageCase{"NoObject_OnlySpace", " \t\r\n", std::nullopt, ""},
        PageCase{"NoObject_TopLevelArray", R"([{"items":[]}])", std::nullopt, ""},
        PageCase{"NoObject_TextFirst", R"(x{"items":[]})", std::nullopt, ""},
        PageCase{"Closed_TextBehindIsCut", " {\"a\":{\"b\":[1]}} {\"c\":2}", " {\"a\":{\"b\":[1]}}", ""},
        PageCase{"Closed_BracketsInStringsAreText", R"({"a":"}]{[","b":"\"}"}!)",
                 R"({"a":"}]{[","b":"\"}"})", ""},
        PageCase{"Closed_EvenBackslashesBeforeAQuote", R"({"a":"\\"} x)", R"({"a":"\\"})", ""},
        PageCase{"ClosedByABracket_CutBeforeIt", R"({"a":[1]]{"b":2})", R"({"a":[1])", " x}"},
        PageCase{"MismatchInsideIsLeftToTheReader", R"({"a":[1}, "b":2})", R"({"a":[1}, "b":2})", ""},
        PageCase{"OpenOutsideStrings", R"({"items":[{"link":"a"},)", R"({"items":[{"link":"a"},)", " x}"},
        PageCase{"OpenAfterAnEscapedQuote", R"({"a":"\"}", "b":1)", R"({"a":"\"}", "b":1)", " x}"},
        PageCase{"InsideAString", R"({"items":[{"link":"http://a/b)", R"({"items":[{"link":"http://a/b)",
                 "\" x}"},
        PageCase{"InsideAStringAfterEvenBackslashes", R"({"a":"x\\\\)", R"({"a":"x\\\\)", "\" x}"},
        PageCase{"InsideAnEscape", R"({"a":"x\)", R"({"a":"x\)", "\"\" x}"},
        PageCase{"InsideAnEscapeAfterOddBackslashes", R"({"a":"\\\)", R"({"a":"\\\)", "\"\" x}"},
        PageCase{"InsideAKey", R"({"ite)", R"({"ite)", "\" x}"}),
    [](const ::testing::TestParamInfo<PageCase>& case_info) { return std::string(case_info.param.name); });

TEST(PadPageText, JoinsBothPartsFollowedByPadding) {
  const std::string body = R"({"a":"b)";
  std::string storage = "something longer left from the page before";
  const simdjson::padded_string_view json = PadPageText(*FindPageText(body), storage);
  EXPECT_EQ(std::string_view(json), R"({"a":"b" x})");
  EXPECT_GE(json.capacity(), json.size() + simdjson::SIMDJSON_PADDING);
  EXPECT_EQ(json.data(), storage.data());
}

// --- Where the reader stops ---

// The steps of a walk through a document with the On-Demand reader, one
// text each: "{" "}" "[" "]" for the containers walked into, "key:" and a
// member name, "str:" "num:" and "word:" for scalars, "raw:" for a container
// taken by its brackets alone (raw_json()), "raw+:" for one whose text runs
// past the end of the body, "skip" for one passed over, and "!" for the first
// error, where the walk ends.
using Steps = std::vector<std::string>;

struct WalkMode {
  const char* name;
  std::size_t walk_depth;  // containers this deep are walked into (the root is 1)
  bool take_raw;           // deeper ones: taken by raw_json(), or passed over
};

void PrintTo(const WalkMode& m, std::ostream* os) { *os << m.name; }

class Walk {
 public:
  explicit Walk(const WalkMode& mode) : mode_(mode) {}

  // `body_size`: how much of `json` is the body.
  Steps Run(simdjson::padded_string_view json, std::size_t body_size) {
    body_end_ = json.data() + body_size;
    od::parser parser;
    od::document document;
    od::object root;
    if (parser.iterate(json).get(document) || document.get_object().get(root)) {
      Fail();
    } else {
      Into(root, 1);
    }
    return steps_;
  }

 private:
  bool Fail() {
    steps_.push_back("!");
    return false;
  }

  // The steps of a container walked into: `open`, those of each item, `close`.
  template <class Container, class Item>
  bool Into(const char* open, Container& container, const char* close, Item item) {
    steps_.push_back(open);
    for (auto item_result : container) {
      if (!item(std::move(item_result))) return false;
    }
    steps_.push_back(close);
    return true;
  }

  bool Into(od::object& object, std::size_t depth) {
    return Into("{", object, "}", [&](auto field_result) {
      od::field field;
      std::string_view key;
      if (std::move(field_result).get(field) || field.unescaped_key().get(key)) return Fail();
      steps_.push_back("key:" + std::string(key));
      return Value(field.value(), depth + 1);
    });
  }

  bool Into(od::array& array, std::size_t depth) {
    return Into("[", array, "]", [&](auto element_result) {
      od::value element;
      if (std::move(element_result).get(element)) return Fail();
      return Value(element, depth + 1);
    });
  }

  // An object or array: walked into, taken by its brackets, or passed over.
  template <class Container>
  bool Nested(od::value& value, std::size_t depth) {
    const bool walk = depth <= mode_.walk_depth;
    if (!walk && !mode_.take_raw) return Skip();
    Container container;
    if (value.get<Container>().get(container)) return Fail();
    if (walk) return Into(container, depth);
    return Raw(container.raw_json());
  }

  // Fixtures nest only a few levels, so the walk may follow them.
  bool Value(od::value value, std::size_t depth) {
    od::json_type type;
    if (value.type().get(type)) return Fail();
    switch (type) {
      case od::json_type::object:
        return Nested<od::object>(value, depth);
      case od::json_type::array:
        return Nested<od::array>(value, depth);
      case od::json_type::string: {
        std::string_view text;
        if (value.get_string().get(text)) return Fail();
        steps_.push_back("str:" + std::string(text));
        return true;
      }
      case od::json_type::number: {
        double number;
        if (value.get_double().get(number)) return Fail();
        steps_.push_back("num:" + std::to_string(number));
        return true;
      }
      case od::json_type::boolean: {
        bool flag;
        if (value.get_bool().get(flag)) return Fail();
        steps_.push_back(flag ? "word:true" : "word:false");
        return true;
      }
      case od::json_type::null: {
        bool null;
        if (value.is_null().get(null) || !null) return Fail();
        steps_.push_back("word:null");
        return true;
      }
    }
    return Fail();
  }

  bool Raw(simdjson::simdjson_result<std::string_view> raw) {
    std::string_view text;
    if (std::move(raw).get(text)) return Fail();
    const bool past_the_body = text.data() + text.size() > body_end_;
    steps_.push_back((past_the_body ? "raw+:" : "raw:") + std::string(text));
    return true;
  }

  bool Skip() {
    steps_.push_back("skip");
    return true;
  }

  const WalkMode& mode_;
  const char* body_end_ = nullptr;
  Steps steps_;
};

// The closing brackets in `text` (outside strings) of containers that a walk
// in `mode` walks into.
std::size_t WalkedClosers(std::string_view text, const WalkMode& mode) {
  std::size_t count = 0;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth <= mode.walk_depth) ++count;
      --depth;
    }
  }
  return count;
}

std::size_t CloseSteps(const Steps& steps) {
  std::size_t count = 0;
  for (const std::string& step : steps) count += (step == "}" || step == "]") ? 1 : 0;
  return count;
}

std::string_view Kind(std::string_view step) { return step.substr(0, step.find(':') + 1); }

// A result page with every kind of value, escapes, nesting inside and beside
// the links, and brackets inside strings.
const std::string kPage = R"({"kind": "customsearch#search", "queries": {"request": [{"count": 10}]},
 "items": [
  {"title": "a \"quoted\" \\ title }]", "link": "http://a/1.jpg", "image": {"height": 600}},
  {"link": 12.5e1, "tags": [true, false, null, -0.5]},
  {"link": {"k": [1, {"z": "}"}]}, "n": 7},
  {"link": ["x", "y\u00e9\\"]},
  {"link": "caf\u00e9 \ud83d\ude00"}
 ]
})";

class ReaderStops : public ::testing::TestWithParam<WalkMode> {};

// For a page cut at every byte: the reader starts on the completed text, and
// steps through the body as through the whole page (the last step may show a
// value or a name cut short) until it fails at the stray token, or until a
// value taken by its brackets runs past the end of the body (what follows
// such a value is not to be trusted). Up to there it has ended every walked
// container that ends in the body and none of the others.
TEST_P(ReaderStops, WhereTheBodyStops) {
  const WalkMode& mode = GetParam();
  const Steps whole = Walk(mode).Run(simdjson::padded_string(kPage), kPage.size());
  ASSERT_NE(whole.back(), "!") << "the fixture is well-formed";

  std::string storage;
  for (std::size_t cut = 1; cut <= kPage.size(); ++cut) {
    const std::string_view body = std::string_view(kPage).substr(0, cut);
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes: " + std::string(body));
    const std::optional<PageText> text = FindPageText(body);
    ASSERT_TRUE(text);
    Steps steps = Walk(mode).Run(PadPageText(*text, storage), text->body.size());
    ASSERT_EQ(steps.front(), "{") << "the reader starts";
    if (text->tail.empty()) {
      EXPECT_EQ(steps, whole);
      continue;
    }

    std::size_t last = steps.size();  // the last step that may be cut short
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (Kind(steps[i]) == "raw+:") {
        last = i;
        steps.resize(i + 1);
        break;
      }
    }
    if (last == steps.size()) {
      ASSERT_EQ(steps.back(), "!");
      last = steps.size() - 2;  // the step before the failure
    }
    ASSERT_LT(last, whole.size());
    for (std::size_t i = 0; i < last; ++i) ASSERT_EQ(steps[i], whole[i]) << "step " << i;
    if (steps[last] != whole[last]) {
      EXPECT_EQ(Kind(steps[last]) == "raw+:" ? "raw:" : Kind(steps[last]), Kind(whole[last]))
          << steps[last] << " for " << whole[last];
      EXPECT_NE(Kind(steps[last]), "") << "only a value or a name can be cut short";
    }
    EXPECT_EQ(CloseSteps(steps), WalkedClosers(body, mode));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReaderStops,
    ::testing::Values(WalkMode{"EveryContainerWalked", 100, false},
                      // The links reader: the root, `items` and its elements
                      // are walked, the values inside taken or passed over.
                      WalkMode{"ElementsWalked_ValuesTakenRaw", 3, true},
                      WalkMode{"ElementsWalked_ValuesPassedOver", 3, false},
                      WalkMode{"RootWalked_ValuesTakenRaw", 1, true},
                      WalkMode{"RootWalked_ValuesPassedOver", 1, false}),
    [](const ::testing::TestParamInfo<WalkMode>& mode_info) { return std::string(mode_info.param.name); });

}  // namespace
}  // namespace imgcollect

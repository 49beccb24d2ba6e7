// Reading the image links out of a result page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search.h"

namespace imgcollect {
namespace {

using Links = std::vector<std::string>;

// One page body and the links it must give. Links are compared exactly, so an empty link is not
// the same as no link: an element with "link":null adds one empty string, while an empty items
// array gives an empty list.
struct LinkCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within its instantiation.
  const char* name;
  std::string body;
  // Expected links in element order. An element without a link leaves no gap: seven elements of
  // which one has a link give a list of one.
  Links links;
};

// Found by googletest through the namespace of LinkCase, so it must stay beside the struct.
// Without it a failure would show the parameter as raw bytes, pointers included.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// Names each test after its case instead of its index, as in
// Nothing/ExtractImageLinksTest.GivesTheLinksOfTheItems/EmptyBody.
std::string CaseName(const ::testing::TestParamInfo<LinkCase>& case_info) {
  return case_info.param.name;
}

// Holds no state. It ties LinkCase to the one test body that the three instantiations below share.
class ExtractImageLinksTest : public ::testing::TestWithParam<LinkCase> {};

// Compares whole lists, so a missing, an extra or a reordered link fails the case.
TEST_P(ExtractImageLinksTest, GivesTheLinksOfTheItems) {
  EXPECT_EQ(ExtractImageLinks(GetParam().body), GetParam().links);
}

// What a link value of each JSON type becomes.
INSTANTIATE_TEST_SUITE_P(
    Values, ExtractImageLinksTest,
    ::testing::Values(
        LinkCase{"InOrderBesideOtherMembers",
                 R"({"kind":"customsearch#search","items":[{"title":"a","link":"http://a/1.jpg"},)"
                 R"({"link":"https://b/2.png","image":{"link":"ignored"}}],"link":"ignored"})",
                 {"http://a/1.jpg", "https://b/2.png"}},
        LinkCase{"StringEscapesDecoded",
                 R"({"items":[{"link":"http:\/\/a\/caf\u00e9 \"q\"\\\ud83d\ude00\t"}]})",
                 {"http://a/caf\xC3\xA9 \"q\"\\\xF0\x9F\x98\x80\t"}},
        LinkCase{"EscapedMemberNames", R"({"it\u0065ms":[{"\u006cink":"x"}]})", {"x"}},
        LinkCase{"IntegersAsWritten",
                 R"({"items":[{"link":12},{"link":-0},{"link":123456789012345678901234567890}]})",
                 {"12", "-0", "123456789012345678901234567890"}},
        LinkCase{
            "OtherNumbersShortestWithoutExponent",
            R"({"items":[{"link":1.50},{"link":1e3},{"link":1E-3},{"link":-2.5e1},)"
            R"({"link":0.1},{"link":1e21},{"link":123.456e-2},{"link":-0.0},{"link":2.0E+2}]})",
            {"1.5", "1000", "0.001", "-25", "0.1", "1000000000000000000000", "1.23456", "-0",
             "200"}},
        LinkCase{"TinyNumberInFull",
                 R"({"items":[{"link":5e-324}]})",
                 {"0." + std::string(323, '0') + "5"}},
        LinkCase{"WordsAndNull",
                 R"({"items":[{"link":true},{"link":false},{"link":null}]})",
                 {"true", "false", ""}},
        LinkCase{"ObjectsAndArraysAsWritten",
                 "{\"items\":[{\"link\":{\"a\" : [1, 2 ],\"b\":\"\\u0041\"}  },{\"link\":[ 1,\"x\" "
                 "]\n}]}",
                 {"{\"a\" : [1, 2 ],\"b\":\"\\u0041\"}", "[ 1,\"x\" ]"}},
        LinkCase{"FirstOfRepeatedLink", R"({"items":[{"link":"one","link":"two"}]})", {"one"}}),
    CaseName);

// Elements and bodies that give no link.
INSTANTIATE_TEST_SUITE_P(
    Nothing, ExtractImageLinksTest,
    ::testing::Values(
        LinkCase{"ElementsWithoutLinkOrNotObjects",
                 R"({"items":[1,"s",null,[{"link":"no"}],{"Link":"no"},{"link":"yes"},{}]})",
                 {"yes"}},
        LinkCase{"EmptyItems", R"({"items":[]})", {}},
        LinkCase{"NoItems", R"({"searchInformation":{"totalResults":"0"}})", {}},
        LinkCase{"ItemsNotAnArray", R"({"items":{"link":"no"}})", {}},
        LinkCase{"ItemsNotAtTheTop", R"({"data":{"items":[{"link":"no"}]}})", {}},
        LinkCase{"TopLevelArray", R"([{"items":[{"link":"no"}]}])", {}},
        LinkCase{"EmptyBody", "", {}}, LinkCase{"OnlySpace", " \n\t ", {}},
        LinkCase{"NotJson", "<html><body>Service Unavailable</body></html>", {}},
        LinkCase{"ScalarBody", R"("items")", {}},
        LinkCase{"TextBeforeTheObject", R"(x{"items":[{"link":"no"}]})", {}}),
    CaseName);

// A malformed body gives the links of the elements read whole before the
// fault, and never a link cut short.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ExtractImageLinksTest,
    ::testing::Values(
        LinkCase{"CutAfterAnElement", R"({"items":[{"link":"a"},{"link":"b"})", {"a", "b"}},
        LinkCase{"CutAfterAComma", R"({"items":[{"link":"a"},)", {"a"}},
        LinkCase{"CutInsideALinkString", R"({"items":[{"link":"a"},{"link":"http://b/long)", {"a"}},
        LinkCase{"CutAfterAnEscape", R"({"items":[{"link":"a"},{"link":"b\)", {"a"}},
        LinkCase{"CutInsideALinkNumber", R"({"items":[{"link":"a"},{"link":12)", {"a"}},
        LinkCase{"CutInsideALinkObject", R"({"items":[{"link":"a"},{"link":{"k":"v"})", {"a"}},
        LinkCase{"CutRightAfterALinkObjectOpens", R"({"items":[{"link":"a"},{"link":{)", {"a"}},
        LinkCase{"CutRightAfterALinkArrayOpens", R"({"items":[{"link":"a"},{"link":[)", {"a"}},
        LinkCase{"CutInsideANestedLinkArray", R"({"items":[{"link":"a"},{"link":[[1])", {"a"}},
        LinkCase{"CutBeforeTheElementEnds", R"({"items":[{"link":"a"},{"link":"b","w":1)", {"a"}},
        LinkCase{"CutInsideTheRoot", R"({"kind":"x","items)", {}},
        LinkCase{"TextAfterTheRoot", R"({"items":[{"link":"a"}]} trailing {"items":[]})", {"a"}},
        LinkCase{"MissingComma", R"({"items":[{"link":"a"} {"link":"b"}]})", {"a"}},
        LinkCase{"BadWordInALaterElement",
                 R"({"items":[{"link":"a"},{"link":nope},{"link":"c"}]})",
                 {"a"}},
        LinkCase{"BadEscapeInALaterLink",
                 R"({"items":[{"link":"a"},{"link":"\q"},{"link":"c"}]})",
                 {"a"}},
        LinkCase{"LeadingZero", R"({"items":[{"link":"a"},{"link":012},{"link":"c"}]})", {"a"}},
        LinkCase{"MismatchedBracket", R"({"items":[{"link":"a"}},{"link":"b"}]})", {"a"}},
        // simdjson checks the whole body as UTF-8 first.
        LinkCase{"InvalidUtf8Anywhere", "{\"items\":[{\"link\":\"a\"}],\"x\":\"\xFF\"}", {}}),
    CaseName);

// A reader that called itself once per bracket would need 200000 stack frames here, so nesting has
// to be followed without recursion of that depth.
TEST(ExtractImageLinks, DeepNestingEndsWithoutCrashing) {
  // The brackets are never closed, so the second element is never read whole and only the first
  // link counts.
  const std::string body = R"({"items":[{"link":"a"},{"link":)" + std::string(200000, '[');
  EXPECT_EQ(ExtractImageLinks(body), Links{"a"});
  // The same depth, but balanced and placed before the link of its element. The reader has to pass
  // over all 400000 brackets and still find the "link" member behind them, so giving up at some
  // depth would lose "b".
  const std::string closed = R"({"items":[{"link":"a"},{"x":)" + std::string(200000, '[') +
                             std::string(200000, ']') + R"(,"link":"b"}]})";
  // The parentheses keep the comma inside the braces from splitting the macro's arguments; the
  // one-link list above needs none.
  EXPECT_EQ(ExtractImageLinks(closed), (Links{"a", "b"}));
}

}  // namespace
}  // namespace imgcollect

#include "report.h"

#include <gtest/gtest.h>

#include <string>

namespace imgcollect {
namespace {

TEST(MaskAPIKey, ReplacesEveryOccurrenceAndLeavesTheRest) {
  struct Case {
    std::string line, key, want;
  };
  const Case cases[] = {
      {"key=SECRET&start=1", "SECRET", "key=***&start=1"},
      {"SECRETSECRET and SECRET", "SECRET", "****** and ***"},
      {"nothing here", "SECRET", "nothing here"},
      {"an empty key masks nothing", "", "an empty key masks nothing"},
      {"aaa", "aa", "***a"},  // occurrences do not overlap
      {"", "k", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskAPIKey(c.line, c.key), c.want) << c.line << " / " << c.key;
  }
}

TEST(ReportWriter, WritesOneMaskedLineEndingInALineFeed) {
  std::string written;
  ReportWriter out([&](std::string_view bytes) { written += bytes; }, "k3y");
  out.Line("Requesting: https://x/?key=k3y&start=1");
  out.Line("❌ Error: a\nb");
  EXPECT_EQ(written, "Requesting: https://x/?key=***&start=1\n❌ Error: a\nb\n");
}

// The writer masks the line it puts together, in place: the same result as
// MaskAPIKey on the whole line, for keys longer and shorter than the mask,
// and for a key split between the line's two parts.
TEST(ReportWriter, MasksTheWholeLineOfTwoPartsAsOne) {
  struct Case {
    std::string head, text, key;
  };
  const Case cases[] = {
      {"Google API Response: ", "{\"key\": \"AIzaLongKey\"} AIzaLongKey", "AIzaLongKey"},
      {"", "AIzaLongKeyAIzaLongKey", "AIzaLongKey"},
      {"key=AIza", "LongKey, the rest", "AIzaLongKey"},
      {"abc", "abcabc", "abc"},
      {"k", "kxk", "k"},
      {"ab", "ab ab", "ab"},
      {"Google API Response: ", "", "AIzaLongKey"},
      {"Google API Response: ", "no key in here", ""},
  };
  for (const Case& c : cases) {
    std::string written;
    ReportWriter out([&](std::string_view bytes) { written += bytes; }, c.key);
    out.Line(c.head, c.text);
    EXPECT_EQ(written, MaskAPIKey(c.head + c.text, c.key) + "\n") << c.head << c.text;
  }
}

}  // namespace
}  // namespace imgcollect

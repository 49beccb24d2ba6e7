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

}  // namespace
}  // namespace imgcollect

/*
 * Pins down the pure string and number helpers behind a search request, with no network or files.
 * Most tests walk a table of inputs and exact expected results. The helpers chain together: a
 * query is escaped first, a page number becomes a start index, both go into the URL, and the key
 * is masked in the form meant for display.
 */
#include "search.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace imgcollect {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(EscapeQueryComponent, EscapesEveryByteButTheUnreservedOnes) {
  struct Case {
    std::string text, want;
  };
  // A space becomes a plus, letters, digits and -._~ stay, and the other bytes each become a
  // percent sign with two uppercase hex digits. Escaping works on bytes, not characters, so the
  // two bytes C3 A9 give %C3%A9. The explicit length 5 keeps the NUL byte inside the string.
  const Case cases[] = {
      {"red cat", "red+cat"},
      {"a+b", "a%2Bb"},
      {"50%", "50%25"},
      {"x~y_z.1-2", "x~y_z.1-2"},
      {"", ""},
      {"  two  ", "++two++"},  // neither trimmed nor collapsed
      {"$&,/:;=?@*#", "%24%26%2C%2F%3A%3B%3D%3F%40%2A%23"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\xE2\x9C\x93", "%E2%9C%93"},
      {std::string("\t\n\0\x7F\xFF", 5), "%09%0A%00%7F%FF"},
      {"ABCXYZabcxyz0189", "ABCXYZabcxyz0189"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeQueryComponent(c.text), c.want) << c.text;
  }
}

TEST(EscapeQueryComponent, EveryByteGivesOnlyURLSafeCharacters) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string escaped = EscapeQueryComponent(std::string(1, static_cast<char>(byte)));
    // One character means kept or turned into a plus, three means a percent escape.
    ASSERT_TRUE(escaped.size() == 1 || escaped.size() == 3) << byte;
    for (const char c : escaped) {
      EXPECT_NE(std::string_view("-._~+%0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
                    .find(c),
                std::string_view::npos)
          << byte;
    }
  }
}

TEST(SearchStartIndex, CountsFromOneAndWrapsInSixtyFourBits) {
  struct Case {
    std::int64_t page, per_page, want;
  };
  // The result is (page - 1) * per_page + 1, so page 11 of 10 gives 101. Nothing is clamped: page
  // 0 gives -9. Signed overflow is undefined in C++, so the wrapped rows rule out plain signed
  // arithmetic.
  const Case cases[] = {
      {1, 10, 1},
      {2, 10, 11},
      {10, 10, 91},
      {11, 10, 101},
      {1, 0, 1},
      {7, 0, 1},
      {2, -5, -4},
      {3, -5, -9},
      {1, kMax, 1},
      {2, kMax, kMin},          // kMax + 1 wraps
      {3, kMax, -1},            // 2 * kMax + 1 is 2^64 - 1
      {kMin, 1, kMin},          // kMin - 1 wraps to kMax, and kMax + 1 back to kMin
      {0, 10, -9},
      {kMax, kMax, -kMax + 2},  // (kMax - 1) * kMax + 1 modulo 2^64
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SearchStartIndex(c.page, c.per_page), c.want) << c.page << " x " << c.per_page;
  }
}

TEST(BuildSearchURL, HasExactlyTheFiveParametersInOrder) {
  EXPECT_EQ(BuildSearchURL("red+cat", "engine1", "k3y", 11),
            "https://www.googleapis.com/customsearch/v1"
            "?q=red+cat&cx=engine1&key=k3y&searchType=image&start=11");
  // The last argument replaces only scheme, host and port; the path is still appended.
  EXPECT_EQ(BuildSearchURL("q", "c", "k", 1, "http://127.0.0.1:8080"),
            "http://127.0.0.1:8080/customsearch/v1?q=q&cx=c&key=k&searchType=image&start=1");
}

TEST(BuildSearchURL, InsertsCXAndKeyUnescaped) {
  struct Case {
    std::string cx, key;
    std::int64_t start;
    std::string want_query;
  };
  const Case cases[] = {
      {"a&b=c", "k", 1, "q=x&cx=a&b=c&key=k&searchType=image&start=1"},
      {"a+b", "k", 1, "q=x&cx=a+b&key=k&searchType=image&start=1"},
      {"a#frag", "k", 1, "q=x&cx=a#frag&key=k&searchType=image&start=1"},
      {"c", "", 1, "q=x&cx=c&key=&searchType=image&start=1"},
      {"", "k y%", 1, "q=x&cx=&key=k y%&searchType=image&start=1"},
      {"c", "k", -4, "q=x&cx=c&key=k&searchType=image&start=-4"},
      {"c", "k", kMin, "q=x&cx=c&key=k&searchType=image&start=-9223372036854775808"},
  };
  for (const Case& c : cases) {
    const std::string url = BuildSearchURL("x", c.cx, c.key, c.start);
    // The rows list only the query, since the default service and path come from the constants.
    EXPECT_EQ(url, std::string(kSearchService) + std::string(kSearchPath) + "?" + c.want_query);
  }
}

TEST(BuildSearchURL, DisplayFormHidesTheKeyAndNothingElse) {
  const std::string url = BuildSearchURL("red+cat", "a#b", "AIzaSECRET", 91);
  EXPECT_EQ(MaskAPIKey(url, "AIzaSECRET"),
            "https://www.googleapis.com/customsearch/v1"
            "?q=red+cat&cx=a#b&key=***&searchType=image&start=91");
  // An empty key must leave the URL alone, although an empty search text matches at every
  // position.
  EXPECT_EQ(MaskAPIKey(url, ""), url);
}

}  // namespace
}  // namespace imgcollect

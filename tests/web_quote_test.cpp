// Quoting of texts in error descriptions.
#include "web_quote.h"

#include <gtest/gtest.h>

#include <string>

namespace imgcollect::web {
namespace {

TEST(Quote, EscapesWhatCannotBePrinted) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80\""},
      {"\xC2\x85", "\"\\u0085\""},              // a C1 control character
      {"\xC2\xA0", "\"\\u00a0\""},              // no-break space: only the ASCII space prints
      {"\xE2\x80\x8B", "\"\\u200b\""},          // zero width space (a format character)
      {"\xEF\xBB\xBF", "\"\\ufeff\""},          // byte order mark
      {"\xE2\x80\xA8", "\"\\u2028\""},          // line separator
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},  // a format character beyond the BMP
      {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},  // a noncharacter
      {"ab\xFF", "\"ab\\xff\""},                // not UTF-8
      {"\xE2\x82", "\"\\xe2\\x82\""},           // an incomplete sequence
      {"\xC0\xAF", "\"\\xc0\\xaf\""},           // an overlong form
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
      {"e\xCC\x81", "\"e\xCC\x81\""},           // a combining mark prints
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(Quote(text), quoted) << quoted;
}

}  // namespace
}  // namespace imgcollect::web

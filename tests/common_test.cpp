// The small helpers shared by the modules: UTF-8 decoding, Base64 and
// percent-encoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/percent.h"
#include "common/text.h"
#include "common/utf8.h"

namespace imgcollect {
namespace {

using namespace std::string_view_literals;

// --- UTF-8 ---

struct UTF8Case {
  const char* name;
  std::string_view text;
  // A NUL byte decodes to 0 as well, so the length is what tells success from failure: "\0" gives
  // 0 with length 1, "\x80" gives 0 with length 0.
  std::uint32_t code_point;  // 0 when invalid
  std::size_t length;        // 0 when invalid
};

TEST(DecodeUTF8, DecodesTheFirstCodePointOrReportsThatNoneBeginsThere) {
  // The rows stand on both sides of the limits. "\xE0\x9F\xBF" would be 0x7FF, which fits two
  // bytes, so three are overlong; "\xED\xA0\x80" would be the surrogate 0xD800. For the rows cut
  // by the end, a decoder that reads past the view's size would find a valid character and fail
  // the row.
  const UTF8Case cases[] = {
      {"ascii letter", "A", 'A', 1},
      {"nul byte", "\0"sv, 0, 1},
      {"delete", "\x7F", 0x7F, 1},
      {"only the first code point", "\xC3\xA9!", 0xE9, 2},
      {"lowest two-byte", "\xC2\x80", 0x80, 2},
      {"highest two-byte", "\xDF\xBF", 0x7FF, 2},
      {"lowest three-byte", "\xE0\xA0\x80", 0x800, 3},
      {"just below the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
      {"just above the surrogates", "\xEE\x80\x80", 0xE000, 3},
      {"highest three-byte", "\xEF\xBF\xBF", 0xFFFF, 3},
      {"lowest four-byte", "\xF0\x90\x80\x80", 0x10000, 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},

      {"empty", "", 0, 0},
      {"lone continuation byte", "\x80", 0, 0},
      {"last continuation byte", "\xBF\x41", 0, 0},
      {"overlong two-byte C0", "\xC0\x80", 0, 0},
      {"overlong two-byte C1", "\xC1\xBF", 0, 0},
      {"overlong three-byte", "\xE0\x9F\xBF", 0, 0},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, 0},
      {"first surrogate", "\xED\xA0\x80", 0, 0},
      {"last surrogate", "\xED\xBF\xBF", 0, 0},
      {"above U+10FFFF with F4", "\xF4\x90\x80\x80", 0, 0},
      {"lead byte F5", "\xF5\x80\x80\x80", 0, 0},
      {"lead byte FF", "\xFF", 0, 0},
      // Cut by the end of the text, with the missing bytes right behind it.
      {"two-byte cut by the end", std::string_view("\xC3\xA9", 1), 0, 0},
      {"three-byte cut by the end", std::string_view("\xE2\x82\xAC", 2), 0, 0},
      {"four-byte cut by the end", std::string_view("\xF0\x9F\x98\x80", 3), 0, 0},
      {"two-byte cut by ASCII", "\xC3\x41", 0, 0},
      {"three-byte cut by ASCII", "\xE2\x28\xA1", 0, 0},
      {"four-byte cut by a lead byte", "\xF0\x9F\xC3\xA9", 0, 0},
  };
  for (const UTF8Case& c : cases) {
    const DecodedCodePoint decoded = DecodeUTF8(c.text);
    EXPECT_EQ(decoded.length, c.length) << c.name;
    EXPECT_EQ(decoded.code_point, c.code_point) << c.name;
  }
}

// An encoder written independently of the decoder, straight from RFC 3629.
std::string EncodeUTF8(std::uint32_t cp) {
  const auto unit = [](std::uint32_t bits) { return static_cast<char>(bits); };
  if (cp < 0x80) return std::string(1, unit(cp));
  // Shifts bind tighter than "|", so this is 0xC0 | (cp >> 6). For 0xE9 that gives 0xC3, and the
  // low six bits give 0xA9.
  if (cp < 0x800) return {unit(0xC0 | cp >> 6), unit(0x80 | (cp & 0x3F))};
  // Surrogates are encoded here like their neighbours, 0xD800 as "\xED\xA0\x80", because the test
  // below needs those bytes to see them refused.
  if (cp < 0x10000) {
    return {unit(0xE0 | cp >> 12), unit(0x80 | (cp >> 6 & 0x3F)), unit(0x80 | (cp & 0x3F))};
  }
  return {unit(0xF0 | cp >> 18), unit(0x80 | (cp >> 12 & 0x3F)), unit(0x80 | (cp >> 6 & 0x3F)),
          unit(0x80 | (cp & 0x3F))};
}

TEST(DecodeUTF8, EveryCodePointComesBackAndNoSurrogateDoes) {
  std::uint32_t failures = 0;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::string bytes = EncodeUTF8(cp);
    const DecodedCodePoint decoded = DecodeUTF8(bytes);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // Comparing the length with bytes.size() also catches a decoder that finds the right value but
    // takes too few or too many bytes.
    const bool right = surrogate ? decoded.length == 0
                                 : decoded.length == bytes.size() && decoded.code_point == cp;
    // The counter moves for wrong results only, and the first five are printed, so a broken
    // decoder does not give a million messages. The check after the loop reports the total.
    if (!right && ++failures <= 5) ADD_FAILURE() << "U+" << std::hex << cp;
  }
  EXPECT_EQ(failures, 0u);
}

// --- Base64 ---

struct Base64Case {
  const char* name;
  std::string_view bytes;
  std::string_view text;
};

// The rows work in both directions, so a text here must be the exact form the encoder writes.
// "\xFB\xFF\xBF" splits into the six-bit values 62, 63, 62, 63 and so reaches the last two
// characters of the alphabet.
TEST(Base64, EncodesWithPaddingByTheBytesLeftAndDecodesBack) {
  const Base64Case cases[] = {
      {"empty", "", ""},
      {"one byte left: two pads", "f", "Zg=="},
      {"two bytes left: one pad", "fo", "Zm8="},
      {"whole group", "foo", "Zm9v"},
      {"group and one byte", "foob", "Zm9vYg=="},
      {"group and two bytes", "fooba", "Zm9vYmE="},
      {"two groups", "foobar", "Zm9vYmFy"},
      {"high bytes", "\xFB\xFF\xBF", "+/+/"},
      {"zero byte", "\0"sv, "AA=="},
      {"credentials", "user:p\xC3\xA4ss", "dXNlcjpww6Rzcw=="},
  };
  for (const Base64Case& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text) << c.name;
    // The optional tells an empty result from a refusal: "" must decode to an empty string, not to
    // nullopt.
    EXPECT_EQ(DecodeBase64(c.text), std::optional<std::string>(c.bytes)) << c.name;
  }
}

TEST(DecodeBase64, SkipsLineBreaksAndIgnoresUnusedBits) {
  // These texts decode but are not what the encoder writes, so they are tested one way. "f" leaves
  // two bits for the second character, "g" (100000); "h" (100001) differs in the four bits that
  // are dropped, so "Zh==" is "f" too.
  const Base64Case cases[] = {
      {"line feeds between groups", "foobar", "Zm9v\nYmFy\n"},
      {"CR LF inside a group", "foo", "Zm\r\n9v"},
      {"line break inside the padding", "f", "Zg=\r="},
      {"only line breaks", "", "\r\n\r\n"},
      {"unused bits set before two pads", "f", "Zh=="},
      {"unused bits set before one pad", "fo", "Zm9="},
  };
  for (const Base64Case& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text), std::optional<std::string>(c.bytes)) << c.name;
  }
}

TEST(DecodeBase64, RejectsWhatIsNotBase64) {
  // Line feeds and carriage returns may be skipped, but spaces and tabs may not. The NUL row has
  // four characters through its sv suffix, so its length alone is no reason to refuse it.
  const std::pair<const char*, std::string_view> cases[] = {
      {"one character short", "Zg="},
      {"padding left out", "Zg"},
      {"five characters", "Zm9vY"},
      {"space between groups", "Zm9v YmFy"},
      {"tab", "Zm9v\tYmFy"},
      {"trailing space", "Zm9v "},
      {"padded group before another", "Zg==Zm9v"},
      {"pad in second place", "Z==="},
      {"only pads", "===="},
      {"data after a pad", "Zg=a"},
      {"character outside the alphabet", "Zm9*"},
      {"url-safe alphabet", "-_-_"},
      {"non-ASCII byte", "Zm9\xC3"},
      {"nul byte", "Zm9\0"sv},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(DecodeBase64(text), std::nullopt) << name;
}

TEST(Base64, EveryByteAtEveryPaddingComesBack) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Sizes 0 to 6 leave 0, 1 and 2 bytes over, both with and without a whole group before them. The
  // window slides over all 256 values; for size 6 its last start is 250.
  for (std::size_t size = 0; size <= 6; ++size) {
    for (std::size_t at = 0; at + size <= all.size(); ++at) {
      const std::string_view bytes = std::string_view(all).substr(at, size);
      EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), std::string(bytes))
          << "size " << size << " from byte " << at;
    }
  }
}

// --- Percent-encoding ---

bool IsUnreservedOrPercent(char c) { return IsUnreserved(c) || c == '%'; }
// The same rule RequestQuery passes to PercentEncode for a query.
bool IsNotSpace(char c) { return c != ' '; }
bool IsAnyByte(char) { return true; }

struct PercentCase {
  const char* name;
  std::string_view text;
  // Says which bytes are copied unchanged; a plain function pointer, so the rows name functions.
  bool (*stays)(char);
  SpaceForm space;
  std::string_view encoded;
};

TEST(PercentEncode, EscapesEveryByteOutsideTheSetInUpperCaseHex) {
  constexpr SpaceForm kEscaped = SpaceForm::kEscaped;
  constexpr SpaceForm kPlus = SpaceForm::kPlus;
  // The set is asked before the space form: with IsAnyByte the space stays although kPlus is
  // given. Under kPlus a written "+" becomes "%2B", so it cannot be confused with a space. "%" is
  // escaped unless the set holds it, and then even "%zz" passes unchanged.
  const PercentCase cases[] = {
      {"empty", "", IsUnreserved, kEscaped, ""},
      {"unreserved stay", "AZaz09-._~", IsUnreserved, kEscaped, "AZaz09-._~"},
      {"reserved", "!#$&'()*+,/:;=?@[]", IsUnreserved, kEscaped,
       "%21%23%24%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D"},
      {"other ASCII", "\"<>\\^`{|}", IsUnreserved, kEscaped, "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"percent escaped", "100%", IsUnreserved, kEscaped, "100%25"},
      {"percent in the set", "a%2Fb", IsUnreservedOrPercent, kEscaped, "a%2Fb"},
      {"non-ASCII byte by byte", "caf\xC3\xA9", IsUnreserved, kEscaped, "caf%C3%A9"},
      {"controls and high bytes", "\0\x1F\x7F\x80\xFF"sv, IsUnreserved, kEscaped, "%00%1F%7F%80%FF"},
      {"space escaped", "red cat", IsUnreserved, kEscaped, "red%20cat"},
      {"space as plus", "red cat", IsUnreserved, kPlus, "red+cat"},
      {"plus itself escaped", "a+b c", IsUnreserved, kPlus, "a%2Bb+c"},
      {"only the space escaped", "x y=%zz\xC3\xA9", IsNotSpace, kEscaped, "x%20y=%zz\xC3\xA9"},
      {"space in the set stays", "a b", IsAnyByte, kPlus, "a b"},
  };
  for (const PercentCase& c : cases) {
    EXPECT_EQ(PercentEncode(c.text, c.stays, c.space), c.encoded) << c.name;
  }
}

TEST(IsUnreserved, HoldsExactlyLettersDigitsAndFourMarks) {
  const std::string_view unreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  // Runs over all byte values, so an extra character in the set is noticed as well as a missing
  // one.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(IsUnreserved(c), unreserved.find(c) != std::string_view::npos) << "byte " << b;
  }
}

TEST(PercentDecode, DecodesEscapesOfEitherCaseAndLeavesOtherPercentSigns) {
  // Decoding is a single pass: "%25%32%30" gives "%20", not a space. The NUL row states its
  // length, because a view made from the bare literal would end at the NUL.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a%20b%2fc%2F", "a b/c/"}, {"%zz%4", "%zz%4"}, {"100%", "100%"},
      {"%25%32%30", "%20"},       {"%00x", std::string_view("\0x", 2)}, {"%C3%A9", "\xC3\xA9"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(PercentDecode(text), want) << text;
}

TEST(AsciiText, FoldsOnlyAsciiLettersAndTrimsTheGivenSet) {
  // "@" and "[" are the neighbours of "A" to "Z" and must stay, as must the two bytes of a
  // non-ASCII letter.
  EXPECT_EQ(AsciiLowered("GZip \xC3\x89-Z@[`"), "gzip \xC3\x89-z@[`");
  EXPECT_TRUE(EqualsIgnoringAsciiCase("Content-Encoding", "content-ENCODING"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("gzip", "gzip "));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("gzip ", "gzip"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("@", "`"));  // 0x40 and 0x60 are no letters
  EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(Trim(" \t\r\n"), "");
  // With only space and tab to trim, the leading "\r" stops it at once.
  EXPECT_EQ(TrimStart("\r\n x", " \t"), "\r\n x");
  EXPECT_EQ(TrimEnd("x \t\r\n", kWhitespace), "x");
}

}  // namespace
}  // namespace imgcollect

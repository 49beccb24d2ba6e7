// International host names in their ASCII form.
#include "web_idna.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace imgcollect::web {
namespace {

TEST(HostToASCII, EncodesLabelsBeyondASCII) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "example.com"},
      {"Example.COM", "Example.COM"},  // all ASCII: as written
      {"caf\xC3\xA9.example", "xn--caf-dma.example"},
      {"b\xC3\xBC"
       "cher.de",
       "xn--bcher-kva.de"},
      {"M\xC3\xBC"
       "nchen.DE",
       "xn--mnchen-3ya.de"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp", "xn--wgv71a119e.jp"},
      {"\xD0\xBF\xD1\x80\xD0\xB0\xD0\xB2\xD0\xB8\xD1\x82\xD0\xB5\xD0\xBB\xD1\x8C\xD1\x81\xD1\x82"
       "\xD0\xB2\xD0\xBE.\xD1\x80\xD1\x84",
       "xn--80aealotwbjpid2k.xn--p1ai"},
      {"\xF0\x9F\x98\x80.example", "xn--e28h.example"},
      // RFC 3492, section 7.1, sample (A): Arabic (Egyptian).
      {"\xD9\x84\xD9\x8A\xD9\x87\xD9\x85\xD8\xA7\xD8\xA8\xD8\xAA\xD9\x83\xD9\x84\xD9\x85\xD9\x88"
       "\xD8\xB4\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A\xD8\x9F",
       "xn--egbpdaj6bu4bxfgehfvwxn"},
  };
  for (const auto& [host, ascii] : cases) {
    EXPECT_EQ(HostToASCII(host).value_or("(refused)"), ascii) << ascii;
  }
  EXPECT_FALSE(HostToASCII("ab\xFF.example"));
  EXPECT_FALSE(HostToASCII("\xC3"));
}

// Names as a link may write them, mapped as browsers and libcurl map them
// (UTS 46, non-transitional) before the Punycode.
TEST(HostToASCII, MapsNamesAsEveryClientDoes) {
  const std::pair<std::string, std::string> cases[] = {
      // Upper case, whatever the letters.
      {"B\xC3\x9C"
       "CHER.de",
       "xn--bcher-kva.de"},
      {"\xC3\x84\xC3\x96\xC3\x9C.example", "xn--4ca0bs.example"},
      {"www.\xC3\x89XAMPLE.com", "www.xn--xample-9ua.com"},
      {"M\xC3\x9C"
       "NCHEN.\xC3\x89XAMPLE.COM",
       "xn--mnchen-3ya.xn--xample-9ua.com"},
      // A decomposed accent: "e" and U+0301 is "é".
      {"cafe\xCC\x81.example", "xn--caf-dma.example"},
      // Fullwidth letters and digits, a ligature, a Roman numeral.
      {"\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85.com",
       "example.com"},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93.b\xC3\xBC"
       "cher.de",
       "123.xn--bcher-kva.de"},
      {"\xEF\xAC\x81le.example", "file.example"},
      {"\xE2\x85\xAB.b\xC3\xBC"
       "cher.de",
       "xii.xn--bcher-kva.de"},
      // The ideographic, fullwidth and halfwidth ideographic full stops
      // separate labels.
      {"b\xC3\xBC"
       "cher\xE3\x80\x82"
       "de",
       "xn--bcher-kva.de"},
      {"example\xE3\x80\x82"
       "com",
       "example.com"},
      {"b\xC3\xBC"
       "cher\xEF\xBC\x8E"
       "example\xEF\xBD\xA1"
       "com",
       "xn--bcher-kva.example.com"},
      // Non-transitional: "ß" and final sigma stay themselves (transitional
      // processing makes them "ss" and "σ": "fass.de", "xn--0xahbl4a.gr").
      {"fa\xC3\x9F.de", "xn--fa-hia.de"},
      {"\xCF\x83\xCE\xBF\xCF\x86\xCF\x8C\xCF\x82.gr", "xn--0xagbn4a.gr"},
      // Soft hyphen and zero width space are dropped.
      {"b\xC3\xBC\xC2\xAD"
       "cher.de",
       "xn--bcher-kva.de"},
      // Where a name ends or begins with a dot (NO_PROXY entries), it still does.
      {".b\xC3\xBC"
       "cher.example",
       ".xn--bcher-kva.example"},
      {"b\xC3\xBC"
       "cher.example.",
       "xn--bcher-kva.example."},
      // Labels already in their ASCII form.
      {"xn--bcher-kva.b\xC3\xBC"
       "cher.de",
       "xn--bcher-kva.xn--bcher-kva.de"},
  };
  for (const auto& [host, ascii] : cases) {
    EXPECT_EQ(HostToASCII(host).value_or("(refused)"), ascii) << ascii;
  }
}

// Names libidn2 refuses as a whole are taken label by label: a label it
// refuses alone is taken with the lenient lookup libcurl falls back to, and
// failing that is converted without mapping, as before.
TEST(HostToASCII, TakesNamesTheLibraryRefusesLabelByLabel) {
  const std::string long_label(64, 'a');
  const std::pair<std::string, std::string> cases[] = {
      // Symbols and emoji: the lenient lookup, as libcurl and browsers send them.
      {"i\xE2\x9D\xA4.ws", "xn--i-7iq.ws"},
      {"\xE2\x98\x83.net", "xn--n3h.net"},
      // The lenient lookup for that label alone: "ß" of the other label stays.
      {"fa\xC3\x9F.i\xE2\x9D\xA4.ws", "xn--fa-hia.xn--i-7iq.ws"},
      // Right-to-left characters after left-to-right ones.
      {"ab\xD7\x90.example", "xn--ab-wld.example"},
      // Hyphens at the ends, and in the third and fourth places.
      {"-b\xC3\xBC"
       "cher.de",
       "xn---bcher-4ya.de"},
      {"b\xC3\xBC"
       "cher-.de",
       "xn--bcher--3ya.de"},
      {"ab--\xC3\xBC.de", "xn--ab---3ra.de"},
      // An ASCII label the library finds wrong: as it is, the others mapped.
      {"-abc.B\xC3\x9C"
       "CHER.de",
       "-abc.xn--bcher-kva.de"},
      {"ab--c.b\xC3\xBC"
       "cher\xE3\x80\x82"
       "de",
       "ab--c.xn--bcher-kva.de"},
      {long_label + ".b\xC3\xBC"
                    "cher.de",
       long_label + ".xn--bcher-kva.de"},
      {"Mixed-.\xC3\x89XAMPLE.com", "mixed-.xn--xample-9ua.com"},
  };
  for (const auto& [host, ascii] : cases) {
    EXPECT_EQ(HostToASCII(host).value_or("(refused)"), ascii) << ascii;
  }
}

}  // namespace
}  // namespace imgcollect::web

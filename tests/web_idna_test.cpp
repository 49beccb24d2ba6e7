// International host names in their ASCII form.
#include "web_idna.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace imgcollect::web

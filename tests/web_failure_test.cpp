// Failure descriptions: the value to hide and passwords never show, in any
// part, however the part is cut, written back or quoted.
#include "web_failure.h"

#include <gtest/gtest.h>

#include <string>

namespace imgcollect::web {
namespace {

TEST(Describe, MasksEveryPartBeforeItIsCutWrittenBackOrQuoted) {
  const std::string key = "k#\"\xC2\xA0y";  // quoting would escape two of its characters
  struct Case {
    const char* name;
    Failure failure;
    std::string expected;
  };
  const Case cases[] = {
      {"cut before the fragment after masking",
       {"parse", "http://h/?q=" + key + "#%zz", AddressForm::kBeforeFragment, {Plain("bad")}},
       "parse \"http://h/?q=***\": bad"},
      {"written back after masking",
       {"Get", "HTTP://u:pw@h/a b?q=" + key, AddressForm::kWrittenBack, {Plain("refused")}},
       "Get \"http://u:***@h/a%20b?q=***\": refused"},
      {"nested address and quoted piece",
       {"Get", "http://h/", AddressForm::kWrittenBack,
        {Plain("failed to parse Location header "),
         AddressPiece("//u:pw@x/" + key, AddressForm::kAsGiven), Plain(": "),
         Quoted("piece " + key)}},
       "Get \"http://h/\": failed to parse Location header \"//u:***@x/***\": \"piece ***\""},
      {"the cause alone", CauseOnly("read failed near " + key), "read failed near ***"},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(c.failure, key), c.expected) << c.name;
  // Nothing hidden: quoting shows every character, escaped where it must.
  EXPECT_EQ(Describe(Failure{"Get", "http://h/?q=" + key, AddressForm::kAsGiven, {Plain("x")}}, {}),
            "Get \"http://h/?q=k#\\\"\\u00a0y\": x");
}

}  // namespace
}  // namespace imgcollect::web

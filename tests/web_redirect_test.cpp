// A redirect hop as a value: where the next request goes, its Referer, and
// the failures that end a chain, without any server.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "web_get.h"

namespace imgcollect::web {
namespace {

struct HopCase {
  const char* current;
  const char* location;
  int requests_sent;
  const char* hide;
  std::string expected;  // "next <address> referer <referer or (none)>", or the failure
};

std::string Outcome(const HopCase& c) {
  const ParsedURL current = ParseURL(c.current);
  EXPECT_TRUE(current.ok()) << c.current;
  if (!current) return {};
  auto hop = FollowRedirect(current.value(), c.current, c.location, c.requests_sent, c.hide);
  if (!hop) return Describe(hop.error(), c.hide);
  const RedirectHop& next = hop.value();
  return "next " + WriteURL(next.next) + " referer " + next.referer.value_or("(none)");
}

TEST(FollowRedirect, GivesTheNextAddressAndRefererOrTheFailureThatEndsTheChain) {
  const HopCase cases[] = {
      {"http://u:p@h/a/b?q#top", "c?d", 1, "", "next http://u:p@h/a/c?d#top referer http://h/a/b?q"},
      {"http://h/a#top", "/x#new", 1, "", "next http://h/x#new referer http://h/a"},
      {"https://h/a", "http://g/x", 1, "", "next http://g/x referer (none)"},
      {"http://h/a?key=K", "/x", 1, "K", "next http://h/x referer (none)"},
      {"http://h/a", "/x", 9, "", "next http://h/x referer http://h/a"},
      {"http://h/a", "//u:pw@g/x?key=K", 10, "K",
       "Get \"//u:***@g/x?key=***\": stopped after 10 redirects"},
      {"http://u:pw@h/a?key=K", "http://bad host/?key=K", 3, "K",
       "Get \"http://u:***@h/a?key=***\": failed to parse Location header "
       "\"http://bad host/?key=***\": parse \"http://bad host/?key=***\": "
       "invalid character \" \" in host name"},
  };
  for (const HopCase& c : cases) EXPECT_EQ(Outcome(c), c.expected) << c.current << " -> " << c.location;
}

}  // namespace
}  // namespace imgcollect::web

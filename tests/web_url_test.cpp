// Addresses: which ones cannot be formed into a request and why, how they are
// written back, and how a Location is resolved against the current address.
#include "web_url.h"

#include <gtest/gtest.h>

#include <string>

#include "web_get.h"

namespace imgcollect::web {
namespace {

// The text of a parse failure, as the client shows it.
std::string DescribeParseError(const URLError& error, std::string_view hide) {
  // Passes the address that the error itself carries, which may be shorter than the one parsed:
  // for a bad path the fragment is already cut off. An empty hide masks nothing.
  return Describe(ParseFailure(error, error.address), hide);
}

// Folds both outcomes into one string. The "ok " in front keeps a written address apart from a
// description, even for the empty address, which gives just "ok ".
std::string Form(std::string_view address) {
  ParsedURL parsed = ParseURL(address);
  if (!parsed) return DescribeParseError(parsed.error(), {});
  return "ok " + WriteURL(parsed.value());
}

URL Parsed(std::string_view address) {
  ParsedURL parsed = ParseURL(address);
  // A failed parse marks the test as failed but does not stop it, so the next line hands back an
  // empty URL instead of reading a value that is not there.
  EXPECT_TRUE(parsed.ok()) << address;
  return parsed ? parsed.value() : URL{};
}

struct FormingCase {
  std::string address;
  std::string expected;  // "ok <written back>" or the description
};

TEST(ParseURL, FormsOrRefusesAddresses) {
  const FormingCase cases[] = {
      // Formed, and written back with the scheme in lower case and the path
      // (and fragment) percent-encoded where needed; the query stays as given.
      {"http://example.com/a.jpg", "ok http://example.com/a.jpg"},
      {"HTTPS://Example.COM:8443/x?y=1", "ok https://Example.COM:8443/x?y=1"},
      {"http://h/a b/\xC3\xA9.png?q=a b&r=%zz#f g",
       "ok http://h/a%20b/%C3%A9.png?q=a b&r=%zz#f%20g"},
      {"http://h/%41%2F(x)[y]!$&'*+,;=:@", "ok http://h/%41%2F(x)[y]!$&'*+,;=:@"},
      {"http://h/back\\slash\"<>^`{|}", "ok http://h/back%5Cslash%22%3C%3E%5E%60%7B%7C%7D"},
      {"http://user:secret@h/", "ok http://user:secret@h/"},
      {"http://[::1]:8080/", "ok http://[::1]:8080/"},
      {"http://[fe80::1%25eth0]/", "ok http://[fe80::1%25eth0]/"},
      {"http://caf%C3%A9.example/", "ok http://caf%C3%A9.example/"},
      {"http://h:/", "ok http://h:/"},
      {"", "ok "},
      {"example.com/a.jpg", "ok example.com/a.jpg"},
      {"//example.com/a.jpg", "ok //example.com/a.jpg"},
      {"http:opaque", "ok http:opaque"},
      {"ftp://h/file", "ok ftp://h/file"},
      {"./a:b", "ok ./a:b"},
      {"http://h/#frag\x01ment", "ok http://h/#frag%01ment"},  // never sent, so harmless
      // Refused.
      {"http://h/a\x01.jpg", "parse \"http://h/a\\x01.jpg\": invalid control character in URL"},
      {"http://h/?q=\x7F", "parse \"http://h/?q=\\x7f\": invalid control character in URL"},
      {"http://h/\n#x", "parse \"http://h/\\n\": invalid control character in URL"},
      {"http://h/%zz.jpg", "parse \"http://h/%zz.jpg\": invalid URL escape \"%zz\""},
      {"http://h/a%2", "parse \"http://h/a%2\": invalid URL escape \"%2\""},
      {"http://h/a%", "parse \"http://h/a%\": invalid URL escape \"%\""},
      {"http://h/a#%zz", "parse \"http://h/a#%zz\": invalid URL escape \"%zz\""},
      {"http://h/a%zz#b", "parse \"http://h/a%zz\": invalid URL escape \"%zz\""},
      {"http://%zz.com/", "parse \"http://%zz.com/\": invalid URL escape \"%zz\""},
      {"http://%41.com/", "parse \"http://%41.com/\": invalid URL escape \"%41\""},
      {"http://u%zz@h/", "parse \"http://u%zz@h/\": invalid URL escape \"%zz\""},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://a<b.com/", "parse \"http://a<b.com/\": invalid character \"<\" in host name"},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"http://h:80:90/", "parse \"http://h:80:90/\": invalid character \":\" in host name"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[::g]/", "parse \"http://[::g]/\": invalid character \"g\" in host name"},
      {"http://us er@h/", "parse \"http://us er@h/\": invalid userinfo"},
      {"http://u\"@h/", "parse \"http://u\\\"@h/\": invalid userinfo"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"a:b/c:d", "ok a:b/c:d"},
      {"1a:b/c", "parse \"1a:b/c\": first path segment in URL cannot contain colon"},
      {"/a/b:c", "ok /a/b:c"},
      {"x y:z", "parse \"x y:z\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) EXPECT_EQ(Form(c.address), c.expected) << c.address;
}

TEST(ParseURL, HidesTheValueBeforeQuotingInDescriptions) {
  // The literal is in two pieces because a \x escape takes in every hex digit that follows, and
  // "c" is one: written together, \xA0c would be a single escape.
  ParsedURL parsed = ParseURL(
      "http://h/%zz?key=s\"e\xC2\xA0"
      "c");
  ASSERT_TRUE(!parsed.ok());
  // Quoting would have escaped the value's quote and no-break space; it is
  // masked first.
  EXPECT_EQ(DescribeParseError(parsed.error(),
                               "s\"e\xC2\xA0"
                               "c"),
            "parse \"http://h/%zz?key=***\": invalid URL escape \"%zz\"");
  EXPECT_EQ(DescribeParseError(parsed.error(), ""),
            "parse \"http://h/%zz?key=s\\\"e\\u00a0c\": invalid URL escape \"%zz\"");
  // A value that shows in the reason's piece is masked there as well.
  ParsedURL port = ParseURL("http://h:KEY42/");
  ASSERT_TRUE(!port.ok());
  // The value stands twice, in the address and in the piece that the reason quotes, and both must
  // become ***.
  EXPECT_EQ(DescribeParseError(port.error(), "KEY42"),
            "parse \"http://h:***/\": invalid port \":***\" after host");
}

TEST(MaskPassword, HidesThePasswordOfTextsThatMayNotParse) {
  // The password runs from the first colon of the user information to the last @ before the path:
  // in "user:p:w@x@h:1" it is "p:w@x". An @ after the first slash of the path or in the query is
  // no user information, so those texts stay as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pw@h/%zz", "http://user:***@h/%zz"},
      {"http://user:p:w@x@h:1/", "http://user:***@h:1/"},
      {"//u:pw@h/", "//u:***@h/"},
      {"http://user@h/", "http://user@h/"},
      {"http://h:80/a@b:c", "http://h:80/a@b:c"},
      {"http://h/?next=//u:p@x", "http://h/?next=//u:p@x"},
      {"no address at all", "no address at all"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(MaskPassword(text), expected) << text;
  ParsedURL parsed = ParseURL("http://user:pw@h/%zz");
  ASSERT_TRUE(!parsed.ok());
  // The password is masked although hide is empty and the address did not parse, so a description
  // does not depend on the caller naming it.
  EXPECT_EQ(DescribeParseError(parsed.error(), {}),
            "parse \"http://user:***@h/%zz\": invalid URL escape \"%zz\"");
}

TEST(WriteURL, MasksThePasswordAndLeavesOutWhatIsAsked) {
  const URL url = Parsed("http://user:pw@h/p?q#f");
  // Options not set leave a part in: masking alone keeps the user and the fragment, while
  // with_user = false drops "user:pw@" altogether.
  WriteOptions masked;
  masked.mask_password = true;
  EXPECT_EQ(WriteURL(url, masked), "http://user:***@h/p?q#f");
  WriteOptions bare;
  bare.with_user = false;
  bare.with_fragment = false;
  EXPECT_EQ(WriteURL(url, bare), "http://h/p?q");
  // Without a password there is nothing to mask, and no ":***" may be made up.
  EXPECT_EQ(WriteURL(Parsed("http://user@h/"), masked), "http://user@h/");
}

TEST(WriteURL, GivesTheRequestTargetParts) {
  const URL url = Parsed("http://h/a b/%41?x y=%zz#f");
  // An escape already there stays as given, so %41 does not become A, and the space becomes %20.
  EXPECT_EQ(RequestPath(url), "/a%20b/%41");
  // Unlike WriteURL, which leaves a query as given, this encodes the space, which would otherwise
  // break the request line; the invalid %zz still goes through unchanged.
  EXPECT_EQ(RequestQuery(url), "x%20y=%zz");
  // A request line needs a path, so an empty one turns into "/".
  EXPECT_EQ(RequestPath(Parsed("http://h")), "/");
  // The host name comes without brackets and, as the next line shows, with its escapes decoded:
  // %C3%A9 becomes the two bytes C3 A9.
  EXPECT_EQ(HostName(Parsed("http://[::1]:80/")), "::1");
  EXPECT_EQ(HostName(Parsed("http://caf%C3%A9.example:81/")), "caf\xC3\xA9.example");
  EXPECT_EQ(Port(Parsed("http://[::1]:80/")), "80");
  // An absent port gives the empty string, not the default of the scheme, and the colons inside
  // the brackets are not taken for one.
  EXPECT_EQ(Port(Parsed("http://[::1]/")), "");
  EXPECT_EQ(Port(Parsed("http://h/")), "");
}

TEST(ResolveReference, FollowsTheStandardExamples) {
  // RFC 3986, sections 5.4.1 and 5.4.2.
  const URL base = Parsed("http://a/b/c/d;p?q");
  // A relative path replaces what follows the last slash of /b/c/d;p. "../g" then goes up from
  // /b/c/ to /b/g, and steps beyond the root are dropped, so "../../../g" gives /g. "?y" keeps the
  // path, "#s" the query too. "http:g" has a scheme of its own and stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http:g", "http:g"},
      // And what redirects bring: other hosts, user information, spaces.
      {"https://u:p@other:8443/x/../y", "https://u:p@other:8443/y"},
      {"/a b", "http://a/a%20b"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(WriteURL(ResolveReference(base, Parsed(reference))), expected) << reference;
  }
  EXPECT_EQ(WriteURL(ResolveReference(Parsed("http://h"), Parsed("x"))), "http://h/x");
}

TEST(RedirectReferer, NamesThePreviousAddressUnlessItMustNot) {
  struct Case {
    const char* previous;
    const char* next;
    const char* hide;
    const char* expected;  // nullptr: no Referer
  };
  const Case cases[] = {
      {"http://u:p@a/x?q#f", "http://b/", "", "http://a/x?q"},
      {"https://a/x", "https://b/", "", "https://a/x"},
      {"http://a/x", "https://b/", "", "http://a/x"},
      {"https://a/x", "http://b/", "", nullptr},
      {"https://a/x?key=SECRET", "https://b/", "SECRET", nullptr},
      {"https://a/x?key=SECRET", "https://b/", "OTHER", "https://a/x?key=SECRET"},
      {"http://SECRET:p@a/x", "http://b/", "SECRET", nullptr},
  };
  for (const auto& c : cases) {
    // The previous address is given parsed and as text. In the last case the hidden value is only
    // in the user name, which the Referer would leave out anyway, and still none is sent.
    const auto referer = RedirectReferer(Parsed(c.previous), c.previous, Parsed(c.next), c.hide);
    if (c.expected == nullptr) {
      EXPECT_FALSE(referer.has_value()) << c.previous << " -> " << c.next;
    } else {
      EXPECT_EQ(referer.value_or("(none)"), c.expected) << c.previous << " -> " << c.next;
    }
  }
}

}  // namespace
}  // namespace imgcollect::web

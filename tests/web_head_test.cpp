// The rules of a usable response head, line by line as libcurl hands the
// lines over: what a head says, and where and why a head that cannot make a
// usable response is refused.
#include "web_head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imgcollect::web {
namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

struct Usable {
  const char* name;
  std::vector<std::string> lines;  // each with its line break
  int status;
  const char* location;  // nullptr: none
  bool gzip;
  std::uint64_t length;  // kNone: no Content-Length frames the body
  bool reusable = true;
  Protocol protocol = Protocol::kHttp1;
};

// Feeds `lines` until the reader decides; gives the verdict and the index of
// the line it came at (lines.size() when it never came).
std::pair<HeadReader::Verdict, std::size_t> Feed(HeadReader& reader,
                                                 const std::vector<std::string>& lines,
                                                 Protocol protocol) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const HeadReader::Verdict verdict = reader.Read(lines[i], protocol);
    if (verdict != HeadReader::Verdict::kMore) return {verdict, i};
  }
  return {HeadReader::Verdict::kMore, lines.size()};
}

TEST(HeadReader, ReadsAUsableHeadToItsEmptyLine) {
  const Usable cases[] = {
      {"plain", {"HTTP/1.1 302 Found\r\n", "Location: /a\r\n", "Content-Length: 0\r\n", "\r\n"},
       302, "/a", false, 0},
      {"folded value",
       {"HTTP/1.1 302 Found\r\n", "Location:\r\n", " /a\r\n", "\t b \r\n", "\r\n"},
       302, "/a b", false, kNone},
      {"a line of blanks goes on",
       {"HTTP/1.1 200 OK\r\n", "X: 1\r\n", " \t\r\n", "Content-Encoding: GZIP\r\n", "\r\n"},
       200, nullptr, true, kNone},
      {"the first non-empty Location counts",
       {"HTTP/1.1 301 M\r\n", "Location:\r\n", "location: /b\r\n", "Location: /c\r\n", "\n"},
       301, "/b", false, kNone},
      {"interim heads are followed by the final one",
       {"HTTP/1.1 100 Continue\r\n", "Location: /early\r\n", "Content-Length: x\r\n", "\r\n",
        "HTTP/1.1 103 Early Hints\r\n", "Link: </a.css>\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "Content-Encoding:\r\n", " gzip\r\n", "Content-Length: 7\r\n", "\r\n"},
       200, nullptr, true, 7},
      {"a status line inside a head is no new head",
       {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 404 Not Found\r\n", "\r\n"}, 200, nullptr, false, kNone},
      {"a fold before any field is nothing",
       {"HTTP/1.1 200 OK\r\n", " Location: /x\r\n", "\r\n"}, 200, nullptr, false, kNone},
      {"no reason phrase, lines ended by LF alone",
       {"HTTP/1.1 200\n", "Content-Length: 5\n", "\n"}, 200, nullptr, false, 5},
      {"any reason phrase", {"HTTP/1.0 404 Not \x80 Found  \r\n", "\r\n"}, 404, nullptr, false,
       kNone},
      {"a status past 599", {"HTTP/1.1 600 Odd\r\n", "\r\n"}, 600, nullptr, false, kNone},
      {"a list of equal lengths, fields of equal lengths",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5, 5\r\n", "content-length:5\r\n",
        "Content-Length: \t005 ,5\t\r\n", "\r\n"},
       200, nullptr, false, 5},
      {"the largest length", {"HTTP/1.1 200 OK\r\n", "Content-Length: 9223372036854775807\r\n", "\r\n"},
       200, nullptr, false, 9223372036854775807u},
      {"chunks", {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: Chunked\r\n", "\r\n"}, 200, nullptr,
       false, kNone},
      {"chunks after an empty list element",
       {"HTTP/1.1 200 OK\r\n", "Transfer-Encoding: ,\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"},
       200, nullptr, false, kNone},
      {"chunks beside a length: the length is ignored and the connection not kept",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 4x\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"},
       200, nullptr, false, kNone, false},
      {"no framing in a 204 or a 304",
       {"HTTP/1.1 204 No Content\r\n", "Content-Length: abc\r\n", "Transfer-Encoding: gzip\r\n",
        "\r\n"},
       204, nullptr, false, kNone},
      {"a space before the colon makes another field, for libcurl as well",
       {"HTTP/1.1 200 OK\r\n", "Content-Length : 5\r\n", "\r\n"}, 200, nullptr, false, kNone},
      {"an HTTP/2 head as libcurl writes it: framed by its frames, its length read",
       {"HTTP/2 200 \r\n", "content-length: 12\r\n", "location: /x\r\n",
        "transfer-encoding: gzip\r\n", "\r\n"},
       200, "/x", false, 12, true, Protocol::kHttp2},
  };
  for (const Usable& c : cases) {
    SCOPED_TRACE(c.name);
    HeadReader reader;
    const auto [verdict, at] = Feed(reader, c.lines, c.protocol);
    EXPECT_EQ(verdict, HeadReader::Verdict::kFinal) << reader.problem();
    EXPECT_EQ(at, c.lines.size() - 1);
    const ResponseHead& head = reader.head();
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.location.value_or("(none)"), c.location ? c.location : "(none)");
    EXPECT_EQ(head.gzip, c.gzip);
    EXPECT_EQ(head.content_length.value_or(kNone), c.length);
    EXPECT_EQ(head.reusable, c.reusable);
  }
}

struct Refused {
  const char* name;
  std::vector<std::string> lines;
  std::size_t refused_at;  // the index of the line that is refused
  const char* problem;
  Protocol protocol = Protocol::kHttp1;
};

TEST(HeadReader, RefusesAHeadThatCannotMakeAUsableResponseAsSoonAsItShows) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Refused cases[] = {
      {"lower-case version", {"http/1.1 200 OK\r\n"}, 0, R"(malformed status line "http/1.1 200 OK")"},
      {"two spaces", {"HTTP/1.1  200 OK\r\n"}, 0, R"(malformed status line "HTTP/1.1  200 OK")"},
      {"no space after the code", {"HTTP/1.1 200OK\r\n"}, 0,
       R"(malformed status line "HTTP/1.1 200OK")"},
      {"four digits", {"HTTP/1.1 2000 OK\r\n"}, 0, R"(malformed status line "HTTP/1.1 2000 OK")"},
      {"two digits", {"HTTP/1.1 20 OK\r\n"}, 0, R"(malformed status line "HTTP/1.1 20 OK")"},
      {"a status below 100", {"HTTP/1.1 099 OK\r\n"}, 0, R"(malformed status line "HTTP/1.1 099 OK")"},
      {"no minor version", {"HTTP/1 200 OK\r\n"}, 0, R"(malformed status line "HTTP/1 200 OK")"},
      {"a letter as the minor version", {"HTTP/1.x 200 OK\r\n"}, 0,
       R"(malformed status line "HTTP/1.x 200 OK")"},
      {"HTTP/2 on an HTTP/1 connection", {"HTTP/2 200 \r\n"}, 0,
       R"(malformed status line "HTTP/2 200 ")"},
      {"HTTP/1.1 on an HTTP/2 connection", {"HTTP/1.1 200 OK\r\n"}, 0,
       R"(malformed status line "HTTP/1.1 200 OK")", Protocol::kHttp2},
      {"an empty line first", {"\r\n", ok}, 0, R"(malformed status line "")"},
      {"a control byte, quoted", {"HTTP/1.1 2\x01" "0 OK\r\n"}, 0,
       R"(malformed status line "HTTP/1.1 2\x010 OK")"},
      {"a long line is cut in the description", {std::string(100, 'x') + "\r\n"}, 0,
       "malformed status line \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"..."},
      {"a line that begins with a bare CR (libcurl would end the head there)",
       {ok, "\rX-A: 1\r\n", "Content-Length: 5\r\n", "\r\n"}, 1, "bare CR in the response head"},
      {"a switch of protocols", {"HTTP/1.1 101 Switching Protocols\r\n", "Upgrade: h2c\r\n", "\r\n"},
       0, "switch of protocols (status 101) that was not asked for"},
      {"a length with a letter after it", {ok, "Content-Length: 4x\r\n", "\r\n"}, 2,
       R"(invalid Content-Length "4x")"},
      {"a length with a sign", {ok, "Content-Length: +5\r\n", "\r\n"}, 2,
       R"(invalid Content-Length "+5")"},
      {"a length in hexadecimal", {ok, "Content-Length: 0x5\r\n", "\r\n"}, 2,
       R"(invalid Content-Length "0x5")"},
      {"a length with an exponent", {ok, "Content-Length: 5e0\r\n", "\r\n"}, 2,
       R"(invalid Content-Length "5e0")"},
      {"two numbers in one element", {ok, "Content-Length: 5 5\r\n", "\r\n"}, 2,
       R"(invalid Content-Length "5 5")"},
      {"a negative length", {ok, "Content-Length: -5\r\n", "\r\n"}, 2,
       R"(invalid Content-Length "-5")"},
      {"an empty length", {ok, "Content-Length:\r\n", "\r\n"}, 2, R"(invalid Content-Length "")"},
      {"an empty list element", {ok, "Content-Length: 5,\r\n", "\r\n"}, 2,
       R"(invalid Content-Length "5,")"},
      {"a list of differing lengths", {ok, "Content-Length: 5, 6\r\n", "\r\n"}, 2,
       R"(differing Content-Length values "5" and "6")"},
      {"fields of differing lengths", {ok, "Content-Length: 5\r\n", "Content-Length: 4\r\n", "\r\n"},
       3, R"(differing Content-Length values "5" and "4")"},
      {"the first problem stands",
       {ok, "Content-Length: 5\r\n", "Content-Length: 4\r\n", "Content-Length: z\r\n", "\r\n"}, 4,
       R"(differing Content-Length values "5" and "4")"},
      {"a length of 20 digits", {ok, "Content-Length: 99999999999999999999\r\n", "\r\n"}, 2,
       R"(Content-Length "99999999999999999999" too large)"},
      {"a length of 2^63", {ok, "Content-Length: 9223372036854775808\r\n", "\r\n"}, 2,
       R"(Content-Length "9223372036854775808" too large)"},
      {"a folded length", {ok, "Content-Length: 5\r\n", " 5\r\n", "\r\n"}, 2,
       "Content-Length folded over several lines"},
      {"a folded transfer coding", {ok, "transfer-encoding:\r\n", "\tchunked\r\n", "\r\n"}, 2,
       "transfer-encoding folded over several lines"},
      {"a transfer coding other than chunks", {ok, "Transfer-Encoding: gzip, chunked\r\n", "\r\n"},
       2, R"(unsupported Transfer-Encoding "gzip, chunked")"},
      {"chunks twice, over two fields",
       {ok, "Transfer-Encoding: chunked\r\n", "Transfer-Encoding: chunked\r\n", "\r\n"}, 3,
       R"(unsupported Transfer-Encoding "chunked, chunked")"},
      {"an empty transfer coding", {ok, "Transfer-Encoding: \r\n", "\r\n"}, 2,
       R"(unsupported Transfer-Encoding "")"},
      {"a transfer coding in HTTP/1.0",
       {"HTTP/1.0 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "Content-Length: 5\r\n", "\r\n"}, 2,
       "Transfer-Encoding in an HTTP/1.0 response"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    HeadReader reader;
    const auto [verdict, at] = Feed(reader, c.lines, c.protocol);
    EXPECT_EQ(verdict, HeadReader::Verdict::kUnusable);
    EXPECT_EQ(at, c.refused_at);
    EXPECT_EQ(reader.problem(), c.problem);
    // A refused head stays refused.
    EXPECT_EQ(reader.Read("\r\n", c.protocol), HeadReader::Verdict::kUnusable);
  }
}

}  // namespace
}  // namespace imgcollect::web

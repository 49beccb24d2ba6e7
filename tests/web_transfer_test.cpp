// Reading a response head line by line, as libcurl hands the lines over.
#include "web_transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace imgcollect::web {
namespace {

// One head as a list of lines, with what ResponseHead must hold once ReadHeadLine has returned
// true.
struct HeadCase {
  const char* name;
  std::vector<std::string> lines;  // each with its line break
  int status;
  const char* location;  // nullptr: none
  bool gzip;
  std::size_t ends_at;  // the index of the line that ends the final head
};

TEST(ReadHeadLine, ReadsTheFinalHeadWithItsFoldedFields) {
  // Folded lines join with one blank, their own blanks trimmed: an empty Location followed by "
  // /a" and "\t b " gives "/a b". An interim 100 head does not end the reading, and its Location
  // is forgotten when the final head starts.
  const HeadCase cases[] = {
      {"plain", {"HTTP/1.1 302 Found\r\n", "Location: /a\r\n", "\r\n"}, 302, "/a", false, 2},
      {"folded value",
       {"HTTP/1.1 302 Found\r\n", "Location:\r\n", " /a\r\n", "\t b \r\n", "\r\n"},
       302, "/a b", false, 4},
      {"a line of blanks goes on",
       {"HTTP/1.1 200 OK\r\n", "X: 1\r\n", " \t\r\n", "Content-Encoding: GZIP\r\n", "\r\n"},
       200, nullptr, true, 4},
      {"the first non-empty Location counts",
       {"HTTP/1.1 301 M\r\n", "Location:\r\n", "location: /b\r\n", "Location: /c\r\n", "\n"},
       301, "/b", false, 4},
      {"an interim head is followed by the final one",
       {"HTTP/1.1 100 Continue\r\n", "Location: /early\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "Content-Encoding:\r\n", " gzip\r\n", "\r\n"},
       200, nullptr, true, 6},
      {"a fold before any field is nothing",
       {"HTTP/1.1 200 OK\r\n", " Location: /x\r\n", "\r\n"}, 200, nullptr, false, 2},
  };
  for (const HeadCase& c : cases) {
    ResponseHead head;
    // The number of lines stands for "not ended", an index no case expects. The loop stops at the
    // first true, so no line after the end of the head is fed in.
    std::size_t ended = c.lines.size();
    for (std::size_t i = 0; i < c.lines.size() && ended == c.lines.size(); ++i) {
      if (ReadHeadLine(head, c.lines[i])) ended = i;
    }
    EXPECT_EQ(ended, c.ends_at) << c.name;
    EXPECT_EQ(head.status, c.status) << c.name;
    // Both sides turn a missing Location into "(none)", since comparing with a null pointer as
    // text is not allowed.
    EXPECT_EQ(head.location.value_or("(none)"), c.location ? c.location : "(none)") << c.name;
    EXPECT_EQ(head.gzip, c.gzip) << c.name;
    EXPECT_TRUE(head.complete) << c.name;
  }
}

}  // namespace
}  // namespace imgcollect::web

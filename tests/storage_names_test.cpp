// Image file names: the last element of the link, sanitized, behind the
// image counter, directly inside the query folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage.h"

namespace imgcollect {
namespace {

TEST(SanitizeFilename, CutsAtTheFirstQuestionMarkAndReplacesEachCharacterOnce) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", ""},
      {"cat.jpg", "cat.jpg"},
      {"AZaz09.-_", "AZaz09.-_"},
      {"photo.png?width=800", "photo.png"},
      {"?everything", ""},
      {"a?b?c", "a"},
      {"My%20Photo (1).JPG", "My_20Photo__1_.JPG"},
      {"pic.jpg#top", "pic.jpg_top"},
      {"a:b\\c/d e\tf\ng~h", "a_b_c_d_e_f_g_h"},
      {"caf\xC3\xA9.jpg", "caf_.jpg"},                  // two bytes, one character
      {"e\xCC\x81.png", "e_.png"},                       // a combining mark is its own character
      {"\xE2\x9C\x93\xF0\x9F\x98\x80", "__"},            // three and four bytes
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "__"},            // U+FFFF and U+10FFFF
      {"ab\xFF.png", "ab_.png"},
      {"x\xE2\x82" "A.png", "x__A.png"},                 // an incomplete character
      {"\xC0\xAF\xE0\x80\xAF", "_____"},                 // overlong forms
      {"\xED\xA0\x80", "___"},                           // a surrogate
      {"\xF4\x90\x80\x80", "____"},                      // above U+10FFFF
      {"\x80\xBF", "__"},                                // continuation bytes alone
      {"\xF0\x9F\x98", "___"},                           // cut short at the end
      {std::string("a\0b", 3), "a_b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeFilename(c.text), c.want) << c.text;
  }
}

TEST(ImageFilePath, NamesTheFileAfterTheCounterAndTheLastElementOfTheLink) {
  struct Case {
    std::string link;
    std::int64_t counter;
    std::string want;
  };
  const std::string host = "https://example.com";
  const Case cases[] = {
      {host + "/images/cat.jpg", 0, "0-cat.jpg"},
      {host + "/photos/photo.png?width=800&height=600", 5, "5-photo.png"},
      {host + "/image.jpg?x=1?y=2", 9, "9-image.jpg"},
      {host + "/render?src=/a/b/c.gif", 0, "0-c.gif"},
      {host + "/?id=42", 2, "2-"},
      {host + "/download/", 7, "7-download"},
      {host + "/a/pic.jpg#top", 4, "4-pic.jpg_top"},
      {host + "/dir\\sub\\pic.jpg", 8, "8-pic.jpg"},
      {host + "/img/My%20Photo (1).JPG", 12, "12-My_20Photo__1_.JPG"},
      {host + "/%E2%9C%93.png", 11, "11-_E2_9C_93.png"},
      {host + "/file:name.png", 1, "1-file_name.png"},
      {host + "/pics/caf\xC3\xA9.jpg", 3, "3-caf_.jpg"},
      {host + "/e\xCC\x81.png", 0, "0-e_.png"},
      {host + "/ab\xFF.png", 0, "0-ab_.png"},
      {host + "/x\xE2\x82" "A.png", 0, "0-x__A.png"},
      {host + "/..", 0, "0-.."},
      {host, 0, "0-example.com"},
      {host + "/", 0, "0-example.com"},
      {"https://example.com:8080", 6, "6-example.com_8080"},
      {"", 0, "0-."},
      {"//host/x", 0, "0-_"},
      {"//host/x/pic.jpg", 0, "0-pic.jpg"},
      {"c:pic.jpg", 0, "0-pic.jpg"},
      {"a.jpg", std::numeric_limits<std::int64_t>::max(), "9223372036854775807-a.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageFilePath(c.link, "images\\red_cat", c.counter), "images\\red_cat\\" + c.want)
        << c.link;
  }
}

TEST(ImageFilePath, PutsTheFileDirectlyInsideTheQueryFolder) {
  struct Case {
    std::string folder, want;
  };
  const Case cases[] = {
      {"", "1-cat.jpg"},  // the working directory
      {".", "1-cat.jpg"},
      {"red_cat", "red_cat\\1-cat.jpg"},
      {"C:\\", "C:\\1-cat.jpg"},
      {"C:.", "C:1-cat.jpg"},
      {"C:..", "C:..\\1-cat.jpg"},
      {"\\", "\\1-cat.jpg"},
      {"\\\\server\\share", "\\\\server\\share\\1-cat.jpg"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x\\1-cat.jpg"},
      // A folder whose name ends in a colon keeps the file inside it.
      {"images\\x:", "images\\x:\\1-cat.jpg"},
      {".\\c:", ".\\c:\\1-cat.jpg"},
      {"\\\\?\\C:", "\\\\?\\C:\\1-cat.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImageFilePath("https://example.com/cat.jpg", c.folder, 1), c.want) << c.folder;
  }
}

// Text made of the pieces that steer the naming and path rules.
std::string Arbitrary(std::mt19937& random, const std::vector<std::string>& pieces,
                      std::size_t max_pieces) {
  std::uniform_int_distribution<std::size_t> length(0, max_pieces);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string text;
  for (std::size_t n = length(random); n > 0; --n) text += pieces[pick(random)];
  return text;
}

bool IsPermitted(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Where the file name goes behind the query folder: nothing in between for a
// root, nothing at all for the current folder, the drive alone for the
// current folder of a drive, and one backslash everywhere else.
std::string ExpectedFolderPart(const std::string& query_folder) {
  if (query_folder.empty() || query_folder == ".") return "";
  if (query_folder.size() == 3 && query_folder[1] == ':' && query_folder[2] == '.') {
    return query_folder.substr(0, 2);
  }
  if (query_folder.back() == '\\') return query_folder;
  return query_folder + "\\";
}

TEST(ImageFilePath, AnyLinkGivesAPermittedNameDirectlyInsideTheQueryFolder) {
  const std::vector<std::string> link_pieces = {
      "https://", "//", "/", "\\", ".", "..", ":", "?", "#", "%20", "a", "Z", "9", "-", "_",
      "C:", "UNC", "??", "\xC3\xA9", "e\xCC\x81", "\xF0\x9F\x98\x80", "\xE2\x82", "\xFF",
      "\xC0\xAF", "\xED\xA0\x80", " ", "\t",
  };
  const std::vector<std::string> folder_pieces = {
      "/", "\\", "\\\\", ".", "..", ":", "C:", "?", "??", "UNC", "img", "red_cat", "\xC3\xA9",
  };
  std::mt19937 random(7);
  std::uniform_int_distribution<std::int64_t> counters(0, std::numeric_limits<std::int64_t>::max());
  for (int i = 0; i < 20000; ++i) {
    // A query folder as the folders are prepared: the download folder joined
    // with a query folder name (which has no spaces).
    const std::string download_folder = Arbitrary(random, folder_pieces, 4);
    const std::string query_name = Arbitrary(random, folder_pieces, 3);
    const std::string folder = JoinPath(download_folder, query_name);
    const std::string link = Arbitrary(random, link_pieces, 10);
    const std::int64_t counter = i % 2 == 0 ? i : counters(random);
    const std::string path = ImageFilePath(link, folder, counter);
    SCOPED_TRACE("folder [" + folder + "] link [" + link + "]");

    if (!folder.empty()) {
      ASSERT_EQ(CleanPath(folder), folder);
    }
    const std::string folder_part = ExpectedFolderPart(folder);
    ASSERT_TRUE(path.starts_with(folder_part)) << path;
    const std::string name = path.substr(folder_part.size());
    ASSERT_TRUE(name.starts_with(std::to_string(counter) + "-")) << path;
    for (const char c : name) {
      ASSERT_TRUE(IsPermitted(c)) << path;
    }
  }
}

}  // namespace
}  // namespace imgcollect

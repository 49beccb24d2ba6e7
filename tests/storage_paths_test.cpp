// The path rule: joining and cleaning with Windows separators and volume
// names, on every platform.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "storage.h"

namespace imgcollect {
namespace {

struct JoinCase {
  std::vector<std::string> parts;
  std::string want;
};

std::string Join(const std::vector<std::string>& parts) {
  const std::vector<std::string_view> views(parts.begin(), parts.end());
  return JoinPath(views);
}

TEST(JoinPath, DownloadFolderAndQueryFolderName) {
  const JoinCase cases[] = {
      {{"images", "red_cat"}, R"(images\red_cat)"},
      {{"images/", "cat"}, R"(images\cat)"},
      {{"./images/", "cat"}, R"(images\cat)"},
      {{"../imgs", "cat"}, R"(..\imgs\cat)"},
      {{R"(C:\Pictures)", "cat"}, R"(C:\Pictures\cat)"},
      {{"C:", "cat"}, "C:cat"},
      {{R"(\\server\share)", "cat"}, R"(\\server\share\cat)"},
      {{"//server/share", "cat"}, R"(\\server\share\cat)"},
      {{"", "red_cat"}, "red_cat"},
      {{"images", ""}, "images"},
      {{"", ""}, ""},
      {{"images", "a/b"}, R"(images\a\b)"},
      {{"images", "."}, "images"},
      {{"images", ".."}, "."},
      {{"images", "../x"}, "x"},
      {{"images", "../../x"}, R"(..\x)"},
      {{R"(C:\images)", R"(..\..\..)"}, R"(C:\)"},
      {{"images", "a:b"}, R"(images\a:b)"},
  };
  for (const JoinCase& c : cases) {
    EXPECT_EQ(Join(c.parts), c.want) << c.parts[0] << " + " << c.parts[1];
  }
}

TEST(JoinPath, SeparatorsColonsAndDevicePrefixes) {
  const JoinCase cases[] = {
      {{}, ""},
      {{"", "", "x"}, "x"},
      {{"a/", "/b"}, R"(a\b)"},             // no double separator in between
      {{"a", "//b"}, R"(a\b)"},
      {{R"(\)", R"(\\host\share)"}, R"(\host\share)"},  // a rooted path stays rooted
      {{R"(\\)", "host"}, R"(\\host)"},     // only a network path by itself stays one
      {{"C:", ""}, "C:."},
      {{"C:", R"(\a)"}, R"(C:\a)"},
      {{"C:", "", "b"}, "C:b"},
      {{"C", ":", "a"}, R"(C\:a)"},
      {{R"(\)", "??"}, R"(\.\??)"},         // never a device path by joining
      {{R"(\)", R"(??\a)"}, R"(\.\??\a)"},
      {{"/", R"(/??/a)"}, R"(\.\??\a)"},
      {{R"(\)", "??a"}, R"(\??a)"},
      {{R"(a:\b\c)", R"(x\..\y:\..\..\z)"}, R"(a:\b\z)"},
      {{R"(\\?\C:)", "x"}, R"(\\?\C:x)"},
  };
  for (const JoinCase& c : cases) {
    std::string shown;
    for (const std::string& part : c.parts) shown += "[" + part + "]";
    EXPECT_EQ(Join(c.parts), c.want) << shown;
  }
}

struct CleanCase {
  std::string path, want;
};

void ExpectCleans(const std::vector<CleanCase>& cases) {
  for (const CleanCase& c : cases) {
    EXPECT_EQ(CleanPath(c.path), c.want) << c.path;
  }
}

TEST(CleanPath, RelativeAndRootedPaths) {
  ExpectCleans({
      {"", "."},
      {".", "."},
      {"./", "."},
      {"a//b", R"(a\b)"},
      {"a/./b/", R"(a\b)"},
      {R"(..\..\a)", R"(..\..\a)"},
      {"a/b/../../..", ".."},
      {R"(..\a\..\..)", R"(..\..)"},
      {"/", R"(\)"},
      {R"(\..\a)", R"(\a)"},          // nothing climbs above the root
      {"/a/b/../../../c", R"(\c)"},
  });
}

TEST(CleanPath, Drives) {
  ExpectCleans({
      {"C:", "C:."},
      {"c:", "c:."},
      {"C:/", R"(C:\)"},
      {R"(C:\abc\def\..\..)", R"(C:\)"},
      {R"(C:\..\a)", R"(C:\a)"},
      {R"(C:..\a)", R"(C:..\a)"},
      {R"(c:abc\..\..\.\.\..\def\)", R"(c:..\..\def)"},
      {R"(C:\b:\..\..\..\d)", R"(C:\d)"},
  });
}

TEST(CleanPath, NetworkShares) {
  ExpectCleans({
      {R"(\\host\share)", R"(\\host\share)"},
      {"//host/share", R"(\\host\share)"},
      {"//host", R"(\\host)"},
      {"///abc", R"(\\\abc)"},
      {"//abc//", R"(\\abc\\)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
      {"//host/share/foo/../baz", R"(\\host\share\baz)"},
      {R"(\\host\share\foo\..\..\..\..\bar)", R"(\\host\share\bar)"},
      {R"(\\i\..\c$)", R"(\\i\..\c$)"},  // ".." here is the share's name
  });
}

TEST(CleanPath, DevicePaths) {
  ExpectCleans({
      {R"(\\?\C:\a\..\b)", R"(\\?\C:\b)"},
      {R"(\\?\C:\a\..\..)", R"(\\?\C:\)"},
      {R"(\\.\C:\\\\a)", R"(\\.\C:\a)"},
      {R"(\\.\C:\a\..\..\..\..\bar)", R"(\\.\C:\bar)"},
      {R"(\\?\C:)", R"(\\?\C:)"},
      {R"(\\.)", R"(\\.)"},
      {R"(\\.\UNC\h\s\x)", R"(\\.\UNC\h\s\x)"},
      {R"(\\.\UNC\h\s\x\..\..\y)", R"(\\.\UNC\h\s\y)"},
      {"//./unc/h/s/x/../y", R"(\\.\unc\h\s\y)"},
      {R"(\\.\UNCx\a\..)", R"(\\.\UNCx\)"},  // "UNC" only as a whole element
      {R"(\??\C:\a\..\b)", R"(\??\C:\b)"},
      {R"(/??/C:/x)", R"(\??\C:\x)"},
  });
}

TEST(CleanPath, DeviceOrShareAloneIsGivenBackUnchanged) {
  // A bare device path or share names a volume; a dot behind it would name
  // something else, and cleaning twice would add a second one.
  ExpectCleans({
      {R"(\??\C:)", R"(\??\C:)"},
      {R"(/??/C:)", R"(\??\C:)"},
      {R"(\??\x)", R"(\??\x)"},
      {R"(\??)", R"(\??)"},
      {"/??", R"(\??)"},
      {"//./C:", R"(\\.\C:)"},
      {"/:", R"(\:.)"},  // a drive named "/" still gets its dot, with a backslash
  });
}

TEST(CleanPath, NeverTurnsARelativePathIntoAVolume) {
  ExpectCleans({
      {"a/../c:", R"(.\c:)"},
      {R"(a\..\c:)", R"(.\c:)"},
      {"a/../c:/a", R"(.\c:\a)"},
      {"a/../../c:", R"(..\c:)"},
      {R"(.\c:)", R"(.\c:)"},
      {R"(.\c:\foo)", R"(.\c:\foo)"},
      {"foo:bar", "foo:bar"},
      {R"(ab:c\d)", R"(ab:c\d)"},       // left alone: nothing but the end was cut
      {"ab:c/d", R"(.\ab:c\d)"},
      {R"(/a/../??/a)", R"(\.\??\a)"},
      {"/??x", R"(\.\??x)"},
      {"/a/../:x", R"(\.\:x)"},       // "\:x" would read as the drive "\:"
      {R"(\..\:)", R"(\.\:)"},
      {R"(\??x)", R"(\??x)"},
  });
}

// Paths built from the pieces that steer the rule: separators, dots, colons,
// drive letters and the device and share prefixes.
std::string ArbitraryPath(std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "\\", "/", ".", "..", ":", "?", "??", "C:", "c", "a", "UNC", "unc", "x y", "\\\\", "//",
  };
  std::uniform_int_distribution<std::size_t> length(0, 8);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string path;
  for (std::size_t n = length(random); n > 0; --n) path += pieces[pick(random)];
  return path;
}

TEST(CleanPath, IsIdempotentAndWritesBackslashesOnly) {
  std::mt19937 random(20240611);
  for (int i = 0; i < 50000; ++i) {
    const std::string path = ArbitraryPath(random);
    const std::string once = CleanPath(path);
    ASSERT_EQ(CleanPath(once), once) << path;
    ASSERT_EQ(once.find('/'), std::string::npos) << path;
    ASSERT_FALSE(once.empty()) << path;
  }
}

TEST(LastPathElement, TakesTheLastElementBehindTheVolumeName) {
  const CleanCase cases[] = {
      {"", "."},
      {"/", R"(\)"},
      {R"(\\\)", R"(\)"},
      {"a/b/", "b"},
      {"a/b///", "b"},
      {R"(a\b)", "b"},
      {"https://example.com/images/cat.jpg", "cat.jpg"},
      {"https://example.com", "example.com"},
      {"https://example.com/", "example.com"},
      {"https://example.com:8080", "example.com:8080"},
      {"https://h/render?src=/a/b/c.gif", "c.gif"},
      {R"(https://h/dir\sub\pic.jpg)", "pic.jpg"},
      {"/..", ".."},
      {"c:pic.jpg", "pic.jpg"},
      {"C:", R"(\)"},
      {R"(C:\)", R"(\)"},
      {"//host", R"(\)"},
      {"//host/x", R"(\)"},
      {"//host/x/pic.jpg", "pic.jpg"},
      {R"(\\.\UNC\h\s)", R"(\)"},
      {R"(\\.\UNC\h\s\x)", "x"},
      {R"(\\?\C:)", R"(\)"},
      {R"(\\?\C:\a.jpg)", "a.jpg"},
      {R"(\??\C:\x)", "x"},
      {R"(\\.)", R"(\)"},
      {R"(\??x\y)", "y"},
  };
  for (const CleanCase& c : cases) {
    EXPECT_EQ(LastPathElement(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace imgcollect

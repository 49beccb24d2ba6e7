// The POSIX half of the platform layer: the tool's backslash paths reach the
// system with slashes, and every message keeps the tool's own form.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/process.h"

namespace imgcollect::platform {
namespace {

namespace fs = std::filesystem;
using test::WindowsForm;

class PlatformTest : public ::testing::Test {
 protected:
  test::TempDir temp_;
  const std::string base_ = WindowsForm(temp_.path());
};

TEST_F(PlatformTest, MakesOneFolderThroughABackslashPath) {
  ASSERT_TRUE(MakeDirectory(base_ + "\\images").ok());
  ASSERT_TRUE(MakeDirectory(base_ + "\\images\\red_cat").ok());
  EXPECT_TRUE(fs::is_directory(temp_.path() / "images" / "red_cat"));

  const Result<void> again = MakeDirectory(base_ + "\\images");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().description, "mkdir " + base_ + "\\images: File exists");

  // One level only: a missing parent is not made.
  EXPECT_FALSE(MakeDirectory(base_ + "\\a\\b").ok());
  EXPECT_FALSE(fs::exists(temp_.path() / "a"));
}

TEST_F(PlatformTest, TellsDoesNotExistApartFromOtherFailures) {
  temp_.Write("file", "x");
  fs::create_directory(temp_.path() / "folder");
  fs::create_symlink(temp_.path() / "gone", temp_.path() / "dangling");
  fs::create_symlink(temp_.path() / "loop", temp_.path() / "loop");
  const struct {
    std::string path;
    PathState want;
  } cases[] = {
      {base_ + "\\file", PathState::kExists},
      {base_ + "\\folder", PathState::kExists},
      {base_ + "/folder\\", PathState::kExists},
      {base_ + "\\missing", PathState::kDoesNotExist},
      {base_ + "\\missing\\child", PathState::kDoesNotExist},
      {base_ + "\\file\\child", PathState::kDoesNotExist},  // a file as a parent
      {base_ + "\\dangling", PathState::kDoesNotExist},     // links are followed
      {"", PathState::kDoesNotExist},
      {base_ + "\\loop", PathState::kUnknown},
      {base_ + "\\" + std::string(300, 'n'), PathState::kUnknown},  // name too long
      {base_ + std::string("\\fol\0der", 8), PathState::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatPath(c.path), c.want) << c.path;
  }
}

TEST_F(PlatformTest, RefusesAPathWithANulByte) {
  const std::string path = base_ + std::string("\\a\0b", 4);
  const Result<void> made = MakeDirectory(path);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().description, "mkdir " + path + ": Invalid argument");
  EXPECT_FALSE(fs::exists(temp_.path() / "a"));

  const Result<File> created = CreateForWrite(path);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().description, "open " + path + ": Invalid argument");
  EXPECT_FALSE(OpenForRead(path).ok());
  EXPECT_FALSE(ReplaceFile(path, base_ + "\\x").ok());
}

TEST_F(PlatformTest, CreateForWriteTruncatesAndReadsBack) {
  const std::string path = base_ + "\\0-cat.jpg";
  {
    Result<File> file = CreateForWrite(path);
    ASSERT_TRUE(file.ok()) << file.error().description;
    const std::string long_body = "a much longer body than the next one";
    ASSERT_TRUE(file->Write(long_body.data(), long_body.size()).ok());
  }
  {
    Result<File> file = CreateForWrite(path);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Write("ab", 2).ok());
  }
  EXPECT_EQ(test::ReadFile(temp_.path() / "0-cat.jpg"), "ab");

  Result<File> read = OpenForRead(path);
  ASSERT_TRUE(read.ok());
  char buffer[8] = {};
  Result<std::size_t> n = read->Read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buffer, n.value()), "ab");
  n = read->Read(buffer, sizeof buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0u);
}

TEST_F(PlatformTest, FailuresNameThePathInTheToolsOwnForm) {
  const std::string path = base_ + "\\missing\\0-cat.jpg";
  const Result<File> file = CreateForWrite(path);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().description, "open " + path + ": No such file or directory");
}

TEST_F(PlatformTest, CreateNewCreatesOnlyWhereNothingHasTheName) {
  {
    Result<std::optional<File>> created = CreateNew(base_ + "\\.new.part");
    ASSERT_TRUE(created.ok()) << created.error().description;
    ASSERT_TRUE(created.value().has_value());
    ASSERT_TRUE(created.value()->Write("body", 4).ok());
  }
  EXPECT_EQ(test::ReadFile(temp_.path() / ".new.part"), "body");

  // Whatever has the name, nothing is opened, followed or changed.
  temp_.Write("file", "kept");
  fs::create_directory(temp_.path() / "folder");
  fs::create_symlink(temp_.path() / "target", temp_.path() / "dangling");
  for (const char* name : {".new.part", "file", "folder", "dangling"}) {
    Result<std::optional<File>> taken = CreateNew(base_ + "\\" + name);
    ASSERT_TRUE(taken.ok()) << name << ": " << taken.error().description;
    EXPECT_FALSE(taken.value().has_value()) << name;
  }
  EXPECT_EQ(test::ReadFile(temp_.path() / ".new.part"), "body");
  EXPECT_EQ(test::ReadFile(temp_.path() / "file"), "kept");
  EXPECT_FALSE(fs::exists(temp_.path() / "target"));

  const struct {
    std::string path;
    std::string reason;
  } failures[] = {
      {base_ + "\\missing\\x.part", "No such file or directory"},
      {base_ + std::string("\\a\0b", 4), "Invalid argument"},
  };
  for (const auto& f : failures) {
    Result<std::optional<File>> failed = CreateNew(f.path);
    ASSERT_FALSE(failed.ok()) << f.path;
    EXPECT_EQ(failed.error().description, "open " + f.path + ": " + f.reason);
  }
}

TEST_F(PlatformTest, ReplaceFileReplacesTheTarget) {
  temp_.Write("new", "new body");
  temp_.Write("old", "old body that is longer");
  ASSERT_TRUE(ReplaceFile(base_ + "\\new", base_ + "\\old").ok());
  EXPECT_EQ(test::ReadFile(temp_.path() / "old"), "new body");
  EXPECT_FALSE(fs::exists(temp_.path() / "new"));

  const Result<void> missing = ReplaceFile(base_ + "\\new", base_ + "\\old");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().description,
            "rename " + base_ + "\\new " + base_ + "\\old: No such file or directory");
}

TEST(WriteStdout, AReaderThatHasGoneDoesNotEndTheProcess) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);  // nobody reads any more
    ::dup2(pipe_ends[1], STDOUT_FILENO);
    WriteStdout("a line nobody reads\n");
    ::_exit(0);
  }
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace imgcollect::platform

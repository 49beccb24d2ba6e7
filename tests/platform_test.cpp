// The POSIX half of the platform layer: the tool's backslash paths reach the
// system with slashes, and every message keeps the tool's own form.
#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

TEST_F(PlatformTest, PendingFileIsCreatedOnlyWhereNothingHasTheName) {
  const std::string stands_for = base_ + "\\0-cat.jpg";
  {
    Result<std::optional<PendingFile>> created = PendingFile::Create(base_ + "\\.new.part", stands_for);
    ASSERT_TRUE(created.ok()) << created.error().description;
    ASSERT_TRUE(created.value().has_value());
    ASSERT_TRUE(created.value()->Write("body", 4).ok());
    EXPECT_EQ(test::ReadFile(temp_.path() / ".new.part"), "body");
  }  // never moved into place: removed
  EXPECT_FALSE(fs::exists(temp_.path() / ".new.part"));

  // Whatever has the name, nothing is opened, followed or changed.
  temp_.Write("file", "kept");
  fs::create_directory(temp_.path() / "folder");
  fs::create_symlink(temp_.path() / "target", temp_.path() / "dangling");
  for (const char* name : {"file", "folder", "dangling"}) {
    Result<std::optional<PendingFile>> taken = PendingFile::Create(base_ + "\\" + name, stands_for);
    ASSERT_TRUE(taken.ok()) << name << ": " << taken.error().description;
    EXPECT_FALSE(taken.value().has_value()) << name;
  }
  EXPECT_EQ(test::ReadFile(temp_.path() / "file"), "kept");
  EXPECT_FALSE(fs::exists(temp_.path() / "target"));

  // A failure is told as the open of the file it stands for.
  const struct {
    std::string path;
    std::string reason;
  } failures[] = {
      {base_ + "\\missing\\x.part", "No such file or directory"},
      {base_ + std::string("\\a\0b", 4), "Invalid argument"},
      {base_ + "\\" + std::string(PATH_MAX, 'n'), "File name too long"},
  };
  for (const auto& f : failures) {
    Result<std::optional<PendingFile>> failed = PendingFile::Create(f.path, stands_for);
    ASSERT_FALSE(failed.ok()) << f.path;
    EXPECT_EQ(failed.error().description, "open " + stands_for + ": " + f.reason);
  }
}

// One pending file after another in one process: each is pending only until
// it is moved into place or removed, and the next one can be made.
TEST_F(PlatformTest, PendingFilesOneAfterAnother) {
  for (int round = 0; round < 3; ++round) {
    const std::string name = std::to_string(round) + "-cat.jpg";
    Result<std::optional<PendingFile>> created = PendingFile::Create(base_ + "\\.p.part", base_ + "\\" + name);
    ASSERT_TRUE(created.ok()) << created.error().description;
    ASSERT_TRUE(created.value().has_value());
    // A second one while the first is pending is refused.
    Result<std::optional<PendingFile>> second = PendingFile::Create(base_ + "\\.q.part", base_ + "\\x");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().description, "open " + base_ + "\\x: Device or resource busy");
    EXPECT_FALSE(fs::exists(temp_.path() / ".q.part"));

    PendingFile& file = *created.value();
    ASSERT_TRUE(file.Write(name.data(), name.size()).ok());
    if (round == 1) {
      file.Remove();
    } else {
      ASSERT_TRUE(file.MoveInto(base_ + "\\" + name, WriteTarget{}).ok());
    }
    EXPECT_FALSE(fs::exists(temp_.path() / ".p.part"));
  }
  EXPECT_EQ(test::FileNames(temp_.path()), (std::vector<std::string>{"0-cat.jpg", "2-cat.jpg"}));
  EXPECT_EQ(test::ReadFile(temp_.path() / "2-cat.jpg"), "2-cat.jpg");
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

TEST_F(PlatformTest, CheckWritableOpensWhatIsThereAndCreatesNothing) {
  temp_.Write("private.jpg", "kept");
  fs::permissions(temp_.path() / "private.jpg", fs::perms(0640));
  fs::create_directory(temp_.path() / "folder");
  ASSERT_EQ(::mkfifo((temp_.path() / "fifo").c_str(), 0604), 0);  // no reader: must not wait for one
  temp_.Write("file", "x");
  const struct {
    std::string path;
    bool exists;
    std::uint32_t permissions;
    std::string failure;  // the reason, when it fails
  } cases[] = {
      {base_ + "\\private.jpg", true, 0640, ""},
      {base_ + "\\fifo", true, 0604, ""},
      {base_ + "\\free.jpg", false, 0, ""},
      {base_ + "\\missing\\free.jpg", false, 0, ""},  // PendingFile::Create tells
      {base_ + "\\folder", false, 0, "Is a directory"},
      {base_ + "\\file\\x.jpg", false, 0, "Not a directory"},
      {base_ + "\\" + std::string(256, 'n'), false, 0, "File name too long"},
      {base_ + std::string("\\a\0b", 4), false, 0, "Invalid argument"},
  };
  for (const auto& c : cases) {
    const Result<WriteTarget> found = CheckWritable(c.path);
    if (!c.failure.empty()) {
      ASSERT_FALSE(found.ok()) << c.path;
      EXPECT_EQ(found.error().description, "open " + c.path + ": " + c.failure);
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error().description;
    EXPECT_EQ(found->exists, c.exists) << c.path;
    EXPECT_EQ(found->permissions, c.permissions) << c.path;
  }
  EXPECT_EQ(test::ReadFile(temp_.path() / "private.jpg"), "kept");
  EXPECT_EQ(test::FileNames(temp_.path()), (std::vector<std::string>{"fifo", "file", "folder", "private.jpg"}));
}

// Runs `body` in a child process and gives its wait status.
int InChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(20);  // a child that hangs ends by SIGALRM, and its test fails
    test::LimitCoreDumps();  // SIGQUIT's default action would write one
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// What cannot be written for lack of permission: the checks run as an
// ordinary user, since root may write anything.
TEST_F(PlatformTest, ReadOnlyFileAndFolderRefuseAsAnOrdinaryUser) {
  temp_.Write("read-only.jpg", "kept");
  fs::permissions(temp_.path() / "read-only.jpg", fs::perms(0444));
  fs::create_directory(temp_.path() / "closed");
  fs::permissions(temp_.path() / "closed", fs::perms(0555));
  fs::permissions(temp_.path(), fs::perms(0777));
  const int status = InChild([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 2;
    const Result<WriteTarget> file = CheckWritable(base_ + "\\read-only.jpg");
    if (file.ok() || file.error().description != "open " + base_ + "\\read-only.jpg: Permission denied") return 3;
    const Result<std::optional<PendingFile>> pending =
        PendingFile::Create(base_ + "\\closed\\.x.part", base_ + "\\closed\\0-a.jpg");
    if (pending.ok() || pending.error().description != "open " + base_ + "\\closed\\0-a.jpg: Permission denied") {
      return 4;
    }
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(test::FileNames(temp_.path() / "closed").empty());
}

// The file moved into place keeps the permission bits of the one it
// replaces; one under a free name gets those it was created with.
TEST_F(PlatformTest, MoveIntoKeepsThePermissionsOfTheReplacedFile) {
  const mode_t saved_umask = ::umask(027);
  const struct {
    const char* name;
    std::optional<fs::perms> earlier;  // nullopt: the name is free
    fs::perms want;
  } cases[] = {
      {"0-private.jpg", fs::perms(0600), fs::perms(0600)},
      {"1-shared.jpg", fs::perms(0664), fs::perms(0664)},  // more than the umask would give
      {"2-run.sh", fs::perms(0751), fs::perms(0751)},
      {"3-new.jpg", std::nullopt, fs::perms(0640)},  // 0666 less the umask
  };
  for (const auto& c : cases) {
    const std::string path = base_ + "\\" + c.name;
    if (c.earlier) {
      temp_.Write(c.name, "earlier");
      fs::permissions(temp_.path() / c.name, *c.earlier);
    }
    const Result<WriteTarget> target = CheckWritable(path);
    ASSERT_TRUE(target.ok()) << target.error().description;
    Result<std::optional<PendingFile>> created = PendingFile::Create(base_ + "\\.t.part", path);
    ASSERT_TRUE(created.ok() && created.value()) << c.name;
    ASSERT_TRUE(created.value()->Write("new", 3).ok());
    ASSERT_TRUE(created.value()->MoveInto(path, target.value()).ok()) << c.name;
    EXPECT_EQ(fs::status(temp_.path() / c.name).permissions(), c.want) << c.name;
    EXPECT_EQ(test::ReadFile(temp_.path() / c.name), "new");
  }
  ::umask(saved_umask);
}

TEST_F(PlatformTest, MoveIntoAFolderFailsAndRemovesThePendingFile) {
  fs::create_directory(temp_.path() / "0-a.jpg");
  Result<std::optional<PendingFile>> created = PendingFile::Create(base_ + "\\.t.part", base_ + "\\0-a.jpg");
  ASSERT_TRUE(created.ok() && created.value());
  const Result<void> moved = created.value()->MoveInto(base_ + "\\0-a.jpg", WriteTarget{});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().description,
            "rename " + base_ + "\\.t.part " + base_ + "\\0-a.jpg: Is a directory");
  EXPECT_EQ(test::FileNames(temp_.path()), std::vector<std::string>{"0-a.jpg"});
  // The next pending file can be made: the failed one is no longer pending.
  EXPECT_TRUE(PendingFile::Create(base_ + "\\.u.part", base_ + "\\1-b.jpg").ok());
}

// --- Interruptions, each in a child process of its own ---

enum class Thread { kThisOne, kAnother };

struct InterruptionCase {
  int signal;
  Thread thread;
};

void PrintTo(const InterruptionCase& c, std::ostream* os) {
  *os << strsignal(c.signal) << (c.thread == Thread::kAnother ? " on another thread" : "");
}

class Interruption : public PlatformTest, public ::testing::WithParamInterface<InterruptionCase> {};

// A sequence in one process: a pending file moved into place, one removed,
// one still pending when the signal comes. The last one is removed, the
// process ends by the signal itself, and nothing else changes.
TEST_P(Interruption, RemovesThePendingFileAndEndsByTheSignal) {
  const InterruptionCase c = GetParam();
  temp_.Write("1-earlier.jpg", "earlier image");
  const std::string base = base_;
  const int status = InChild([&] {
    RemovePendingFileOnInterruption();
    for (const char* name : {"0-first.jpg", "1-earlier.jpg"}) {
      Result<std::optional<PendingFile>> file = PendingFile::Create(base + "\\.a.part", base + "\\" + name);
      if (!file.ok() || !file.value() || !file.value()->Write("whole", 5).ok()) return 2;
      if (name[0] == '0') {
        if (!file.value()->MoveInto(base + "\\" + name, WriteTarget{}).ok()) return 3;
      } else {
        file.value()->Remove();
      }
    }
    Result<std::optional<PendingFile>> last = PendingFile::Create(base + "\\.b.part", base + "\\1-earlier.jpg");
    if (!last.ok() || !last.value() || !last.value()->Write("half", 4).ok()) return 4;
    if (c.thread == Thread::kThisOne) {
      ::raise(c.signal);
    } else {
      // This thread holds the signal back, so the process's signal goes to
      // the other one, as it may to one of libcurl's threads.
      std::thread other([] { for (;;) ::pause(); });  // takes signals: made before the block below
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, c.signal);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      ::kill(::getpid(), c.signal);
      other.join();
    }
    for (;;) ::pause();  // the signal ends the process
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), c.signal);
  EXPECT_FALSE(WCOREDUMP(status)) << "a core file was written";
  EXPECT_EQ(test::FileNames(temp_.path()), (std::vector<std::string>{"0-first.jpg", "1-earlier.jpg"}));
  EXPECT_EQ(test::ReadFile(temp_.path() / "0-first.jpg"), "whole");
  EXPECT_EQ(test::ReadFile(temp_.path() / "1-earlier.jpg"), "earlier image");
}

INSTANTIATE_TEST_SUITE_P(Signals, Interruption,
                         ::testing::Values(InterruptionCase{SIGINT, Thread::kThisOne},
                                           InterruptionCase{SIGTERM, Thread::kThisOne},
                                           InterruptionCase{SIGHUP, Thread::kThisOne},
                                           InterruptionCase{SIGQUIT, Thread::kThisOne},
                                           InterruptionCase{SIGINT, Thread::kAnother},
                                           InterruptionCase{SIGTERM, Thread::kAnother},
                                           InterruptionCase{SIGHUP, Thread::kAnother},
                                           InterruptionCase{SIGQUIT, Thread::kAnother}));

// Nothing pending: the signal ends the process all the same.
TEST_F(PlatformTest, InterruptionWithNothingPendingEndsTheProcess) {
  const int status = InChild([] {
    RemovePendingFileOnInterruption();
    ::raise(SIGTERM);
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// A signal ignored when the program starts (nohup, a background job) stays
// ignored: the run and its pending file go on.
TEST_F(PlatformTest, SignalIgnoredFromTheStartStaysIgnored) {
  const std::string base = base_;
  const int status = InChild([&] {
    std::signal(SIGHUP, SIG_IGN);
    RemovePendingFileOnInterruption();
    Result<std::optional<PendingFile>> file = PendingFile::Create(base + "\\.a.part", base + "\\0-a.jpg");
    if (!file.ok() || !file.value()) return 2;
    ::raise(SIGHUP);
    return fs::exists(temp_.path() / ".a.part") ? 0 : 3;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Standard descriptors closed at start are opened on the null device, the
// open ones are left as they are, and the next file opened takes none of them.
TEST(StandardDescriptors, ClosedOnesAreOpenedOnTheNullDevice) {
  struct stat null_device;
  ASSERT_EQ(::stat("/dev/null", &null_device), 0);
  for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0, 2}, std::vector<int>{0, 1, 2}}) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const int status = InChild([&] {
      ::dup2(pipe_ends[1], STDOUT_FILENO);  // stdout, unless it is closed below
      ::close(pipe_ends[0]);
      ::close(pipe_ends[1]);
      for (const int fd : closed) ::close(fd);
      OpenMissingStandardDescriptors();
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat info;
        if (::fstat(fd, &info) != 0) return 10 + fd;
        const bool on_null = S_ISCHR(info.st_mode) && info.st_rdev == null_device.st_rdev;
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        if (was_closed && !on_null) return 20 + fd;
        if (fd == 1 && !was_closed && !S_ISFIFO(info.st_mode)) return 30;
      }
      const int next = ::open("/dev/null", O_RDONLY);
      if (next <= 2) return 40;
      if (::write(STDOUT_FILENO, "x", 1) != 1) return 41;  // writable, wherever it goes
      return 0;
    });
    ::close(pipe_ends[1]);
    char byte = 0;
    const bool piped = ::read(pipe_ends[0], &byte, 1) == 1;
    ::close(pipe_ends[0]);
    const bool stdout_closed = std::find(closed.begin(), closed.end(), 1) != closed.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(piped, !stdout_closed);
  }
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

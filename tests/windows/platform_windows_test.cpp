// The Windows half of the platform layer, run under Wine by `make test-windows`.
#include <windows.h>

#undef ReplaceFile

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/text.h"

namespace imgcollect::platform {
namespace {

namespace fs = std::filesystem;
using windows::kLongPathBytes;
using windows::SystemErrorText;
using windows::ToSystemPath;
using windows::ToUtf16;
using windows::ToUtf8;

// A fresh folder under the Windows temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    // Wine reuses process ids from run to run: count on until a name is free.
    static unsigned counter = 0;
    const std::string prefix = ToUtf8(std::wstring_view(base, n)) + "imgc-test-" +
                               std::to_string(::GetCurrentProcessId()) + "-";
    for (;;) {
      path_ = prefix + std::to_string(++counter);
      if (::CreateDirectoryW(ToUtf16(path_).c_str(), nullptr)) return;
      if (::GetLastError() != ERROR_ALREADY_EXISTS) std::abort();
    }
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(fs::path(L"\\\\?\\" + ToUtf16(path_)), ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The tool's form of a path inside the folder.
  std::string operator/(std::string_view name) const { return path_ + "\\" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The path as the test sees it, through the system's own wide form.
fs::path Wide(std::string_view utf8) { return fs::path(L"\\\\?\\" + ToUtf16(utf8)); }

std::string ReadAll(File& file) {
  std::string content;
  char buffer[7];  // small, so that reads come in several pieces
  for (;;) {
    Result<std::size_t> n = file.Read(buffer, sizeof buffer);
    if (!n) return "read failed: " + n.error().description;
    if (n.value() == 0) return content;
    content.append(buffer, n.value());
  }
}

void WriteText(std::string_view path, std::string_view text) {
  Result<File> file = CreateForWrite(path);
  ASSERT_TRUE(file) << file.error().description;
  ASSERT_TRUE(file->Write(text.data(), text.size()));
}

std::string ReadText(std::string_view path) {
  Result<File> file = OpenForRead(path);
  if (!file) return "open failed: " + file.error().description;
  return ReadAll(file.value());
}

// A path made of `length` bytes: the prefix, then folder names of 50 letters.
std::string LongPath(std::string prefix, std::size_t length) {
  while (prefix.size() < length) prefix += "\\" + std::string(50, 'd');
  prefix.resize(length);
  return prefix;
}

TEST(WindowsText, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    std::wstring want;
  };
  const Case cases[] = {
      {"plain", L"plain"},
      {"\xE2\x9C\x85 \xE2\x9D\x8C \xE2\x9A\xA0\xEF\xB8\x8F", L"\u2705 \u274C \u26A0\uFE0F"},
      {"\xF0\x9D\x84\x9E", L"\U0001D11E"},  // beyond the BMP: a surrogate pair
      {"bad\xFFname", L"bad\uFFFDname"},
      {"\x80", L"\uFFFD"},          // a continuation byte alone
      {"a\xC3(", L"a\uFFFD("},      // a lead byte without its continuation
      {"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToUtf16(c.utf8), c.want) << c.utf8;
}

TEST(WindowsText, Utf8RoundTripAndUnpairedSurrogate) {
  const std::string text = "Käse ✅ 猫 \xF0\x9D\x84\x9E";
  EXPECT_EQ(ToUtf8(ToUtf16(text)), text);
  EXPECT_EQ(ToUtf8(std::wstring(L"a") + wchar_t(0xD800) + L"b"), "a\xEF\xBF\xBD" "b");
}

TEST(WindowsText, SystemErrorTextHasNoLineBreakOrFullStop) {
  for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER,
                     ERROR_SHARING_VIOLATION}) {
    const std::string text = SystemErrorText(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_NE(text.back(), ' ') << text;
  }
}

TEST(WindowsPath, SystemFormOfPaths) {
  const std::string long_drive = LongPath("C:", kLongPathBytes);
  const std::string short_drive = LongPath("C:", kLongPathBytes - 1);
  const std::string long_unc = LongPath("\\\\server\\share", 300);
  // 124 two-byte letters: 248 bytes, but fewer than 248 UTF-16 units.
  std::string wide_letters = "C:";
  while (wide_letters.size() + 2 <= kLongPathBytes) wide_letters += "\xC3\xA9";
  wide_letters.insert(2, "\\");
  wide_letters.resize(kLongPathBytes);
  const std::string relative = LongPath("images", 400);

  struct Case {
    std::string path;
    std::wstring want;
  };
  const Case cases[] = {
      {"images\\red_cat", L"images\\red_cat"},
      {"C:\\Pictures\\cat", L"C:\\Pictures\\cat"},
      {short_drive, ToUtf16(short_drive)},
      {long_drive, L"\\\\?\\" + ToUtf16(long_drive)},
      {wide_letters, L"\\\\?\\" + ToUtf16(wide_letters)},
      {long_unc, L"\\\\?\\UNC\\" + ToUtf16(long_unc.substr(2))},
      {relative, ToUtf16(relative)},                        // relative paths stay as they are
      {"C:" + relative, ToUtf16("C:" + relative)},          // so do drive-relative ones
      {"\\" + relative, ToUtf16("\\" + relative)},          // and rooted ones without a drive
      {"\\\\?\\" + long_drive, ToUtf16("\\\\?\\" + long_drive)},  // already extended
  };
  for (const Case& c : cases) EXPECT_EQ(ToSystemPath(c.path), c.want) << c.path;
}

TEST(WindowsPath, LongPathsAreMadeFullBeforeTheExtendedForm) {
  // The extended form takes every character literally, so separators,
  // "." and ".." are resolved first, as the system would for a short path.
  const std::string tail = LongPath("", 260);
  EXPECT_EQ(ToSystemPath("C:/x/./y/../z" + tail), L"\\\\?\\C:\\x\\z" + ToUtf16(tail));
  EXPECT_EQ(ToSystemPath("//server/share/./a" + tail), L"\\\\?\\UNC\\server\\share\\a" + ToUtf16(tail));
}

TEST(WindowsPath, NulByteIsRefusedEverywhere) {
  TempFolder dir;
  const std::string bad = dir / std::string("a\0b", 3);
  const std::string reason = SystemErrorText(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ToSystemPath(bad), std::nullopt);
  EXPECT_EQ(StatPath(bad), PathState::kUnknown);

  Result<void> mkdir = MakeDirectory(bad);
  ASSERT_FALSE(mkdir);
  EXPECT_EQ(mkdir.error().description, "mkdir " + bad + ": " + reason);
  Result<File> created = CreateForWrite(bad);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().description, "open " + bad + ": " + reason);
  EXPECT_FALSE(OpenForRead(bad));
  EXPECT_FALSE(CheckWritable(bad));
  EXPECT_FALSE(PendingFile::Create(bad, dir / "c"));
  Result<void> moved = ReplaceFile(bad, dir / "b");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().description, "rename " + bad + " " + (dir / "b") + ": " + reason);
  // Nothing under the cut-off name "a".
  EXPECT_FALSE(fs::exists(Wide(dir / "a")));
}

TEST(WindowsFiles, NamesReachTheSystemAsUtf16) {
  TempFolder dir;
  const std::string folder = dir / "Käse ✅ 猫";
  ASSERT_TRUE(MakeDirectory(folder));
  WriteText(folder + "\\0-红.jpg", "bytes");
  WriteText(dir / "bad\xFFname.jpg", "x");

  EXPECT_TRUE(fs::is_directory(Wide(dir.path()) / L"K\u00E4se \u2705 \u732B"));
  EXPECT_TRUE(fs::is_regular_file(Wide(dir.path()) / L"K\u00E4se \u2705 \u732B" / L"0-\u7EA2.jpg"));
  EXPECT_TRUE(fs::is_regular_file(Wide(dir.path()) / L"bad\uFFFDname.jpg"));
  EXPECT_EQ(ReadText(folder + "\\0-红.jpg"), "bytes");
}

// A folder name of 60 times the letter number `i`.
std::string Letters(std::size_t i) { return std::string(60, static_cast<char>('a' + i)); }

TEST(WindowsFiles, LongAbsolutePaths) {
  TempFolder dir;
  // Folders and a file whose paths pass 248 and then 260 characters; the
  // separators are mixed as in a download folder written by hand.
  std::string folder = dir.path();
  std::vector<std::string> levels;
  while (folder.size() < 320) {
    folder += (levels.size() % 2 ? "/" : "\\") + Letters(levels.size());
    levels.push_back(folder);
  }
  for (const std::string& level : levels) {
    EXPECT_EQ(StatPath(level), PathState::kDoesNotExist) << level.size();
    ASSERT_TRUE(MakeDirectory(level)) << level.size();
    EXPECT_EQ(StatPath(level), PathState::kExists) << level.size();
  }
  const std::string file = folder + "\\0-image.jpg";
  const std::string other = folder + "\\1-image.jpg";
  WriteText(file, "first");
  EXPECT_EQ(ReadText(file), "first");
  WriteText(other, "second");
  ASSERT_TRUE(ReplaceFile(other, file));
  EXPECT_EQ(ReadText(file), "second");
  EXPECT_EQ(StatPath(other), PathState::kDoesNotExist);
  RemoveFile(file);
  EXPECT_EQ(StatPath(file), PathState::kDoesNotExist);

  // What the system holds: the same nested folders, under their own names.
  fs::path expected = Wide(dir.path());
  for (std::size_t i = 0; i < levels.size(); ++i) expected /= Letters(i);
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST(WindowsFiles, StatPathTellsDoesNotExistApart) {
  TempFolder dir;
  WriteText(dir / "file.txt", "x");
  struct Case {
    std::string path;
    PathState want;
  };
  const Case cases[] = {
      {dir.path(), PathState::kExists},
      {dir / "file.txt", PathState::kExists},
      {dir / "missing.txt", PathState::kDoesNotExist},              // 2: file not found
      {dir / "missing\\inner", PathState::kDoesNotExist},           // 3: path not found
      {"", PathState::kDoesNotExist},                               // 3: path not found
      {"\\\\imgc-no-such-host.invalid\\share", PathState::kDoesNotExist},  // 53 (3 under Wine)
      {dir / "bad<name>?", PathState::kUnknown},                    // 123: a name the system refuses
  };
  for (const Case& c : cases) EXPECT_EQ(StatPath(c.path), c.want) << c.path;
}

TEST(WindowsFiles, MakeDirectoryMakesOneLevel) {
  TempFolder dir;
  Result<void> nested = MakeDirectory(dir / "a\\b");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().description,
            "mkdir " + (dir / "a\\b") + ": " + SystemErrorText(ERROR_PATH_NOT_FOUND));
  ASSERT_TRUE(MakeDirectory(dir / "a"));
  Result<void> again = MakeDirectory(dir / "a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().description, "mkdir " + (dir / "a") + ": " + SystemErrorText(ERROR_ALREADY_EXISTS));
}

TEST(WindowsFiles, OpenErrorsCarryThePathAndTheSystemReason) {
  TempFolder dir;
  ASSERT_TRUE(MakeDirectory(dir / "folder"));
  struct Case {
    Result<File> result;
    std::string path;
    DWORD code;
  };
  Case cases[] = {
      {OpenForRead(dir / "config.yaml"), dir / "config.yaml", ERROR_FILE_NOT_FOUND},
      {CreateForWrite(dir / "no\\file.jpg"), dir / "no\\file.jpg", ERROR_PATH_NOT_FOUND},
      {CreateForWrite(dir / "folder"), dir / "folder", ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.path;
    EXPECT_EQ(c.result.error().description, "open " + c.path + ": " + SystemErrorText(c.code));
  }
}

TEST(WindowsFiles, CreateForWriteSharesReadAndWriteAndTruncates) {
  TempFolder dir;
  const std::string path = dir / "0-cat.jpg";
  Result<File> first = CreateForWrite(path);
  ASSERT_TRUE(first) << first.error().description;
  ASSERT_TRUE(first->Write("partial body", 12));

  // A second attempt opens the same path while the first file is still open.
  Result<File> second = CreateForWrite(path);
  ASSERT_TRUE(second) << second.error().description;
  EXPECT_EQ(ReadText(path), "");  // truncated
  ASSERT_TRUE(second->Write("new", 3));
  EXPECT_EQ(ReadText(path), "new");

  // A reader that shares read and write access does not block it either.
  HANDLE viewer = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(viewer, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CreateForWrite(path));
  ::CloseHandle(viewer);

  // One that shares nothing does, and the description says why.
  first->Close();
  second->Close();
  HANDLE locker = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(locker, INVALID_HANDLE_VALUE);
  Result<File> blocked = CreateForWrite(path);
  ::CloseHandle(locker);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().description, "open " + path + ": " + SystemErrorText(ERROR_SHARING_VIOLATION));
}

TEST(WindowsFiles, CheckWritableOpensWhatIsThereAndCreatesNothing) {
  TempFolder dir;
  WriteText(dir / "image.jpg", "kept");
  WriteText(dir / "hidden.jpg", "kept");
  ASSERT_TRUE(::SetFileAttributesW(Wide(dir / "hidden.jpg").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(MakeDirectory(dir / "folder"));
  struct Case {
    std::string path;
    bool exists;
    DWORD failure;  // 0: no failure
  };
  const Case cases[] = {
      {dir / "image.jpg", true, 0},
      {dir / "hidden.jpg", true, 0},
      {dir / "free.jpg", false, 0},
      {dir / "missing\\free.jpg", false, ERROR_PATH_NOT_FOUND},
      // (A read-only file fails with ERROR_ACCESS_DENIED on Windows; Wine, run
      // as root here, maps the attribute to permission bits that root passes.)
      {dir / "folder", false, ERROR_ACCESS_DENIED},
      // A name longer than the file system holds (255) fails here, as the
      // open that creates it would, not first at the move into place.
      {dir / std::string(255, 'n'), false, 0},
      {dir / std::string(256, 'n'), false, ERROR_FILENAME_EXCED_RANGE},
      {dir / ("0-" + std::string(250, 'm') + ".jpg"), false, ERROR_FILENAME_EXCED_RANGE},
  };
  for (const Case& c : cases) {
    const Result<WriteTarget> found = CheckWritable(c.path);
    if (c.failure != 0) {
      ASSERT_FALSE(found) << c.path;
      EXPECT_EQ(found.error().description, "open " + c.path + ": " + SystemErrorText(c.failure));
      continue;
    }
    ASSERT_TRUE(found) << found.error().description;
    EXPECT_EQ(found->exists, c.exists) << c.path;
  }
  EXPECT_EQ(ReadText(dir / "image.jpg"), "kept");
  EXPECT_EQ(StatPath(dir / "free.jpg"), PathState::kDoesNotExist);
}

TEST(WindowsFiles, PendingFileIsCreatedOnlyWhereNothingHasTheName) {
  TempFolder dir;
  const std::string path = dir / ".imgcollect-0000002a.part";
  {
    Result<std::optional<PendingFile>> created = PendingFile::Create(path, dir / "0-a.jpg");
    ASSERT_TRUE(created) << created.error().description;
    ASSERT_TRUE(created.value().has_value());
    ASSERT_TRUE(created.value()->Write("body", 4));
    // Shared like the other opens: a viewer can read it while it is open.
    EXPECT_EQ(ReadText(path), "body");
  }  // never moved into place: removed
  EXPECT_EQ(StatPath(path), PathState::kDoesNotExist);

  // A file or a folder of that name: nothing is opened or changed.
  ASSERT_TRUE(MakeDirectory(dir / "folder"));
  WriteText(dir / "closed", "kept");
  for (const std::string& taken_path : {dir / "closed", dir / "folder"}) {
    Result<std::optional<PendingFile>> taken = PendingFile::Create(taken_path, dir / "0-a.jpg");
    ASSERT_TRUE(taken) << taken_path << ": " << taken.error().description;
    EXPECT_FALSE(taken.value().has_value()) << taken_path;
  }
  EXPECT_EQ(ReadText(dir / "closed"), "kept");

  // A failure is told as the open of the file it stands for.
  Result<std::optional<PendingFile>> missing = PendingFile::Create(dir / "no\\x.part", dir / "no\\0-a.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description,
            "open " + (dir / "no\\0-a.jpg") + ": " + SystemErrorText(ERROR_PATH_NOT_FOUND));
}

// The handler of a console event deletes the pending file while it is open:
// it is opened with shared delete access.
TEST(WindowsFiles, PendingFileCanBeDeletedWhileOpen) {
  TempFolder dir;
  const std::string path = dir / ".imgcollect-00000001.part";
  Result<std::optional<PendingFile>> created = PendingFile::Create(path, dir / "0-a.jpg");
  ASSERT_TRUE(created && created.value());
  ASSERT_TRUE(created.value()->Write("half", 4));
  EXPECT_TRUE(::DeleteFileW(Wide(path).c_str())) << ::GetLastError();
  created.value()->Remove();
  EXPECT_EQ(StatPath(path), PathState::kDoesNotExist);
}

// One pending file after another: moved into place over a free name and over
// an existing file, removed. The replaced file hands on its hidden attribute;
// a hard link's other name keeps the old content: only the name is replaced.
TEST(WindowsFiles, PendingFilesMovedIntoPlaceOneAfterAnother) {
  TempFolder dir;
  WriteText(dir / "1-old.jpg", "an earlier image");
  ASSERT_TRUE(::SetFileAttributesW(Wide(dir / "1-old.jpg").c_str(), FILE_ATTRIBUTE_HIDDEN));
  WriteText(dir / "other name", "shared content");
  ASSERT_TRUE(::CreateHardLinkW(Wide(dir / "3-linked.jpg").c_str(), Wide(dir / "other name").c_str(), nullptr));
  const std::string names[] = {"0-new.jpg", "1-old.jpg", "2-gone.jpg", "3-linked.jpg"};
  for (const std::string& name : names) {
    const Result<WriteTarget> target = CheckWritable(dir / name);
    ASSERT_TRUE(target) << target.error().description;
    Result<std::optional<PendingFile>> created = PendingFile::Create(dir / ".p.part", dir / name);
    ASSERT_TRUE(created && created.value()) << name;
    ASSERT_TRUE(created.value()->Write(name.data(), name.size()));
    if (name == "2-gone.jpg") {
      created.value()->Remove();
    } else {
      Result<void> moved = created.value()->MoveInto(dir / name, target.value());
      ASSERT_TRUE(moved) << moved.error().description;
    }
    EXPECT_EQ(StatPath(dir / ".p.part"), PathState::kDoesNotExist);
  }
  EXPECT_EQ(ReadText(dir / "0-new.jpg"), "0-new.jpg");
  EXPECT_EQ(ReadText(dir / "1-old.jpg"), "1-old.jpg");
  EXPECT_EQ(StatPath(dir / "2-gone.jpg"), PathState::kDoesNotExist);
  EXPECT_EQ(ReadText(dir / "3-linked.jpg"), "3-linked.jpg");
  EXPECT_EQ(ReadText(dir / "other name"), "shared content");
  EXPECT_EQ(::GetFileAttributesW(Wide(dir / "0-new.jpg").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  EXPECT_NE(::GetFileAttributesW(Wide(dir / "1-old.jpg").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u)
      << "the replaced file's attributes are kept";
  EXPECT_NE(::GetFileAttributesW(Wide(dir / "1-old.jpg").c_str()) & FILE_ATTRIBUTE_ARCHIVE, 0u)
      << "new content is marked for the next backup";
}

TEST(WindowsFiles, ReplaceFileMovesOverAnExistingFile) {
  TempFolder dir;
  WriteText(dir / "new", "new");
  WriteText(dir / "old", "old");
  ASSERT_TRUE(ReplaceFile(dir / "new", dir / "old"));
  EXPECT_EQ(ReadText(dir / "old"), "new");
  EXPECT_EQ(StatPath(dir / "new"), PathState::kDoesNotExist);

  Result<void> missing = ReplaceFile(dir / "gone", dir / "old");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().description,
            "rename " + (dir / "gone") + " " + (dir / "old") + ": " + SystemErrorText(ERROR_FILE_NOT_FOUND));
  RemoveFile(dir / "old");
  RemoveFile(dir / "old");  // a second removal fails silently
  EXPECT_EQ(StatPath(dir / "old"), PathState::kDoesNotExist);
}

TEST(WindowsFiles, MovedFileKeepsItsHandleAndClosesOnce) {
  TempFolder dir;
  Result<File> opened = CreateForWrite(dir / "f");
  ASSERT_TRUE(opened);
  File file = std::move(opened.value());
  EXPECT_FALSE(opened->is_open());
  ASSERT_TRUE(file.is_open());
  File other;
  other = std::move(file);
  EXPECT_FALSE(file.is_open());
  ASSERT_TRUE(other.Write("abc", 3));
  other.Close();
  EXPECT_FALSE(other.is_open());
  EXPECT_EQ(ReadText(dir / "f"), "abc");
}

TEST(WindowsEnvironment, GetEnvGivesUtf8AndEmptyForUnset) {
  const std::wstring long_value = L"http://user@proxy.example:3128/" + std::wstring(300, L'x') + L"\u00FC";
  ::SetEnvironmentVariableW(L"IMGC_TEST_PROXY", long_value.c_str());
  EXPECT_EQ(GetEnv("IMGC_TEST_PROXY"), ToUtf8(long_value));
  ::SetEnvironmentVariableW(L"IMGC_TEST_PROXY", L"");
  EXPECT_EQ(GetEnv("IMGC_TEST_PROXY"), "");
  ::SetEnvironmentVariableW(L"IMGC_TEST_PROXY", nullptr);
  EXPECT_EQ(GetEnv("IMGC_TEST_PROXY"), "");
}

// Standard output pointed at `handle` while the object lives.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(HANDLE handle) : saved_(::GetStdHandle(STD_OUTPUT_HANDLE)) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, handle);
  }
  ~StdoutRedirect() { ::SetStdHandle(STD_OUTPUT_HANDLE, saved_); }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  HANDLE saved_;
};

const std::string kLines = "\xE2\x9C\x85 Downloaded: x\n\xE2\x9A\xA0\xEF\xB8\x8F Skipping y\n\xE2\x9D\x8C z\n";

TEST(WindowsStdout, PipeReceivesTheUtf8BytesUnchanged) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 1 << 16));
  {
    StdoutRedirect redirect(write_end);
    WriteStdout(kLines);
    WriteStdout("bad \xFF byte\n");
  }
  ::CloseHandle(write_end);
  std::string got;
  char buffer[256];
  DWORD n = 0;
  while (::ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0) got.append(buffer, n);
  ::CloseHandle(read_end);
  EXPECT_EQ(got, kLines + "bad \xFF byte\n");  // no carriage return, no conversion
}

TEST(WindowsStdout, FileReceivesTheUtf8BytesUnchanged) {
  TempFolder dir;
  {
    Result<File> file = CreateForWrite(dir / "out.txt");
    ASSERT_TRUE(file);
    HANDLE handle = ::CreateFileW(Wide(dir / "out.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    {
      StdoutRedirect redirect(handle);
      WriteStdout(kLines);
    }
    ::CloseHandle(handle);
  }
  EXPECT_EQ(ReadText(dir / "out.txt"), kLines);
}

TEST(WindowsStdout, ClosedStdoutIsIgnored) {
  {
    StdoutRedirect redirect(INVALID_HANDLE_VALUE);
    WriteStdout(kLines);  // nothing to write to, nothing happens
  }
  // A pipe whose reader has gone: the write fails, and that is all.
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  ::CloseHandle(read_end);
  {
    StdoutRedirect redirect(write_end);
    WriteStdout(kLines);
  }
  ::CloseHandle(write_end);
}

// Wine gives a program a console only on a terminal; CTest runs this test
// once more that way (IMGC_TEST_EXPECT_CONSOLE=1).
TEST(WindowsStdout, ConsoleReceivesUtf16WhateverTheCodePage) {
  HANDLE screen = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  if (screen == INVALID_HANDLE_VALUE) {
    if (!GetEnv("IMGC_TEST_EXPECT_CONSOLE").empty()) FAIL() << "no console";
    GTEST_SKIP() << "no console attached (run on a terminal for this test)";
  }
  const UINT saved_cp = ::GetConsoleOutputCP();
  ::SetConsoleOutputCP(437);  // a code page without these symbols
  {
    StdoutRedirect redirect(screen);
    WriteStdout("\xE2\x9C\x85 ok\n\xE2\x9A\xA0\xEF\xB8\x8F \xE2\x9D\x8C K\xC3\xA4se\n");
  }
  ::SetConsoleOutputCP(saved_cp);

  auto row = [&](SHORT y, DWORD length) {
    std::wstring text(length, L'\0');
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(screen, text.data(), length, COORD{0, y}, &read);
    text.resize(read);
    return text;
  };
  EXPECT_EQ(row(0, 4), L"\u2705 ok");
  EXPECT_EQ(row(1, 9), L"\u26A0\uFE0F \u274C K\u00E4se");
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(screen, &info));
  EXPECT_EQ(info.dwCursorPosition.Y, 2);  // each line feed starts a new row
  EXPECT_EQ(info.dwCursorPosition.X, 0);
  ::CloseHandle(screen);
}

}  // namespace
}  // namespace imgcollect::platform

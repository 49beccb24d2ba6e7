// The platform layer: console, file system, environment and sleep.
//
// Paths inside the tool are UTF-8 text in the Windows form (backslash
// separators). Each half of this layer turns them into what its system takes:
// the POSIX half turns backslashes into slashes; the Windows half converts to
// UTF-16 and uses the extended-length form for long absolute paths. A path that
// holds a NUL byte is refused as an invalid argument on both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace imgcollect::platform {

// Writes bytes to standard output. A console receives the text as UTF-16
// through the wide-character API on Windows; a file or pipe gets the bytes
// unchanged. Write failures are ignored.
void WriteStdout(std::string_view bytes);

// Reads an environment variable; unset and empty both give "".
std::string GetEnv(const char* name);

// Blocks the calling thread.
void Sleep(std::chrono::milliseconds duration);

// Asks the C library's heap to keep freed memory for reuse: up to 1 MiB of
// it stays with the process, and blocks up to 256 KiB come from the heap.
// Every request takes and frees libcurl's receive buffer (128 KiB), which the
// heap would otherwise hand back to the system and fault in again each time:
// two system calls and fresh pages per image. Called once, at start. Nothing
// to do where the C library has no such setting.
void KeepFreedMemoryForReuse();

enum class PathState {
  kExists,        // a file, a folder or anything else (links are followed)
  kDoesNotExist,  // the system said the path (or a parent of it) is missing
  kUnknown,       // any other failure: access denied, refused name, NUL byte, ...
};
PathState StatPath(std::string_view path);

// Creates one folder (no parents), permission 0777 where that means anything.
Result<void> MakeDirectory(std::string_view path);

// An open file; closed by its destructor, close failures ignored.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const;
  // Reads up to `size` bytes; 0 means the end of the file.
  // Failure: "read <path>: <reason>".
  Result<std::size_t> Read(char* buffer, std::size_t size);
  // Writes all bytes. Failure: "write <path>: <reason>".
  Result<void> Write(const char* data, std::size_t size);
  void Close();

  // Implementation detail of each half: a file descriptor or a HANDLE.
  explicit File(std::intptr_t handle, std::string path);

 private:
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Opens an existing file for reading. Failure: "open <path>: <reason>".
Result<File> OpenForRead(std::string_view path);

// Opens a file for reading and writing, created when missing (0666) and
// truncated when present, with shared read and write access on Windows.
// Failure: "open <path>: <reason>".
Result<File> CreateForWrite(std::string_view path);

// An open file and whether the call that opened it also created it.
struct OpenedFile {
  File file;
  bool created = false;
};

// Opens a file for reading and writing without truncating it, created when
// missing (0666), with shared read and write access on Windows. It fails
// where CreateForWrite would (a folder of that name, a missing folder, a
// read-only file) but leaves an existing file's content alone.
// Failure: "open <path>: <reason>".
Result<OpenedFile> OpenOrCreate(std::string_view path);

// Creates a new file for reading and writing (0666), with shared read and
// write access on Windows, only where nothing has the name yet: O_EXCL on
// POSIX, CREATE_NEW on Windows, so a link at the path is not followed.
// Gives no file when something (a file, a folder, a link) already has the
// name, so that the caller can pick another one.
// Failure: "open <path>: <reason>".
Result<std::optional<File>> CreateNew(std::string_view path);

// Moves `from` over `to`, replacing a file that is there.
// Failure: "rename <from> <to>: <reason>".
Result<void> ReplaceFile(std::string_view from, std::string_view to);

// Removes a file; failures are ignored.
void RemoveFile(std::string_view path);

}  // namespace imgcollect::platform

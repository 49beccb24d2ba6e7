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
#include <utility>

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
  friend class PendingFile;
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Opens an existing file for reading. Failure: "open <path>: <reason>".
Result<File> OpenForRead(std::string_view path);

// Opens a file for reading and writing, created when missing (0666) and
// truncated when present, with shared read and write access on Windows.
// Failure: "open <path>: <reason>".
Result<File> CreateForWrite(std::string_view path);

// What is at a path that is to be written: CheckWritable's finding.
struct WriteTarget {
  bool exists = false;  // something has the name (a file that can be written)
  // POSIX: the read, write and execute bits (0777) of what is there; 0 on
  // Windows and when nothing is there. The set-user-ID, set-group-ID and
  // sticky bits are not carried over to a file of different content.
  std::uint32_t permissions = 0;
};

// Checks that `path` can be written as it stands, without creating, changing
// or waiting on anything: what is there is opened for reading and writing
// (not created, not truncated, and on POSIX without blocking, so that a FIFO
// does not wait for a reader) and closed again. It fails where an open that
// creates and truncates would (a folder of that name or a link to one, a
// read-only file, a name longer than the file system holds, a missing folder
// on Windows), except where only creating the name could tell: a name that
// nothing has gives exists = false, whether or not its folder can take a new
// file (PendingFile::Create beside it tells). On Windows, where a free name is
// not opened, a folder entry there that leads nowhere (a junction) and the
// name's length are checked apart, so that both systems fail here alike.
// Failure: "open <path>: <reason>".
Result<WriteTarget> CheckWritable(std::string_view path);

// --- The file a download writes before it takes its place ---
//
// A new file, created only where nothing has the name yet (O_EXCL on POSIX,
// CREATE_NEW on Windows, so a link at the path is not followed), for reading
// and writing (0666 less the umask), with shared read, write and delete
// access on Windows. While it is pending, an interruption removes it (see
// RemovePendingFileOnInterruption); it stops being pending when it is moved
// into place or removed. One file at a time is pending in a process.
class PendingFile {
 public:
  // Gives no file when something (a file, a folder, a link) already has the
  // name, so that the caller can pick another one. A failure is described as
  // the open of `stands_for`, the file that this one is to become:
  // "open <stands_for>: <reason>".
  static Result<std::optional<PendingFile>> Create(std::string_view path, std::string_view stands_for);

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the file, unless it was moved into place.
  ~PendingFile();

  const std::string& path() const { return path_; }
  // Failure: "write <path>: <reason>".
  Result<void> Write(const char* data, std::size_t size);

  // Closes the file and moves it over `to` by a rename (ReplaceFile): the
  // name is replaced, never what it leads to (the target of a link or a
  // junction, which stays as it was) nor another name of the same file (a
  // hard link, which keeps the old content). Where `target` (CheckWritable's
  // finding for `to`) exists, the file first takes over what the file there
  // had of its own: on POSIX its permission bits (a new name gets 0666 less
  // the umask, as created), on Windows its hidden, system and not-indexed
  // attributes and its access list. The file is no longer pending
  // afterwards; on failure it is removed.
  // Failure: "rename <path> <to>: <reason>".
  Result<void> MoveInto(std::string_view to, const WriteTarget& target);

  // Closes and removes the file; it is no longer pending.
  void Remove();

 private:
  PendingFile(File file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}
  File file_;
  std::string path_;
};

// --- The process (each called once by main, first) ---

// Opens the null device on each of the standard descriptors 0, 1 and 2 that
// is not open, so that no file or socket of the run can take one of them and
// receive what is meant for standard output. Nothing on Windows, where no
// file or socket can take a standard handle.
void OpenMissingStandardDescriptors();

// Installs the handling of an interruption: SIGINT, SIGTERM, SIGHUP and
// SIGQUIT on POSIX; Ctrl+C, Ctrl+Break and the closing of the console window
// on Windows. It removes the pending file, if any, and then ends the process as
// the interruption would have without it (POSIX: the signal's default
// action, raised again, so that a shell sees it; Windows: the system's
// default handling, exit status STATUS_CONTROL_C_EXIT). It may run on any
// thread and needs nothing from the others, so the process ends at once
// whatever they are waiting on (a pause, a connection, a write).
void RemovePendingFileOnInterruption();

// Renames `from` to `to`, replacing the name `to` where something that is
// not a folder has it (a file, a link: never what it leads to).
// Failure: "rename <from> <to>: <reason>".
Result<void> ReplaceFile(std::string_view from, std::string_view to);

// Removes a file; failures are ignored.
void RemoveFile(std::string_view path);

}  // namespace imgcollect::platform

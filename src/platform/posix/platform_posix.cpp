// The POSIX half of the platform layer.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/platform.h"

namespace imgcollect::platform {
namespace {

// The tool's paths use backslash separators; the system takes slashes.
// A NUL byte would cut the path short, so such a path is refused.
bool ToSystemPath(std::string_view path, std::string& out) {
  if (path.find('\0') != std::string_view::npos) return false;
  out.assign(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return true;
}

std::string Reason(int error) { return std::strerror(error); }

Error OpError(std::string_view op, std::string_view path, int error) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += Reason(error);
  return Error{std::move(text)};
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the
// process; ignored, the write fails with EPIPE like any other write failure.
void IgnoreBrokenPipes() {
  static const bool ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  static_cast<void>(ignored);
}

}  // namespace

void WriteStdout(std::string_view bytes) {
  IgnoreBrokenPipes();
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write failures are ignored
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

void Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void KeepFreedMemoryForReuse() {
#if defined(__GLIBC__)
  constexpr int kHeapBlockLimit = 256 * 1024;
  constexpr int kKeptFreeMemory = 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
  mallopt(M_TRIM_THRESHOLD, kKeptFreeMemory);
#endif
}

PathState StatPath(std::string_view path) {
  std::string native;
  if (!ToSystemPath(path, native)) return PathState::kUnknown;
  struct stat info;
  if (::stat(native.c_str(), &info) == 0) return PathState::kExists;
  // The empty path is "path not found" on Windows; ENOENT here too.
  if (errno == ENOENT || errno == ENOTDIR) return PathState::kDoesNotExist;
  return PathState::kUnknown;
}

Result<void> MakeDirectory(std::string_view path) {
  std::string native;
  if (!ToSystemPath(path, native)) return OpError("mkdir", path, EINVAL);
  if (::mkdir(native.c_str(), 0777) != 0) return OpError("mkdir", path, errno);
  return {};
}

void File::Close() {
  if (is_open()) {
    ::close(static_cast<int>(handle_));  // a failure to close is ignored
    handle_ = -1;
  }
}

Result<std::size_t> File::Read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return OpError("read", path_, errno);
  }
}

Result<void> File::Write(const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OpError("write", path_, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {
Result<File> Open(std::string_view path, int flags, mode_t mode) {
  std::string native;
  if (!ToSystemPath(path, native)) return OpError("open", path, EINVAL);
  int fd = ::open(native.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return OpError("open", path, errno);
  return File(fd, std::string(path));
}
}  // namespace

Result<File> OpenForRead(std::string_view path) { return Open(path, O_RDONLY, 0); }

Result<File> CreateForWrite(std::string_view path) {
  return Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
}

Result<std::optional<File>> CreateNew(std::string_view path) {
  std::string native;
  if (!ToSystemPath(path, native)) return OpError("open", path, EINVAL);
  const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) return std::optional<File>(File(fd, std::string(path)));
  if (errno == EEXIST) return std::optional<File>();
  return OpError("open", path, errno);
}

Result<OpenedFile> OpenOrCreate(std::string_view path) {
  Result<std::optional<File>> made = CreateNew(path);
  if (!made) return made.error();
  if (made.value()) return OpenedFile{std::move(*made.value()), true};
  Result<File> existing = Open(path, O_RDWR, 0);
  if (!existing) return existing.error();
  return OpenedFile{std::move(existing.value()), false};
}

Result<void> ReplaceFile(std::string_view from, std::string_view to) {
  std::string native_from, native_to;
  if (!ToSystemPath(from, native_from) || !ToSystemPath(to, native_to)) {
    return OpError("rename", std::string(from) + " " + std::string(to), EINVAL);
  }
  if (std::rename(native_from.c_str(), native_to.c_str()) != 0) {
    return OpError("rename", std::string(from) + " " + std::string(to), errno);
  }
  return {};
}

void RemoveFile(std::string_view path) {
  std::string native;
  if (ToSystemPath(path, native)) ::unlink(native.c_str());
}

}  // namespace imgcollect::platform

// The POSIX half of the platform layer.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/pending_slot.h"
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

Result<WriteTarget> CheckWritable(std::string_view path) {
  std::string native;
  if (!ToSystemPath(path, native)) return OpError("open", path, EINVAL);
  const int fd = ::open(native.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return WriteTarget{};  // nothing has the name, or its folder is missing
    return OpError("open", path, errno);
  }
  struct stat info;
  const bool known = ::fstat(fd, &info) == 0;
  const int error = errno;
  ::close(fd);
  if (!known) return OpError("open", path, error);
  return WriteTarget{true, static_cast<std::uint32_t>(info.st_mode & 0777)};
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

namespace {

// The pending file's path, for the handler of an interruption. A path of
// PATH_MAX bytes or more cannot be opened, so none is ever pending.
PendingSlot<char, PATH_MAX> pending_file;

constexpr int kInterruptions[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t Interruptions() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kInterruptions) sigaddset(&set, signal);
  return set;
}

// Holds interruptions back on the calling thread while it lives: one that
// comes meanwhile waits, or runs on another thread.
class HoldInterruptions {
 public:
  HoldInterruptions() {
    const sigset_t set = Interruptions();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
  }
  ~HoldInterruptions() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  HoldInterruptions(const HoldInterruptions&) = delete;
  HoldInterruptions& operator=(const HoldInterruptions&) = delete;

 private:
  sigset_t saved_;
};

// Only async-signal-safe calls: the slot's atomics, unlink, sigaction, raise.
extern "C" void OnInterruption(int signal) {
  pending_file.RemoveNow([](const char* path) { ::unlink(path); });
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  // Held back until the handler returns, then the default action ends the
  // process, as it would have without the handler.
  ::raise(signal);
}

}  // namespace

Result<std::optional<PendingFile>> PendingFile::Create(std::string_view path, std::string_view stands_for) {
  std::string native;
  if (!ToSystemPath(path, native)) return OpError("open", stands_for, EINVAL);
  if (native.size() >= PATH_MAX) return OpError("open", stands_for, ENAMETOOLONG);
  // The file exists only once the slot names it: an interruption on this
  // thread waits until then, and one on another thread waits for the slot.
  const HoldInterruptions hold;
  switch (pending_file.BeginFilling(native.data(), native.size())) {
    case PendingSlot<char, PATH_MAX>::Begin::kReady:
      break;
    case PendingSlot<char, PATH_MAX>::Begin::kOccupied:
      return OpError("open", stands_for, EBUSY);
    case PendingSlot<char, PATH_MAX>::Begin::kEnding:
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the handler ends the process
  }
  const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const int error = errno;
  pending_file.EndFilling(fd >= 0);
  if (fd >= 0) return std::optional<PendingFile>(PendingFile(File(fd, std::string(path)), std::string(path)));
  if (error == EEXIST) return std::optional<PendingFile>();
  return OpError("open", stands_for, error);
}

Result<void> PendingFile::MoveInto(std::string_view to, const WriteTarget& target) {
  // The replaced file's bits; where the file system keeps none (FAT), the
  // call fails and the file keeps those it was created with.
  if (target.exists) ::fchmod(static_cast<int>(file_.handle_), static_cast<mode_t>(target.permissions));
  file_.Close();
  Result<void> moved = ReplaceFile(path_, to);
  if (!moved) RemoveFile(path_);
  pending_file.Clear();  // only now: until here an interruption removes it
  path_.clear();
  return moved;
}

void PendingFile::Remove() {
  file_.Close();
  RemoveFile(path_);
  pending_file.Clear();
  path_.clear();
}

void OpenMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one: those below it are open.
    // Inherited by programs started from here, as standard descriptors are.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void RemovePendingFileOnInterruption() {
  struct sigaction action {};
  action.sa_handler = OnInterruption;
  action.sa_mask = Interruptions();  // one at a time: the others wait for it
  for (const int signal : kInterruptions) {
    struct sigaction current {};
    // A signal ignored from the start stays ignored (nohup, a background job).
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace imgcollect::platform

// The Windows half of the platform layer: UTF-16 paths (extended-length form
// for long absolute ones), the system's error messages, and a console that
// receives UTF-16 while files and pipes receive the UTF-8 bytes unchanged.
#include <windows.h>

// <windows.h> maps ReplaceFile to ReplaceFileW; ours is a different function.
#undef ReplaceFile

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "platform/pending_slot.h"
#include "platform/platform.h"
#include "platform/windows/text.h"

namespace imgcollect::platform {
namespace {

using windows::SystemErrorText;
using windows::ToSystemPath;
using windows::ToUtf16;
using windows::ToUtf8;

// The largest piece handed to one ReadFile, WriteFile or WriteConsoleW call.
constexpr DWORD kMaxIo = DWORD{1} << 30;

DWORD IoSize(std::size_t size) { return static_cast<DWORD>(std::min<std::size_t>(size, kMaxIo)); }

// A HANDLE closed when it goes out of scope.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() {
    if (valid()) ::CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

Error OpError(std::string_view op, std::string_view path, DWORD code) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += SystemErrorText(code);
  return Error{std::move(text)};
}

bool WriteAll(HANDLE out, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(out, bytes.data(), IoSize(bytes.size()), &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

void WriteConsoleAll(HANDLE console, std::wstring_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteConsoleW(console, text.data(), IoSize(text.size()), &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

bool IsPathNotFound(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
}

// Opens with shared read and write access, so that a file still open
// elsewhere (an earlier attempt's, a viewer's) does not stop a new open.
HANDLE OpenShared(const std::wstring& native, DWORD access, DWORD disposition) {
  return ::CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

File Adopt(UniqueHandle& handle, std::string_view path) {
  return File(reinterpret_cast<std::intptr_t>(handle.release()), std::string(path));
}

Result<File> Open(std::string_view path, DWORD access, DWORD disposition) {
  const std::optional<std::wstring> native = ToSystemPath(path);
  if (!native) return OpError("open", path, ERROR_INVALID_PARAMETER);
  UniqueHandle handle(OpenShared(*native, access, disposition));
  if (!handle.valid()) return OpError("open", path, ::GetLastError());
  return Adopt(handle, path);
}

// Whether a CREATE_NEW that failed with `code` met something of that name
// (a file or a folder).
bool NameInUse(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

// The pending file's path in the system's form, for the handler of a
// console event. 32767 characters is the longest path the system takes.
constexpr std::size_t kLongestPath = 32768;
PendingSlot<wchar_t, kLongestPath> pending_file;

// Runs on a thread of its own that the system starts for the event. Each
// of these events ends the process (a log-off or a shutdown too, after the
// console window's closing).
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
      event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
    return FALSE;
  }
  pending_file.RemoveNow([](const wchar_t* path) { ::DeleteFileW(path); });
  return FALSE;  // the system's own handling ends the process
}

}  // namespace

void WriteStdout(std::string_view bytes) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == INVALID_HANDLE_VALUE || out == nullptr) return;
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    WriteConsoleAll(out, ToUtf16(bytes));  // the symbols show whatever the code page
  } else {
    WriteAll(out, bytes);  // a file or a pipe gets the UTF-8 bytes, line feeds as they are
  }
}

std::string GetEnv(const char* name) {
  const std::wstring wide_name = ToUtf16(name);
  std::wstring value(64, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};  // unset (ERROR_ENVVAR_NOT_FOUND) or empty
    if (n < value.size()) {
      value.resize(n);
      return ToUtf8(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer is too small
  }
}

void KeepFreedMemoryForReuse() {}  // the Windows heap has no such setting to make

void Sleep(std::chrono::milliseconds duration) {
  const auto count = std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, INFINITE - 1);
  ::Sleep(static_cast<DWORD>(count));
}

PathState StatPath(std::string_view path) {
  const std::optional<std::wstring> native = ToSystemPath(path);
  if (!native) return PathState::kUnknown;
  // Opening without FILE_FLAG_OPEN_REPARSE_POINT follows links; backup
  // semantics lets a folder be opened; no access right is asked for.
  UniqueHandle handle(::CreateFileW(native->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (handle.valid()) return PathState::kExists;
  return IsPathNotFound(::GetLastError()) ? PathState::kDoesNotExist : PathState::kUnknown;
}

Result<void> MakeDirectory(std::string_view path) {
  const std::optional<std::wstring> native = ToSystemPath(path);
  if (!native) return OpError("mkdir", path, ERROR_INVALID_PARAMETER);
  // The folder gets the default security: what it inherits from its parent.
  if (!::CreateDirectoryW(native->c_str(), nullptr)) return OpError("mkdir", path, ::GetLastError());
  return {};
}

void File::Close() {
  if (is_open()) {
    ::CloseHandle(AsHandle(handle_));  // a failure to close is ignored
    handle_ = -1;
  }
}

Result<std::size_t> File::Read(char* buffer, std::size_t size) {
  DWORD read = 0;
  if (!::ReadFile(AsHandle(handle_), buffer, IoSize(size), &read, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return OpError("read", path_, code);
  }
  return std::size_t{read};
}

Result<void> File::Write(const char* data, std::size_t size) {
  std::string_view rest(data, size);
  while (!rest.empty()) {
    DWORD written = 0;
    if (!::WriteFile(AsHandle(handle_), rest.data(), IoSize(rest.size()), &written, nullptr)) {
      return OpError("write", path_, ::GetLastError());
    }
    if (written == 0) return OpError("write", path_, ERROR_WRITE_FAULT);
    rest.remove_prefix(written);
  }
  return {};
}

Result<File> OpenForRead(std::string_view path) { return Open(path, GENERIC_READ, OPEN_EXISTING); }

Result<File> CreateForWrite(std::string_view path) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
}

Result<WriteTarget> CheckWritable(std::string_view path) {
  const std::optional<std::wstring> native = ToSystemPath(path);
  if (!native) return OpError("open", path, ERROR_INVALID_PARAMETER);
  UniqueHandle handle(OpenShared(*native, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING));
  if (handle.valid()) return WriteTarget{true, 0};
  const DWORD code = ::GetLastError();
  // Only a free name in a folder that exists: a missing folder is
  // ERROR_PATH_NOT_FOUND, as for a create.
  if (code == ERROR_FILE_NOT_FOUND) return WriteTarget{};
  return OpError("open", path, code);
}

Result<std::optional<PendingFile>> PendingFile::Create(std::string_view path, std::string_view stands_for) {
  const std::optional<std::wstring> native = ToSystemPath(path);
  if (!native) return OpError("open", stands_for, ERROR_INVALID_PARAMETER);
  switch (pending_file.BeginFilling(native->c_str(), native->size())) {
    case PendingSlot<wchar_t, kLongestPath>::Begin::kReady:
      break;
    case PendingSlot<wchar_t, kLongestPath>::Begin::kOccupied:
      return OpError("open", stands_for, ERROR_BUSY);
    case PendingSlot<wchar_t, kLongestPath>::Begin::kEnding:
      for (;;) ::Sleep(INFINITE);  // the handler's thread ends the process
  }
  // Shared delete access: the handler removes the file while it is open.
  UniqueHandle handle(::CreateFileW(native->c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  const DWORD code = ::GetLastError();
  pending_file.EndFilling(handle.valid());
  if (handle.valid()) return std::optional<PendingFile>(PendingFile(Adopt(handle, path), std::string(path)));
  if (NameInUse(code)) return std::optional<PendingFile>();
  return OpError("open", stands_for, code);
}

Result<void> PendingFile::MoveInto(std::string_view to, const WriteTarget&) {
  file_.Close();  // ReplaceFileW and MoveFileExW need it closed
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

void OpenMissingStandardDescriptors() {}  // no file or socket takes a standard handle

void RemovePendingFileOnInterruption() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

Result<void> ReplaceFile(std::string_view from, std::string_view to) {
  const std::optional<std::wstring> native_from = ToSystemPath(from);
  const std::optional<std::wstring> native_to = ToSystemPath(to);
  const std::string paths = std::string(from) + " " + std::string(to);
  if (!native_from || !native_to) return OpError("rename", paths, ERROR_INVALID_PARAMETER);
  // An existing file is replaced the way that keeps what it had of its own
  // (attributes, security, creation time); a free name takes the file as it is.
  constexpr DWORD kFlags = REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS;
  if (::ReplaceFileW(native_to->c_str(), native_from->c_str(), nullptr, kFlags, nullptr, nullptr)) {
    return {};
  }
  const DWORD replace_error = ::GetLastError();
  if (::GetFileAttributesW(native_to->c_str()) != INVALID_FILE_ATTRIBUTES) {
    return OpError("rename", paths, replace_error);
  }
  if (!::MoveFileExW(native_from->c_str(), native_to->c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return OpError("rename", paths, ::GetLastError());
  }
  return {};
}

void RemoveFile(std::string_view path) {
  const std::optional<std::wstring> native = ToSystemPath(path);
  if (native) ::DeleteFileW(native->c_str());  // failures are ignored
}

}  // namespace imgcollect::platform

// The Windows half of the platform layer: UTF-16 paths (extended-length form
// for long absolute ones), the system's error messages, and a console that
// receives UTF-16 while files and pipes receive the UTF-8 bytes unchanged.
#include <windows.h>
#include <aclapi.h>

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
  HANDLE get() const { return handle_; }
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

// The length of the last element of a path in the system's form, in UTF-16
// code units, as file systems count it.
std::size_t NameLength(const std::wstring& native) {
  const std::size_t separator = native.find_last_of(L"\\/:");
  return separator == std::wstring::npos ? native.size() : native.size() - separator - 1;
}

// The longest file name that the file system of the folder of `native` takes
// (255 on NTFS, FAT and exFAT alike, which is also the answer when the folder
// cannot be asked).
DWORD LongestName(const std::wstring& native) {
  constexpr DWORD kCommonLimit = 255;
  const std::size_t separator = native.find_last_of(L"\\/:");
  std::wstring folder = L".";
  if (separator != std::wstring::npos) folder = native.substr(0, separator + 1);
  UniqueHandle handle(::CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  DWORD longest = 0;
  if (!handle.valid() || !::GetVolumeInformationByHandleW(handle.get(),
                                                          nullptr, 0, nullptr, &longest, nullptr, nullptr, 0)) {
    return kCommonLimit;
  }
  return longest;
}

// The attributes a replaced file hands on to the file that takes its name;
// the new content is marked for the next backup whatever the old one was.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Gives the closed file at `path` what the file at `to` has of its own: the
// attributes above and its access list (an inherited one is inherited again
// from the same folder). `to` is opened as the image's own open would open it,
// through a link, and only read. Failures are ignored: the file then keeps
// what it was created with.
void TakeOverWhatIsKept(std::string_view to, const std::string& path) {
  const std::optional<std::wstring> native_to = ToSystemPath(to);
  std::optional<std::wstring> native = ToSystemPath(path);  // the call below takes it as writable
  if (!native_to || !native) return;
  UniqueHandle old(::CreateFileW(native_to->c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!old.valid()) return;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(old.get(), &info)) {
    ::SetFileAttributesW(native->c_str(), (info.dwFileAttributes & kKeptAttributes) | FILE_ATTRIBUTE_ARCHIVE);
  }
  PACL access_list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(old.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &access_list,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
    return;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  const bool is_protected = ::GetSecurityDescriptorControl(descriptor, &control, &revision) &&
                            (control & SE_DACL_PROTECTED) != 0;
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      (is_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
  ::SetNamedSecurityInfoW(native->data(), SE_FILE_OBJECT, what, nullptr, nullptr, access_list, nullptr);
  ::LocalFree(descriptor);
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
  if (code != ERROR_FILE_NOT_FOUND) return OpError("open", path, code);
  // A link to a folder that is not there (a junction, a folder link) is still
  // a folder entry, which no file can replace: refused as a folder is.
  const DWORD attributes = ::GetFileAttributesW(native->c_str());  // of the name itself
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return OpError("open", path, ERROR_ACCESS_DENIED);
  }
  // A name longer than the file system holds is told here, as an open that
  // creates would tell it, not first when the finished file takes the name.
  if (NameLength(*native) > LongestName(*native)) return OpError("open", path, ERROR_FILENAME_EXCED_RANGE);
  return WriteTarget{};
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

Result<void> PendingFile::MoveInto(std::string_view to, const WriteTarget& target) {
  file_.Close();  // the rename needs it closed
  if (target.exists) TakeOverWhatIsKept(to, path_);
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
  // A rename: the name `to` is replaced, never what it leads to (a link's or
  // a junction's target) nor another name of the same file (a hard link).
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

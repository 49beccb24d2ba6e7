#include "platform/windows/text.h"

#include <windows.h>

#include <iterator>
#include <string>

namespace imgcollect::platform::windows {
namespace {

// The conversion functions take int sizes: longer texts go in pieces of at
// most this many units, cut where no character is split.
constexpr std::size_t kPieceUnits = std::size_t{1} << 30;

std::size_t Utf8PieceSize(std::string_view text) {
  if (text.size() <= kPieceUnits) return text.size();
  std::size_t cut = kPieceUnits;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // continuation byte
  return cut;
}

std::size_t Utf16PieceSize(std::wstring_view text) {
  if (text.size() <= kPieceUnits) return text.size();
  const wchar_t last = text[kPieceUnits - 1];
  return last >= 0xD800 && last <= 0xDBFF ? kPieceUnits - 1 : kPieceUnits;  // high surrogate
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// C:\... or \\server\share\... (either separator); \\?\ and \\.\ paths are
// already in a device or extended form and are left alone.
bool IsLongFormCandidate(std::string_view path) {
  if (path.size() >= 3 && IsAsciiLetter(path[0]) && path[1] == ':' && IsSeparator(path[2])) return true;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    const bool device = path.size() >= 4 && (path[2] == '?' || path[2] == '.') && IsSeparator(path[3]);
    return !device;
  }
  return false;
}

// The system's own full form of an absolute path: separators as backslashes,
// "." and ".." resolved, as the system would do for a short path. The
// extended-length form skips that processing, so it is done here first.
std::wstring FullPath(const std::wstring& path) {
  std::wstring full(path.size() + 1, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return path;
    if (n < full.size()) {
      full.resize(n);
      return full;
    }
    full.resize(n);  // n counts the terminating NUL when the buffer is too small
  }
}

std::wstring ExtendedLengthForm(const std::wstring& path) {
  std::wstring full = FullPath(path);
  if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') {
    return L"\\\\?\\UNC\\" + full.substr(2);
  }
  return L"\\\\?\\" + full;
}

std::string MessageFor(DWORD code, DWORD language) {
  wchar_t buffer[1024];
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   language, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  std::wstring_view text(buffer, n);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  if (!text.empty() && text.back() == L'.') text.remove_suffix(1);
  return ToUtf8(text);
}

}  // namespace

std::wstring ToUtf16(std::string_view utf8) {
  std::wstring out;
  while (!utf8.empty()) {
    const std::size_t piece = Utf8PieceSize(utf8);
    const int in_size = static_cast<int>(piece);
    // Without MB_ERR_INVALID_CHARS, invalid bytes become U+FFFD.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_size, nullptr, 0);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(size));
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in_size, out.data() + at, size);
    utf8.remove_prefix(piece);
  }
  return out;
}

std::string ToUtf8(std::wstring_view utf16) {
  std::string out;
  while (!utf16.empty()) {
    const std::size_t piece = Utf16PieceSize(utf16);
    const int in_size = static_cast<int>(piece);
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_size, nullptr, 0, nullptr, nullptr);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(size));
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), in_size, out.data() + at, size, nullptr, nullptr);
    utf16.remove_prefix(piece);
  }
  return out;
}

std::optional<std::wstring> ToSystemPath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::wstring wide = ToUtf16(path);
  if (path.size() >= kLongPathBytes && IsLongFormCandidate(path)) return ExtendedLengthForm(wide);
  return wide;
}

std::string SystemErrorText(unsigned long code) {
  // English first, like the rest of each report line; else the system's language.
  std::string text = MessageFor(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = MessageFor(code, 0);
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

}  // namespace imgcollect::platform::windows

// Text at the edge of the Windows API: the tool's UTF-8 against the system's
// UTF-16, the system form of a path, and the system's error messages.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace imgcollect::platform::windows {

// An absolute path of this many bytes (UTF-8) or more goes to the system in
// the extended-length form, which lifts the 260-character limit.
inline constexpr std::size_t kLongPathBytes = 248;

// UTF-8 to UTF-16. A byte sequence that is not valid UTF-8 becomes U+FFFD.
std::wstring ToUtf16(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::wstring_view utf16);

// The path as the system takes it: UTF-16 and, for an absolute path of
// kLongPathBytes or more, the full path in the extended-length form
// (\\?\C:\... or \\?\UNC\server\share\...). Nothing when the path holds a NUL.
std::optional<std::wstring> ToSystemPath(std::string_view path);

// The system's message for an error code, in UTF-8, without its trailing
// line break and full stop: "The system cannot find the file specified".
std::string SystemErrorText(unsigned long code);

}  // namespace imgcollect::platform::windows

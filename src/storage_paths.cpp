// The path rule of the tool: Windows separators and volume names on every
// platform, joined and cleaned as text without asking the file system.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "storage.h"

namespace imgcollect {
namespace {

constexpr char kSeparator = '\\';
constexpr char kDriveColon = ':';
constexpr std::string_view kCurrentFolder = ".";
constexpr std::string_view kParentFolder = "..";
constexpr std::string_view kDeviceMarker = "??";

// Prefixes of volume names; a backslash in them matches either separator.
constexpr std::string_view kUNCDevicePrefix = R"(\\.\UNC)";
constexpr std::array<std::string_view, 3> kDevicePrefixes = {R"(\\.)", R"(\\?)", R"(\??)"};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

char ToUpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whether `path` begins with `prefix`, ignoring the case of letters and
// taking a slash for a backslash, and ends there or goes on with a separator.
bool HasVolumePrefix(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const bool matches = IsSeparator(prefix[i]) ? IsSeparator(path[i])
                                                : ToUpperASCII(path[i]) == ToUpperASCII(prefix[i]);
    if (!matches) return false;
  }
  return path.size() == prefix.size() || IsSeparator(path[prefix.size()]);
}

// The position of the `count`-th separator at or after `from`, or the length
// of `path` when it has fewer.
std::size_t NthSeparatorFrom(std::string_view path, std::size_t from, int count) {
  for (std::size_t i = from; i < path.size(); ++i) {
    if (IsSeparator(path[i]) && --count == 0) return i;
  }
  return path.size();
}

// Length of the volume name at the front of `path`: a drive ("C:"), a network
// share ("\\host\share"), or a device path ("\\.\C:", "\\?\C:", "\??\C:",
// "\\.\UNC\host\share").
std::size_t VolumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == kDriveColon) return 2;
  if (path.empty() || !IsSeparator(path[0])) return 0;
  if (HasVolumePrefix(path, kUNCDevicePrefix)) {
    return NthSeparatorFrom(path, kUNCDevicePrefix.size() + 1, 2);  // host and share
  }
  for (const std::string_view prefix : kDevicePrefixes) {
    if (!HasVolumePrefix(path, prefix)) continue;
    if (path.size() == prefix.size()) return path.size();
    return NthSeparatorFrom(path, prefix.size() + 1, 1);  // one element
  }
  if (path.size() >= 2 && IsSeparator(path[1])) return NthSeparatorFrom(path, 2, 2);
  return 0;
}

bool IsDrive(std::string_view volume) { return volume.size() == 2 && volume[1] == kDriveColon; }

void UseBackslashes(std::string& path) {
  for (char& c : path) {
    if (c == '/') c = kSeparator;
  }
}

// Whether a path element, with its leading separators gone, begins with "??"
// as a whole element: joined after a lone root it would name a device.
bool BeginsWithDeviceMarker(std::string_view part) {
  return part.starts_with(kDeviceMarker) &&
         (part.size() == kDeviceMarker.size() || IsSeparator(part[kDeviceMarker.size()]));
}

// Steps through the elements of a path: the runs between separators.
class ElementReader {
 public:
  explicit ElementReader(std::string_view path) : rest_(path) {}

  bool Next(std::string_view& element) {
    while (!rest_.empty() && IsSeparator(rest_.front())) rest_.remove_prefix(1);
    if (rest_.empty()) return false;
    std::size_t end = 0;
    while (end < rest_.size() && !IsSeparator(rest_[end])) ++end;
    element = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return true;
  }

 private:
  std::string_view rest_;
};

// The elements of a path behind its volume name, with "." gone and ".."
// applied. `out` begins with the root's backslash when the path is rooted.
std::string CleanElements(std::string_view path_proper) {
  const bool rooted = IsSeparator(path_proper.front());
  std::string out = rooted ? std::string(1, kSeparator) : std::string();
  const std::size_t root_length = out.size();
  // ".." never climbs above the root, nor above the ".." of a relative path
  // that had nothing left to remove.
  std::size_t floor = root_length;
  ElementReader elements(path_proper);
  for (std::string_view element; elements.Next(element);) {
    if (element == kCurrentFolder) continue;
    if (element == kParentFolder) {
      if (out.size() > floor) {
        const std::size_t last_separator = out.rfind(kSeparator);
        const std::size_t cut = last_separator == std::string::npos ? 0 : last_separator;
        out.resize(cut > floor ? cut : floor);
      } else if (!rooted) {
        if (!out.empty()) out += kSeparator;
        out += kParentFolder;
        floor = out.size();
      }
      continue;
    }
    if (out.size() != root_length) out += kSeparator;
    out += element;
  }
  if (out.empty()) out = kCurrentFolder;
  return out;
}

// Keeps a cleaned path without a volume name from reading as one: a first
// element with a colon ("a/../c:" would give the drive "c:") gets ".\" in
// front; a rooted path that begins like a device ("\??") or a drive ("\:")
// gets "\." in front.
void KeepRelativeMeaning(std::string& cleaned) {
  const std::string_view text = cleaned;
  const std::string_view first_element = text.substr(0, text.find(kSeparator));
  if (first_element.find(kDriveColon) != std::string_view::npos) {
    cleaned.insert(0, ".\\");
    return;
  }
  const bool rooted = text.front() == kSeparator;
  const std::string_view behind_root = text.substr(1);
  if (rooted && (behind_root.starts_with(kDeviceMarker) || behind_root.starts_with(kDriveColon))) {
    cleaned.insert(0, "\\.");
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  const std::string_view volume = path.substr(0, VolumeNameLength(path));
  const std::string_view path_proper = path.substr(volume.size());
  if (path_proper.empty()) {
    // A share or a device path stays as it is; a drive or nothing at all
    // means the current folder there.
    std::string result(path);
    if (volume.empty() || IsDrive(volume)) result += kCurrentFolder;
    UseBackslashes(result);
    return result;
  }
  std::string cleaned = CleanElements(path_proper);
  if (volume.empty() && !path_proper.starts_with(cleaned)) KeepRelativeMeaning(cleaned);
  std::string result(volume);
  result += cleaned;
  UseBackslashes(result);
  return result;
}

std::string JoinPath(std::span<const std::string_view> parts) {
  std::string text;
  char last_written = '\0';
  for (std::string_view part : parts) {
    if (text.empty()) {
      // The first non-empty part goes in unchanged.
    } else if (IsSeparator(last_written)) {
      // Two separators in a row would start a network path.
      while (!part.empty() && IsSeparator(part.front())) part.remove_prefix(1);
      if (text.size() == 1 && BeginsWithDeviceMarker(part)) text += ".\\";
    } else if (last_written == kDriveColon) {
      // "C:" and "x" give "C:x", relative to the current folder of drive C.
    } else {
      text += kSeparator;
      last_written = kSeparator;
    }
    text += part;
    if (!part.empty()) last_written = part.back();
  }
  if (text.empty()) return text;
  return CleanPath(text);
}

std::string JoinPath(std::string_view first, std::string_view second) {
  const std::array<std::string_view, 2> parts = {first, second};
  return JoinPath(parts);
}

std::string LastPathElement(std::string_view text) {
  if (text.empty()) return std::string(kCurrentFolder);
  while (!text.empty() && IsSeparator(text.back())) text.remove_suffix(1);
  text.remove_prefix(VolumeNameLength(text));
  const std::size_t last_separator = text.find_last_of("\\/");
  if (last_separator != std::string_view::npos) text.remove_prefix(last_separator + 1);
  if (text.empty()) return std::string(1, kSeparator);
  return std::string(text);
}

}  // namespace imgcollect

// The naming and path rules on arbitrary text, with the properties the rest
// of the tool relies on checked for every input:
//
// - an image file name holds only A-Z a-z 0-9 . - _ and begins with the image
//   counter and "-";
// - the image file lies directly inside the query folder;
// - CleanPath is idempotent, writes backslashes only and never gives "";
// - JoinPath gives a cleaned path;
// - SanitizeFilename is idempotent and never lengthens the text it keeps.
//
// Input: "<counter>\x1F<download folder>\x1F<search query>\x1F<link>", each
// field optional; the counter is the decimal digits of its field (saturating,
// never negative, as the run's counter is).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "storage.h"

namespace {

using namespace imgcollect;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string_view NextField(std::string_view& input) {
  const std::size_t end = input.find('\x1F');
  const std::string_view field = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return field;
}

std::int64_t Counter(std::string_view field) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') continue;
    const int digit = c - '0';
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

bool IsPermitted(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// What stands in front of the file name for a cleaned query folder: nothing
// for the current folder, the drive alone for a drive's current folder, the
// folder itself when it ends in a separator (a root), else the folder and one
// backslash.
std::string FolderPart(const std::string& folder) {
  if (folder.empty() || folder == ".") return "";
  if (folder.size() == 3 && folder[1] == ':' && folder[2] == '.') return folder.substr(0, 2);
  if (folder.back() == '\\') return folder;
  return folder + "\\";
}

std::string QueryFolderName(std::string_view query) {
  std::string name(query);
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
}

void CheckCleaning(std::string_view path) {
  const std::string once = CleanPath(path);
  Check(!once.empty());
  Check(once.find('/') == std::string::npos);
  Check(CleanPath(once) == once);
}

void CheckSanitizing(std::string_view text) {
  const std::string name = SanitizeFilename(text);
  Check(name.size() <= text.substr(0, text.find('?')).size());
  for (const char c : name) Check(IsPermitted(c));
  Check(SanitizeFilename(name) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::int64_t counter = Counter(NextField(input));
  const std::string_view download_folder = NextField(input);
  const std::string_view query = NextField(input);
  const std::string_view link = input;

  CheckCleaning(download_folder);
  CheckCleaning(link);
  CheckSanitizing(link);
  Check(!LastPathElement(link).empty());

  // The query folder as the run makes it, then the image file inside it.
  const std::string folder = JoinPath(download_folder, QueryFolderName(query));
  if (!folder.empty()) Check(CleanPath(folder) == folder);

  const std::string path = ImageFilePath(link, folder, counter);
  const std::string folder_part = FolderPart(folder);
  Check(path.starts_with(folder_part));
  const std::string_view name = std::string_view(path).substr(folder_part.size());
  Check(name.starts_with(std::to_string(counter) + "-"));
  for (const char c : name) Check(IsPermitted(c));
  Check(name == SanitizeFilename(std::to_string(counter) + "-" + LastPathElement(link)));
  return 0;
}

// The names of image files: the last element of the link, made safe, with the
// image counter in front.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "storage.h"

namespace imgcollect {
namespace {

constexpr char kReplacement = '_';
constexpr char kQueryMark = '?';
constexpr char kCounterSeparator = '-';

// The 65 characters an image file name may hold: A-Z, a-z, 0-9, ".", "-", "_".
bool IsPermitted(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// A bare drive such as "C:" means its current folder, where a name joins
// directly ("C:name"). Any other folder ending in a colon is a folder whose
// name ends in one: the file name must not run into it.
bool EndsInColonOfFolderName(std::string_view folder) {
  return folder.ends_with(':') && folder.size() != 2;
}

}  // namespace

std::string SanitizeFilename(std::string_view text) {
  text = text.substr(0, text.find(kQueryMark));
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = DecodeUTF8(text).length;
    const bool keep = length == 1 && IsPermitted(text.front());
    out += keep ? text.front() : kReplacement;
    // A byte that begins no well-formed character is replaced on its own.
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return out;
}

std::string ImageFilePath(std::string_view link, std::string_view query_folder,
                          std::int64_t counter) {
  std::string raw_name = std::to_string(counter);
  raw_name += kCounterSeparator;
  raw_name += LastPathElement(link);
  const std::string name = SanitizeFilename(raw_name);
  if (EndsInColonOfFolderName(query_folder)) {
    const std::string folder = std::string(query_folder) + '\\';
    return JoinPath(folder, name);
  }
  return JoinPath(query_folder, name);
}

}  // namespace imgcollect

// The download folder and the query folder inside it.
#include "storage.h"

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace imgcollect {
namespace {

constexpr char kSpace = ' ';
constexpr char kSpaceReplacement = '_';

// The search terms with every space (U+0020 only) turned into an underscore.
std::string QueryFolderName(std::string_view search_query) {
  std::string name(search_query);
  for (char& c : name) {
    if (c == kSpace) c = kSpaceReplacement;
  }
  return name;
}

// Creates one folder, and only when the system says that nothing is there.
// A failure of either step leaves things as they are and is not reported.
void CreateFolderIfMissing(std::string_view path) {
  if (platform::StatPath(path) != platform::PathState::kDoesNotExist) return;
  static_cast<void>(platform::MakeDirectory(path));
}

}  // namespace

std::string PrepareFolders(const Config& config) {
  CreateFolderIfMissing(config.DownloadFolder);
  std::string query_folder = JoinPath(config.DownloadFolder, QueryFolderName(config.SearchQuery));
  CreateFolderIfMissing(query_folder);
  return query_folder;
}

}  // namespace imgcollect

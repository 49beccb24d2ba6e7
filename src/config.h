// The configuration record and its loader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace imgcollect {

// Everything a run needs, read from config.yaml. Absent keys leave their
// field empty or 0; nothing is validated here.
struct Config {
  std::string GoogleAPIKey;     // google_api_key
  std::string CX;               // cx
  std::string SearchQuery;      // search_query
  std::string ImageType;        // image_type (held only)
  std::string SafeSearch;       // safe_search (held only)
  std::int64_t MaxImages = 0;   // max_images
  std::int64_t ResultsPerPage = 0;  // results_per_page
  std::int64_t MaxPages = 0;    // max_pages
  std::string DownloadFolder;   // download_folder
  std::string ImageSize;        // image_size (held only)
  std::string FileType;         // file_type (held only)
  std::string SearchLanguage;   // search_language (held only)
  std::string SearchRegion;     // search_region (held only)
  std::string GoogleDomain;     // google_domain (held only)

  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kConfigFileName = "config.yaml";

// Reads the first YAML document of `file_name` into a Config, or gives the
// description of why it could not.
Result<Config> LoadConfig(std::string_view file_name);

}  // namespace imgcollect

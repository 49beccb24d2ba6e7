// LoadConfig: open the file, parse its first YAML document whole, decode it.
#include "config.h"

#include "config_document.h"
#include "platform/platform.h"

namespace imgcollect {

Result<Config> LoadConfig(std::string_view file_name) {
  Result<platform::File> file = platform::OpenForRead(file_name);
  if (!file) return file.error();
  Result<Config> config =
      config_internal::ReadConfigDocument(file.value(), [file_name] { return platform::OpenForRead(file_name); });
  file->Close();
  return config;
}

}  // namespace imgcollect

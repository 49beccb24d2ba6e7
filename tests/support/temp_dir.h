// Temporary folders and the files in them, on every platform the tests run on.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace imgcollect::test {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `name` inside the folder and gives its path.
  std::filesystem::path Write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);

// The names in `folder` (not recursive), UTF-8, sorted.
std::vector<std::string> FileNames(const std::filesystem::path& folder);

// UTF-8 text as a path, and a path as UTF-8 text.
std::filesystem::path FromUtf8(std::string_view text);
std::string Utf8(const std::filesystem::path& path);

// `path` in the tool's own form: UTF-8 with backslash separators.
std::string WindowsForm(const std::filesystem::path& path);

}  // namespace imgcollect::test

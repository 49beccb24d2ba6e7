/*
 * Makes a randomly named folder for a test and deletes it afterwards, with helpers to write, read
 * and list files in it. Names cross between std::string and path through FromUtf8 and Utf8, so
 * strings hold UTF-8 whatever the platform's native encoding.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace imgcollect::test {
namespace {

// Names tried before giving up on making a fresh folder.
constexpr int kNameAttempts = 100;

std::string RandomSuffix() {
  // Seeded once per process, from the random device mixed with the clock, so that later calls
  // continue the same sequence.
  static std::mt19937_64 engine(std::random_device{}() ^
                                static_cast<std::uint64_t>(
                                    std::chrono::steady_clock::now().time_since_epoch().count()));
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // The bounds are inclusive and sizeof counts the terminating null: 37 - 2 gives 35, the index of
  // 'z'.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kDigits - 2);
  std::string suffix(12, '0');
  for (char& c : suffix) c = kDigits[pick(engine)];
  return suffix;
}

}  // namespace

std::filesystem::path FromUtf8(std::string_view text) {
  // A path built from char8_t text is read as UTF-8, whereas plain char would mean the native
  // narrow encoding on Windows.
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::filesystem::path candidate = base / ("imgcollect-test-" + RandomSuffix());
    std::error_code error;
    // Only a folder this call made counts: an existing one gives false.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("no fresh temporary folder under " + Utf8(base));
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken permissions away from the folder; without them its entries could not be
  // listed or removed. Errors are ignored because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& bytes) const {
  std::filesystem::path file = path_ / FromUtf8(name);
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when its path is returned.
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> FileNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(Utf8(entry.path().filename()));
  }
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string WindowsForm(const std::filesystem::path& path) {
  std::string text = Utf8(path);
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

}  // namespace imgcollect::test

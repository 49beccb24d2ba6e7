// Test fixtures shared by the suites: temporary folders and running a program.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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

// The names in `folder` (not recursive), sorted.
std::vector<std::string> FileNames(const std::filesystem::path& folder);

// `path` in the tool's own form: backslash separators.
std::string WindowsForm(const std::filesystem::path& path);

struct ProcessResult {
  int exit_status = -1;     // -1 when killed by a signal or the time limit
  bool timed_out = false;
  std::string out;          // standard output
  std::string err;          // standard error
};

struct ProcessOptions {
  std::filesystem::path working_dir;           // empty: inherited
  std::vector<std::string> args;               // after argv[0]
  // Environment changes: a value sets the variable, nullopt removes it.
  // The proxy variables are always removed unless set here.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds time_limit{60000};
  std::string stdin_bytes;                     // fed to standard input, then closed
};

// Runs `program` and waits for it (killing it at the time limit).
ProcessResult RunProcess(const std::string& program, const ProcessOptions& options = {});

}  // namespace imgcollect::test

// Running a program from a test (POSIX only). The temporary folders of
// support/temp_dir.h come with it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace imgcollect::test {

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

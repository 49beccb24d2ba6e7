// Running a program from a test (POSIX only). The temporary folders of
// support/temp_dir.h come with it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace imgcollect::test {

struct ProcessResult {
  int exit_status = -1;     // -1 when killed by a signal or the time limit
  int signal = 0;           // the signal that ended it, 0 when it exited
  bool timed_out = false;
  std::chrono::steady_clock::time_point ended;  // when it was seen to end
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
  // Standard descriptors (0, 1, 2) that the program starts with closed;
  // what it would write there is not captured.
  std::vector<int> closed_descriptors;
  // Called with the process id once the program is started, on the calling
  // thread, before RunProcess waits for it.
  std::function<void(int pid)> started;
};

// The lines of `output`, without their line feeds (a last line without one
// counts too).
std::vector<std::string> Lines(std::string_view output);

// Runs `program` and waits for it (killing it at the time limit).
ProcessResult RunProcess(const std::string& program, const ProcessOptions& options = {});

}  // namespace imgcollect::test

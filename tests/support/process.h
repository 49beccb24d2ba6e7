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
  bool core_dumped = false;  // the signal's default action wrote a core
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

// Keeps the calling process, and the programs it starts, from writing a
// core file: the soft limit goes down to 1 byte (0 when the hard limit is
// 0). A file is written only from a page up, and a core handed to a program
// named in /proc/sys/kernel/core_pattern ("|...") is dropped at exactly 1,
// where a limit of 0 would not stop it.
void LimitCoreDumps();

// Runs `program` and waits for it (killing it at the time limit). The
// program writes no core file (LimitCoreDumps).
ProcessResult RunProcess(const std::string& program, const ProcessOptions& options = {});

}  // namespace imgcollect::test

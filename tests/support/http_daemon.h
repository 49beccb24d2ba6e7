// A server program (such as nghttpd) run in the background for the
// length of a test: started with its arguments, its output collected in a
// file, and ended (SIGTERM, then SIGKILL) by the destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace imgcollect::test {

class Daemon {
 public:
  // Starts `program`; its standard output and error go to one log file.
  Daemon(const std::string& program, const std::vector<std::string>& args);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits until something accepts TCP connections on 127.0.0.1:`port`;
  // false when the time runs out or the program has ended.
  bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What the program wrote so far.
  std::string Log() const;
  // Ends the program and waits for it.
  void Stop();

 private:
  TempDir dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace imgcollect::test

/*
 * Starts a program with pipes on its three standard descriptors, collects its output until both
 * pipes end or the time limit passes, then reaps it and decodes how it ended. The environment and
 * argument arrays are prepared before the fork, so the child has little left to do but rearrange
 * descriptors and exec.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace imgcollect::test {
namespace {

// The proxy entries start as removals, and options.env may override them. Inherited variables
// named in `changes` are skipped and those with a value are appended, so a variable set here does
// not appear twice.
std::vector<std::string> BuildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::optional<std::string>> changes = {
      {"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
      {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},
  };
  for (const auto& [name, value] : options.env) changes[name] = value;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

}  // namespace

void LimitCoreDumps() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_CORE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max == 0 ? 0 : 1;
  ::setrlimit(RLIMIT_CORE, &limit);
}

ProcessResult RunProcess(const std::string& program, const ProcessOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env = BuildEnvironment(options);
  std::vector<std::string> args = {program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv, envp;
  // These pointers refer to the strings' own storage, so args and env must not change from here
  // until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    // Comes after dup2, which would otherwise open these descriptors again.
    for (const int fd : options.closed_descriptors) ::close(fd);
    // _exit skips the exit handlers and stream buffers inherited from the parent, which would
    // otherwise run or be written twice. Status 126 means the folder could not be entered, 127
    // that the exec failed.
    if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(126);
    LimitCoreDumps();
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!options.stdin_bytes.empty()) {
    (void)!::write(in_pipe[1], options.stdin_bytes.data(), options.stdin_bytes.size());
  }
  ::close(in_pipe[1]);
  if (options.started) options.started(pid);

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[65536];
  // A pipe ends when its last writer closes it. The parent has closed its own write ends, so the
  // loop runs until the program, and any child that inherited its output, has closed them.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also gets through here; read then returns 0 and the pipe is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, so the other pipe can be awaited alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.ended = std::chrono::steady_clock::now();
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

std::vector<std::string> Lines(std::string_view output) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < output.size();) {
    const std::size_t end = output.find('\n', at);
    // Without a final line feed `end` is npos, and substr cuts the oversized length to what is
    // left. "a\n\nb" gives "a", "" and "b".
    lines.emplace_back(output.substr(at, end - at));
    at = end == std::string_view::npos ? output.size() : end + 1;
  }
  return lines;
}

}  // namespace imgcollect::test

#pragma once
// A program started as a child for a test, with its own environment, its standard output and standard
// error going to files, standard input from /dev/null. The destructor kills it (SIGKILL) if it still runs
// and reaps it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvantel::testing {

class ChildProcess {
 public:
  // `environment` holds "NAME=value" entries and is the child's whole environment. The output files are
  // created in `outputDirectory` under `label`. A `standardOutput` descriptor (a pipe's write end, say; the
  // caller keeps and closes its own) takes the place of the standard output file, which then stays empty.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, const std::filesystem::path& outputDirectory,
               const std::string& label, int standardOutput = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const noexcept { return pid_; }
  void Signal(int signal) const;
  // The exit code, or 128 + the signal that ended it; nothing when it still runs after `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool HasExited();

  std::string StandardOutput() const;
  std::string StandardError() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::filesystem::path stdoutPath_;
  std::filesystem::path stderrPath_;
};

// Polls `condition` every 10 ms until it holds or `timeout` passes; answers whether it held. The time-out
// only guards against a hang.
bool PollUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace morvantel::testing

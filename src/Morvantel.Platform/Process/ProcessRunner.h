#pragma once
// Runs a program to its end and hands back what it wrote: git, the repository search, the judge. Built on
// ChildProcess, so every child is in a group of its own, sees only fds 0-2 and is always reaped.
//
// Standard output and error are drained while the child runs and standard input is written at the same
// time, so a child that writes far more than a pipe holds before reading its input never blocks. A time-out
// or a cancellation kills the child's whole tree and waits until it is reaped before the call returns.
// A descendant that keeps the pipes open after the child has been reaped (a background job) is left
// running, but the run stops reading shortly after the reap and closes its ends.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Text/SharedText.h"

namespace morvantel::platform::process {

class ProcessTreeKiller;

struct ProcessRunRequest {
  // A path, or a name looked up on the daemon's PATH (ResolveCommand); never a shell command line.
  std::string Command;
  std::vector<std::string> Arguments;
  // Empty: the daemon's current folder.
  std::filesystem::path WorkingDirectory;
  // Applied to the daemon's environment: the removed names first, then each set entry.
  std::vector<std::string> RemovedEnvironment;
  std::vector<std::pair<std::string, std::string>> SetEnvironment;
  // Written to the child's standard input piece by piece, which is then closed; nothing: /dev/null. Its
  // pieces are only read, so one large buffer may feed many children at once.
  std::optional<text::SharedText> StandardInput;
  // Zero: no time-out.
  std::chrono::milliseconds Timeout{0};
  // Bytes kept of each of standard output and error; the rest is read and dropped.
  std::size_t MaxCapturedBytes = 16 * 1024 * 1024;
  // Of standard error only, when set.
  std::optional<std::size_t> MaxCapturedErrorBytes;
  // True: standard output passing MaxCapturedBytes ends the run at once: nothing more is read, the child's
  // tree is killed, and the result says OutputLimitReached. False: the rest is read and dropped.
  bool EndAtOutputLimit = false;
  // True: what is kept of standard output and error is valid UTF-8, each ill-formed sequence replaced by
  // U+FFFD as it arrives (RepairUtf8's rule), so the text needs no second pass or copy.
  bool RepairUtf8 = false;
};

struct ProcessRunResult {
  // The exit status, or 128 + the signal that ended the child (a killed child included).
  int ExitCode = -1;
  std::string StandardOutput;
  std::string StandardError;
  bool StandardOutputTruncated = false;
  bool StandardErrorTruncated = false;
  // The time-out ended the run; the tree was killed.
  bool TimedOut = false;
  // Standard output passed its limit under EndAtOutputLimit; the tree was killed.
  bool OutputLimitReached = false;
};

class IProcessRunner {
 public:
  virtual ~IProcessRunner() = default;

  // Runs the request to the child's end. Throws SpawnError when it cannot start (no such program, a
  // working folder that does not exist), OperationCanceledError when `cancel` fired or the awaiting
  // coroutine was cancelled: in both the child's tree has been killed and reaped first.
  virtual asio::awaitable<ProcessRunResult> RunAsync(ProcessRunRequest request,
                                                     CancellationToken cancel = {}) = 0;

  // Starts a child that outlives its caller: its standard input, output and error are /dev/null, its
  // time-out and captured sizes are ignored, and it is reaped whenever it ends. Returns its pid, for a log
  // line only (it may be reused once the child ends). Throws SpawnError.
  virtual pid_t StartDetached(const ProcessRunRequest& request) = 0;
};

class ProcessRunner final : public IProcessRunner {
 public:
  // `loop` runs the waits and the pipes; `killer` the tree kills. Both outlive the runner's children.
  // Ignores SIGPIPE process-wide (IgnoreSigpipe): a child that closes its input early must not end us.
  // Call RunAsync and StartDetached on the loop's thread.
  ProcessRunner(asio::any_io_executor loop, ProcessTreeKiller& killer);

  asio::awaitable<ProcessRunResult> RunAsync(ProcessRunRequest request,
                                             CancellationToken cancel = {}) override;
  pid_t StartDetached(const ProcessRunRequest& request) override;

 private:
  asio::any_io_executor loop_;
  ProcessTreeKiller& killer_;
};

}  // namespace morvantel::platform::process

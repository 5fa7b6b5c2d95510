#pragma once
// Runs process-tree kills (KillProcessTrees) on the worker pool: a walk over /proc takes milliseconds to
// seconds on a busy machine, and the loop must not wait for it.
//
// Shared by every child of the daemon; lives as long as the children it may still kill, and the worker pool
// outlives it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/ProcessTree.h"

namespace morvantel::platform::process {

class ProcessTreeKiller {
 public:
  explicit ProcessTreeKiller(WorkerPool& workers) : workers_(workers) {}
  ProcessTreeKiller(const ProcessTreeKiller&) = delete;
  ProcessTreeKiller& operator=(const ProcessTreeKiller&) = delete;

  // A tree kill of one root searches for this long at most (counted from the call), as the shutdown's sweep
  // of adopted children does; what it found by then is killed all the same.
  static constexpr std::chrono::milliseconds SearchLimit{2000};

  // KillProcessTree(rootPidfd, root, alsoHolding, family) on a worker, within SearchLimit; resumes on the
  // caller's executor once every process found has been sent SIGKILL. `root` must stay unreaped until then.
  // Never throws.
  asio::awaitable<void> KillAsync(fs::UniqueFd rootPidfd, pid_t root,
                                  std::optional<DeviceIdentity> alsoHolding, std::string family = {});
  // KillProcessTrees(walk) on a worker, the same way; what `walk` refers to outlives the call. Never throws.
  asio::awaitable<void> KillAsync(const KillWalk& walk);

  // How many walks over /proc it has made, so that a caller's promise to walk only when something is left
  // to kill can be checked. Any thread.
  std::uint64_t Walks() const noexcept { return walks_.load(std::memory_order_relaxed); }

 private:
  WorkerPool& workers_;
  // Counted on the workers.
  std::atomic<std::uint64_t> walks_{0};
};

}  // namespace morvantel::platform::process

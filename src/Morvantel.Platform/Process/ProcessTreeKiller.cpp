#include "Morvantel.Platform/Process/ProcessTreeKiller.h"

#include <csignal>

#include "Morvantel.Platform/Process/Pidfd.h"

namespace morvantel::platform::process {

asio::awaitable<void> ProcessTreeKiller::KillAsync(fs::UniqueFd rootPidfd, pid_t root,
                                                   std::optional<DeviceIdentity> alsoHolding,
                                                   std::string family) {
  KillWalk walk;
  walk.RootPidfd = rootPidfd.get();
  walk.Root = root;
  walk.AlsoHolding = alsoHolding;
  walk.Family = family;
  walk.Deadline = std::chrono::steady_clock::now() + SearchLimit;
  co_await KillAsync(walk);
}

asio::awaitable<void> ProcessTreeKiller::KillAsync(const KillWalk& walk) {
  try {
    // The frame stays suspended until the work has run, so the work may use what the caller holds.
    auto run = [this, &walk] {
      walks_.fetch_add(1, std::memory_order_relaxed);
      KillProcessTrees(walk);
    };
    co_await workers_.RunAsync(std::move(run));
  } catch (...) {
    // No worker took it (out of memory): the root at least dies.
    if (walk.RootPidfd >= 0) PidfdSendSignal(walk.RootPidfd, SIGKILL);
  }
}

}  // namespace morvantel::platform::process

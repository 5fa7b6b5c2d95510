#include "Morvantel.Platform/Process/ProcessTreeKiller.h"

#include <csignal>

#include "Morvantel.Platform/Process/Pidfd.h"
#include "Morvantel.Platform/Process/ProcessTree.h"

namespace morvantel::platform::process {

asio::awaitable<void> ProcessTreeKiller::KillAsync(fs::UniqueFd rootPidfd, pid_t root,
                                                   std::string alsoHolding, std::string family) {
  try {
    // The frame stays suspended until the work has run, so the work may use its locals.
    auto walk = [this, &rootPidfd, root, &alsoHolding, &family] {
      walks_.fetch_add(1, std::memory_order_relaxed);
      KillProcessTree(rootPidfd.get(), root, alsoHolding, family);
    };
    co_await workers_.RunAsync(std::move(walk));
  } catch (...) {
    // No worker took it (out of memory): the root at least dies.
    if (rootPidfd) PidfdSendSignal(rootPidfd.get(), SIGKILL);
  }
}

}  // namespace morvantel::platform::process

#pragma once
// Reaps the children this process adopts as a child subreaper (BecomeChildSubreaper): whatever an agent
// started and left behind when its parent ended. A SIGCHLD handler only wakes the loop, where
// ReapAdoptedChildren reaps the adopted children that have exited and leaves every child a ChildProcess
// holds to it (no waitpid(-1) anywhere).
//
// One per process, created on the loop after start-up and destroyed before the loop ends; lives on that
// loop. Every child of the process must be started through ChildProcess, or its exit may be reaped here.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace morvantel::platform::process {

namespace asio = boost::asio;

class ProcessTreeKiller;

class OrphanReaper {
 public:
  // Installs the SIGCHLD handler (restarting interrupted calls, not woken by stopped children) and reaps
  // what has already exited. Throws IoError when the handler cannot be installed.
  explicit OrphanReaper(asio::any_io_executor loop);
  // Restores SIGCHLD's default; what is still adopted is inherited by this process's own parent at its exit.
  ~OrphanReaper();
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

  // At shutdown: kills every adopted child with what it started and reaps them, within `limit`
  // (KillAdoptedChildrenAsync).
  asio::awaitable<void> EndAdoptedAsync(ProcessTreeKiller& killer,
                                        std::chrono::milliseconds limit = std::chrono::seconds(2));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace morvantel::platform::process

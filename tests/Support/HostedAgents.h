#pragma once
// Agent records around real programs under real pseudo terminals (the pty_helper stand-in), and a collector
// of their terminal output, for the tests of what the daemon does with a running agent.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Daemon/Agents/AgentInstance.h"
#include "Morvantel.Cli.Daemon/Pty/PtyProcessFactory.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Support/TestPaths.h"

namespace morvantel::testing {

// Everything a program wrote to its terminal so far. Read on the loop's thread.
struct CollectedOutput {
  std::string Bytes;
  bool Ended = false;
};

class HostedAgents {
 public:
  explicit HostedAgents(boost::asio::io_context& io)
      : io_(io), factory_(daemon::CreatePtyProcessFactory(io.get_executor(), workers_, Timings())) {}

  ~HostedAgents() {
    for (auto& agent : agents_) platform::BlockOn(io_, agent->Process->DisposeAsync());
  }

  // pty_helper with `args`, recorded as agent `id` working in `worktree`.
  std::shared_ptr<daemon::AgentInstance> Start(
      const std::string& id, const std::vector<std::string>& args, const std::string& worktree,
      const platform::IClock& clock = platform::SystemClock::Instance()) {
    auto process = factory_->Spawn(kPtyHelper, args, worktree, std::nullopt, 120, 40);
    daemon::WorktreeInfo info;
    info.Path = worktree;
    auto agent = std::make_shared<daemon::AgentInstance>(
        id, std::string("the prompt"), std::string("a-model"), std::nullopt, "/repo", "claude",
        std::move(process), info, platform::StopSource(), clock);
    agents_.push_back(agent);
    return agent;
  }

  // Reads the agent's output into the result until it ends.
  std::shared_ptr<CollectedOutput> Collect(const std::shared_ptr<daemon::AgentInstance>& agent) {
    auto output = std::make_shared<CollectedOutput>();
    boost::asio::co_spawn(
        io_,
        [](std::shared_ptr<daemon::IPtyProcess> process,
           std::shared_ptr<CollectedOutput> into) -> boost::asio::awaitable<void> {
          while (auto chunk = co_await process->ReadOutputAsync({})) into->Bytes += chunk->Chars();
          into->Ended = true;
        }(agent->Process, output),
        boost::asio::detached);
    return output;
  }

 private:
  static daemon::PtyTimings Timings() {
    daemon::PtyTimings timings;
    timings.DefaultTimeout = std::chrono::seconds(2);
    timings.KillObserveWait = std::chrono::seconds(10);
    timings.ReapWait = std::chrono::seconds(10);
    return timings;
  }

  boost::asio::io_context& io_;
  platform::WorkerPool workers_{1};
  std::shared_ptr<daemon::IPtyProcessFactory> factory_;
  std::vector<std::shared_ptr<daemon::AgentInstance>> agents_;
};

}  // namespace morvantel::testing

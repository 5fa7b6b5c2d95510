#include "Morvantel.Platform/Process/OrphanReaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <sys/prctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Process/ChildProcess.h"
#include "Morvantel.Platform/Process/ProcStat.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Morvantel.Platform/Process/ProcessWide.h"
#include "Support/ProcessProbes.h"

namespace morvantel::platform::process {
namespace {

using morvantel::testing::IsGone;
using morvantel::testing::IsRunning;
using namespace std::chrono_literals;

// This test process as the daemon is: a child subreaper that starts every child through ChildProcess. Each
// test runs in a process of its own, so the subreaper lasts for one test.
class OrphanReaperTest : public ::testing::Test {
 protected:
  void SetUp() override { BecomeChildSubreaper(); }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0UL, 0UL, 0UL, 0UL); }

  static ProcessRunRequest Shell(std::string script) {
    ProcessRunRequest request;
    request.Command = "sh";
    request.Arguments = {"-c", std::move(script)};
    return request;
  }

  // Starts `count` orphans that end after `seconds`, through a shell that ends at once; their pids.
  std::vector<pid_t> StartOrphans(int count, const std::string& seconds) {
    std::string script;
    for (int i = 0; i < count; ++i) script += "sleep " + seconds + " </dev/null >/dev/null 2>&1 & echo $!; ";
    const auto result = BlockOn(io_, runner_.RunAsync(Shell(script)));
    std::vector<pid_t> pids;
    for (std::size_t at = 0; at < result.StandardOutput.size();) {
      const auto end = result.StandardOutput.find('\n', at);
      pids.push_back(std::stoi(result.StandardOutput.substr(at, end - at)));
      at = end + 1;
    }
    return pids;
  }

  asio::io_context io_;
  WorkerPool workers_{1};
  ProcessTreeKiller killer_{workers_};
  ProcessRunner runner_{io_.get_executor(), killer_};
  OrphanReaper reaper_{io_.get_executor()};
};

TEST_F(OrphanReaperTest, AdoptedOrphansAreReapedWhileEveryHeldChildKeepsItsOwnExit) {
  // A reaper that took any exited child would take some of these exits: ChildProcess would see its child
  // gone, the runner a code that is not the child's.
  const auto orphans = StartOrphans(4, "0.3");
  ASSERT_EQ(orphans.size(), 4u);
  // Running, or already ended and waiting for us: the loop that reaps has not run yet.
  for (const pid_t pid : orphans) EXPECT_FALSE(IsGone(pid)) << pid;
  const auto codes = BlockOn(io_, [this]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (int round = 0; round < 3; ++round) {
      // Both kinds of owner while orphans end around them: a runner awaiting the end, and a held child whose
      // exit is read only after a pause in which its SIGCHLD has long been handled.
      for (int code = 1; code <= 8; ++code) {
        seen.push_back((co_await runner_.RunAsync(Shell("exit " + std::to_string(code)))).ExitCode);
      }
      SpawnRequest request;
      request.Program = "/bin/sh";
      request.Arguments = {"-c", "exit 42"};
      request.WorkingDirectory = "/";
      auto child = ChildProcess::Spawn(io_.get_executor(), request);
      co_await DelayAsync(150ms);
      // An exit taken by the reaper would never be observed: the guard turns that hang into a -1.
      const TimeoutSource guard(io_.get_executor(), 30s);
      seen.push_back(co_await child.WaitForExitAsync(guard.Token()) ? *child.ExitCode() : -1);
      EXPECT_TRUE(child.TryReap());
    }
    co_return seen;
  }());
  const std::vector<int> once = {1, 2, 3, 4, 5, 6, 7, 8, 42};
  std::vector<int> expected;
  for (int round = 0; round < 3; ++round) expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(codes, expected);
  // Ended meanwhile: reaped, not left zombies of ours.
  BlockOn(io_, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3000 && !std::all_of(orphans.begin(), orphans.end(), IsGone); ++i)
      co_await DelayAsync(10ms);
  }());
  for (const pid_t pid : orphans) EXPECT_TRUE(IsGone(pid)) << pid;
  EXPECT_TRUE(AdoptedChildren().empty());
}

TEST_F(OrphanReaperTest, TheShutdownEndsWhatIsAdoptedAndLeavesHeldChildrenToTheirOwners) {
  const auto orphans = StartOrphans(3, "600");
  ASSERT_EQ(orphans.size(), 3u);
  EXPECT_EQ(AdoptedChildren().size(), 3u);
  SpawnRequest request;
  request.Program = "/bin/sleep";
  request.Arguments = {"600"};
  request.WorkingDirectory = "/";
  auto held = ChildProcess::Spawn(io_.get_executor(), request);

  BlockOn(io_, reaper_.EndAdoptedAsync(killer_, 10s));
  for (const pid_t pid : orphans) EXPECT_TRUE(IsGone(pid)) << pid;
  EXPECT_TRUE(IsRunning(held.Pid()));
  held.Signal(SIGKILL);
  EXPECT_TRUE(BlockOn(io_, held.WaitForExitAsync()));
  EXPECT_EQ(held.ExitCode(), 137);
}

}  // namespace
}  // namespace morvantel::platform::process

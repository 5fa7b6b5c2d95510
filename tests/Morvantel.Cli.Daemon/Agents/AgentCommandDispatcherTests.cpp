/*
 * Checks AgentCommandDispatcher, which runs commands on one io_context in a lane per agent. Each
 * agent's commands run in posting order while other agents go on, and a throwing command is logged
 * and its lane continues. A stop discards the agent's queued input, cancels input in flight and is
 * not refused by the limits. Per agent, input is bounded by count and by bytes. Close refuses
 * later posts, and DrainAsync waits up to a limit, then cancels what still runs. DispatchFixture
 * builds commands that append their name to `done`, optionally after waiting on an AsyncSignal, so
 * each test decides when a command finishes.
 */
#include "Morvantel.Cli.Daemon/Agents/AgentCommandDispatcher.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Support/CapturingLogSink.h"

namespace morvantel::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = AgentCommandDispatcher::Kind;

struct DispatchFixture {
  asio::io_context io;
  testing::CapturedLogs logs;
  // The dispatcher works on io's executor, so nothing runs until the test drives io.
  AgentCommandDispatcher dispatcher{io.get_executor(), logs.CreateLogger("dispatch")};
  std::vector<std::string> done;

  // Runs what is ready (a lane just posted to starts its first command) ...
  void RunReady() {
    // poll leaves the context stopped once it runs out of work, and a stopped context does nothing
    // until restart.
    if (io.stopped()) io.restart();
    io.poll();
  }
  // ... or the loop until `done` holds `count` names (a "did not hang" bound ends it otherwise).
  void RunUntilDone(std::size_t count) {
    // Allows at most 1000 slices of 5ms, about five seconds, then does a final poll. A hang
    // therefore shows up as a failed comparison on `done` instead of a stuck test.
    for (int i = 0; i < 1000 && done.size() < count; ++i) {
      if (io.stopped()) io.restart();
      io.run_for(5ms);
    }
    RunReady();
  }

  // A command that records `name` after waiting for `gate` (or at once without one).
  AgentCommandDispatcher::Command Step(std::string name, platform::AsyncSignal* gate = nullptr) {
    // The lambda captures the fixture pointer, so commands must not outlive it; the gate is
    // borrowed, not owned.
    return [this, name, gate]() -> asio::awaitable<void> { return Run(name, gate); };
  }
  asio::awaitable<void> Run(std::string name, platform::AsyncSignal* gate) {
    try {
      // A null gate records the name at once.
      if (gate != nullptr) co_await gate->WaitAsync();
    } catch (const platform::OperationCanceledError&) {
      // Records the cancellation, then rethrows so the dispatcher sees the command cancelled
      // rather than completed. The "cancelled" entries in the expected lists come from here.
      done.push_back(name + " cancelled");
      throw;
    }
    done.push_back(name);
  }
};

TEST(AgentCommandDispatcherTest, KeepsEachAgentsOrderWhileOtherAgentsGoOn) {
  DispatchFixture f;
  platform::AsyncSignal launchDone(f.io.get_executor());
  ASSERT_TRUE(f.dispatcher.Post("a", "LaunchAgent", f.Step("a:launch", &launchDone)));
  ASSERT_TRUE(f.dispatcher.Post("a", "SendInput", f.Step("a:input")));
  ASSERT_TRUE(f.dispatcher.Post("b", "StopAgent", f.Step("b:stop")));
  ASSERT_TRUE(f.dispatcher.Post("a", "StopAgent", f.Step("a:stop")));
  // With a's launch held, only b's lane gets anywhere; a's input and stop wait behind the launch.
  f.io.run_for(50ms);
  EXPECT_EQ(f.done, std::vector<std::string>{"b:stop"});
  launchDone.NotifyAll();
  f.io.run_for(50ms);
  EXPECT_EQ(f.done, (std::vector<std::string>{"b:stop", "a:launch", "a:input", "a:stop"}));
  // Pending reaches zero once every lane has emptied.
  EXPECT_EQ(f.dispatcher.Pending(), 0u);
}

TEST(AgentCommandDispatcherTest, AFailingCommandIsLoggedAndTheNextRuns) {
  DispatchFixture f;
  f.dispatcher.Post("a", "SendInput",
                    []() -> asio::awaitable<void> { throw std::runtime_error("broken pipe"); });
  f.dispatcher.Post("a", "StopAgent", f.Step("a:stop"));
  f.io.run_for(50ms);
  EXPECT_EQ(f.done, std::vector<std::string>{"a:stop"});
  const auto lines = f.logs.Sink().Entries();
  // The failure is the only line logged: the next command runs without logging anything.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Message, "Hub method 'SendInput' handler threw \u2014 invocation dropped");
}

TEST(AgentCommandDispatcherTest, AStopDiscardsItsAgentsInputCancelsTheOneRunningAndRunsNext) {
  DispatchFixture f;
  platform::AsyncSignal never(f.io.get_executor());
  platform::AsyncSignal launchDone(f.io.get_executor());
  // Agent "a": an input its program does not take, and a full queue behind it.
  ASSERT_TRUE(f.dispatcher.Post("a", "SendInput", f.Step("a:written", &never), Kind::Input, 100));
  f.RunReady();
  // Fills a's queue to exactly MaxQueuedPerAgent inputs of 10 bytes each.
  for (std::size_t i = 0; i < AgentCommandDispatcher::MaxQueuedPerAgent; ++i)
    ASSERT_TRUE(f.dispatcher.Post("a", "SendInput", f.Step("a:queued"), Kind::Input, 10));
  // Agent "b": a launch still running, with input behind it.
  ASSERT_TRUE(f.dispatcher.Post("b", "LaunchAgent", f.Step("b:launch", &launchDone)));
  ASSERT_TRUE(f.dispatcher.Post("b", "SendInput", f.Step("b:input"), Kind::Input, 10));
  f.RunReady();

  // Accepted although a's queue is full.
  ASSERT_TRUE(f.dispatcher.Post("a", "StopAgent", f.Step("a:stop"), Kind::Stop));
  ASSERT_TRUE(f.dispatcher.Post("a", "SendInput", f.Step("a:after"), Kind::Input, 10));
  ASSERT_TRUE(f.dispatcher.Post("b", "StopAgent", f.Step("b:stop"), Kind::Stop));
  f.RunUntilDone(3);
  // The stop of a launch's agent waits for the launch (there is nothing to stop yet) but not for input.
  EXPECT_EQ(f.done, (std::vector<std::string>{"a:written cancelled", "a:stop", "a:after"}));
  launchDone.NotifyAll();
  f.RunUntilDone(5);
  EXPECT_EQ(f.done,
            (std::vector<std::string>{"a:written cancelled", "a:stop", "a:after", "b:launch", "b:stop"}));
  EXPECT_EQ(f.dispatcher.Pending(), 0u);
  std::vector<std::string> lines;
  for (const auto& entry : f.logs.Sink().Entries()) lines.push_back(entry.Message);
  // 257 is the in-flight input plus the queued ones, which puts MaxQueuedPerAgent at 256, and 100
  // + 256 × 10 = 2660 bytes. For b, only the one queued input is counted; the launch is not input.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Discarded 257 input commands (2660 bytes) for agent a: a stop goes first",
                       "Discarded 1 input commands (10 bytes) for agent b: a stop goes first"}));
}

TEST(AgentCommandDispatcherTest, AFloodOfStopsForAnAgentNotRunningYetQueuesOneStop) {
  DispatchFixture f;
  platform::AsyncSignal launchDone(f.io.get_executor());
  ASSERT_TRUE(f.dispatcher.Post("a", "LaunchAgent", f.Step("a:launch", &launchDone)));
  f.RunReady();
  // While a's launch is held, the repeated stops for a collapse into one queued stop, and the
  // stops for "nobody" into one as well.
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(f.dispatcher.Post("a", "StopAgent", f.Step("a:stop"), Kind::Stop));
    ASSERT_TRUE(f.dispatcher.Post("nobody", "StopAgent", f.Step("nobody:stop"), Kind::Stop));
  }
  // A launch behind them is another run, which the stops after it are for.
  ASSERT_TRUE(f.dispatcher.Post("a", "LaunchAgent", f.Step("a:relaunch")));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(f.dispatcher.Post("a", "StopAgent", f.Step("a:stop again"), Kind::Stop));
  // 5 is a's running launch, one stop, the relaunch, one stop after it and the single stop for
  // nobody. The command that is running counts in Pending.
  EXPECT_EQ(f.dispatcher.Pending(), 5u);
  // Room is left for the agent's input.
  EXPECT_TRUE(f.dispatcher.Post("a", "SendInput", f.Step("a:input"), Kind::Input, 1));
  f.RunReady();
  launchDone.NotifyAll();
  f.RunUntilDone(6);
  // nobody's stop finishes first because its lane is not held.
  EXPECT_EQ(f.done, (std::vector<std::string>{"nobody:stop", "a:launch", "a:stop", "a:relaunch",
                                              "a:stop again", "a:input"}));
  EXPECT_EQ(f.dispatcher.Pending(), 0u);
}

TEST(AgentCommandDispatcherTest, InputIsBoundedInBytesPerAgentAndAStopIsNeverRefused) {
  DispatchFixture f;
  platform::AsyncSignal never(f.io.get_executor());
  constexpr std::size_t bound = AgentCommandDispatcher::MaxQueuedInputBytesPerAgent;
  struct Case {
    std::string agent;
    std::size_t bytes;
    bool taken;
  };
  // The one being written counts as well as the queued ones.
  const Case cases[] = {{"a", bound / 2, true},  {"a", bound / 2, true}, {"a", 1, false},
                        {"b", bound + 1, false}, {"b", bound, true},     {"c", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + " " + std::to_string(c.bytes));
    // In order: two halves fill a exactly, and one byte more is refused. On its own, b's bound + 1
    // is refused while exactly bound is taken, and c's zero bytes are taken.
    EXPECT_EQ(f.dispatcher.Post(c.agent, "SendInput", f.Step(c.agent, &never), Kind::Input, c.bytes),
              c.taken);
    // This starts each lane's first input, which then waits on `never`, so it counts as being
    // written.
    f.RunReady();
  }
  // Accepted even though a's input sits at the bound.
  EXPECT_TRUE(f.dispatcher.Post("a", "StopAgent", f.Step("a:stop"), Kind::Stop));
  f.RunUntilDone(2);
  // Room again once the stop discarded and cancelled what was waiting.
  EXPECT_TRUE(f.dispatcher.Post("a", "SendInput", f.Step("a:later"), Kind::Input, bound));
  f.RunUntilDone(3);
  // "a cancelled" is a's first input. The queued second one was discarded without running, so it
  // records nothing.
  EXPECT_EQ(f.done, (std::vector<std::string>{"a cancelled", "a:stop", "a:later"}));
  // Releases b's and c's inputs, which were still waiting, bringing done to five entries.
  never.NotifyAll();
  f.RunUntilDone(5);
  EXPECT_EQ(f.dispatcher.Pending(), 0u);
  const auto refused = f.logs.Sink().WithEvent("LogInputRefused");
  ASSERT_EQ(refused.size(), 2u);
  // The message gives the refused size, the bound and the bytes already waiting. The second
  // refusal is b's oversized input.
  EXPECT_EQ(refused[0].Message, "Hub method 'SendInput' for agent a dropped: its 1 bytes would pass the " +
                                    std::to_string(bound) + " bytes of input an agent may have waiting (" +
                                    std::to_string(bound) + " bytes are)");
}

TEST(AgentCommandDispatcherTest, AFullQueueAndAClosedDispatcherRefuse) {
  DispatchFixture f;
  platform::AsyncSignal never(f.io.get_executor());
  // The held launch occupies a's lane, so every input after it stays queued.
  ASSERT_TRUE(f.dispatcher.Post("a", "LaunchAgent", f.Step("held", &never)));
  f.io.run_for(10ms);
  for (std::size_t i = 0; i < AgentCommandDispatcher::MaxQueuedPerAgent; ++i)
    ASSERT_TRUE(f.dispatcher.Post("a", "SendInput", f.Step("input")));
  // One past the count limit is refused; b is unaffected because the limits are per agent.
  EXPECT_FALSE(f.dispatcher.Post("a", "SendInput", f.Step("one too many")));
  EXPECT_TRUE(f.dispatcher.Post("b", "SendInput", f.Step("other agent")));
  f.dispatcher.Close();
  EXPECT_FALSE(f.dispatcher.Post("c", "SendInput", f.Step("after close")));
  // After Close, even a stop is refused.
  EXPECT_FALSE(f.dispatcher.Post("c", "StopAgent", f.Step("stop after close"), Kind::Stop));
  // Closing discards what is queued; the running launch is left to the drain, whose limit passes with it
  // still held: it is cancelled.
  bool drained = true;
  // DrainAsync yields false when its limit passes with a command still running.
  const auto drain = [&]() -> asio::awaitable<void> { drained = co_await f.dispatcher.DrainAsync(100ms); };
  // The drain's exceptions are ignored; only `drained` is checked.
  platform::SpawnDetached(f.io.get_executor(), drain(), [](std::exception_ptr) {});
  // 500ms leaves ample time for the drain's 100ms limit and the cancellation after it.
  f.io.run_for(500ms);
  EXPECT_FALSE(drained);
  EXPECT_EQ(f.dispatcher.Pending(), 0u);
  // Only the held launch records anything. The queued inputs, including b's, never got a turn
  // before Close.
  EXPECT_EQ(f.done, (std::vector<std::string>{"held cancelled"}));
}

}  // namespace
}  // namespace morvantel::daemon

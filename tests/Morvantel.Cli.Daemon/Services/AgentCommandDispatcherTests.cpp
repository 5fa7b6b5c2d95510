/*
 * Tests a dispatcher that runs posted commands one at a time for each agent key, on a single
 * io_context, while commands for other keys go ahead. Each test builds a fresh DispatchFixture,
 * posts commands made by Step, and drives the loop with run_for so that only work ready within
 * that time runs. The names in done record the order in which commands finished. Pending and the
 * captured log show what is left and what failed.
 */
#include "Morvantel.Cli.Daemon/Services/AgentCommandDispatcher.h"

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

// Member order matters: io and logs are declared before dispatcher, so both already exist when the
// dispatcher is built from the executor and a logger.
struct DispatchFixture {
  asio::io_context io;
  testing::CapturedLogs logs;
  AgentCommandDispatcher dispatcher{io.get_executor(), logs.CreateLogger("dispatch")};
  std::vector<std::string> done;

  // A command that records `name` after waiting for `gate` (or at once without one).
  AgentCommandDispatcher::Command Step(std::string name, platform::AsyncSignal* gate = nullptr) {
    // The lambda captures name by value, so each command keeps its own copy after Step returns.
    // Run takes the name as a by-value parameter, so the copy also lives in the coroutine frame.
    return [this, name, gate]() -> asio::awaitable<void> { return Run(name, gate); };
  }
  asio::awaitable<void> Run(std::string name, platform::AsyncSignal* gate) {
    if (gate != nullptr) co_await gate->WaitAsync();
    done.push_back(name);
  }
};

// Agent a's launch is held on launchDone, so a's input and stop must queue behind it. b's stop,
// posted between them, still finishes in the first slice.
TEST(AgentCommandDispatcherTest, KeepsEachAgentsOrderWhileOtherAgentsGoOn) {
  DispatchFixture f;
  platform::AsyncSignal launchDone(f.io.get_executor());
  ASSERT_TRUE(f.dispatcher.Post("a", "LaunchAgent", f.Step("a:launch", &launchDone)));
  ASSERT_TRUE(f.dispatcher.Post("a", "SendInput", f.Step("a:input")));
  ASSERT_TRUE(f.dispatcher.Post("b", "StopAgent", f.Step("b:stop")));
  ASSERT_TRUE(f.dispatcher.Post("a", "StopAgent", f.Step("a:stop")));
  f.io.run_for(50ms);
  EXPECT_EQ(f.done, std::vector<std::string>{"b:stop"});
  // Releasing the gate lets a's three commands finish in the order they were posted, all after
  // b:stop.
  launchDone.NotifyAll();
  f.io.run_for(50ms);
  EXPECT_EQ(f.done, (std::vector<std::string>{"b:stop", "a:launch", "a:input", "a:stop"}));
  EXPECT_EQ(f.dispatcher.Pending(), 0u);
}

// The first command throws as soon as it runs. The expected log line names the method passed to
// Post, and a:stop still runs after the failure.
TEST(AgentCommandDispatcherTest, AFailingCommandIsLoggedAndTheNextRuns) {
  DispatchFixture f;
  f.dispatcher.Post("a", "SendInput",
                    []() -> asio::awaitable<void> { throw std::runtime_error("broken pipe"); });
  f.dispatcher.Post("a", "StopAgent", f.Step("a:stop"));
  f.io.run_for(50ms);
  EXPECT_EQ(f.done, std::vector<std::string>{"a:stop"});
  const auto lines = f.logs.Sink().Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Message, "Hub method 'SendInput' handler threw \u2014 invocation dropped");
}

TEST(AgentCommandDispatcherTest, AFullQueueAndAClosedDispatcherRefuse) {
  DispatchFixture f;
  platform::AsyncSignal never(f.io.get_executor());
  ASSERT_TRUE(f.dispatcher.Post("a", "LaunchAgent", f.Step("held", &never)));
  // Running 10ms lets the held command start, so it is running rather than queued when the loop
  // below fills a's queue with MaxQueuedPerAgent posts, all of which succeed.
  f.io.run_for(10ms);
  for (std::size_t i = 0; i < AgentCommandDispatcher::MaxQueuedPerAgent; ++i)
    ASSERT_TRUE(f.dispatcher.Post("a", "SendInput", f.Step("input")));
  EXPECT_FALSE(f.dispatcher.Post("a", "SendInput", f.Step("one too many")));
  // The limit applies per agent: b still has room while a's queue is full.
  EXPECT_TRUE(f.dispatcher.Post("b", "SendInput", f.Step("other agent")));
  f.dispatcher.Close();
  EXPECT_FALSE(f.dispatcher.Post("c", "SendInput", f.Step("after close")));
  // The drain's limit passes with the first command still held: it is cancelled, the rest end.
  bool drained = true;
  // drained starts true, so EXPECT_FALSE can only pass if DrainAsync actually ran and returned
  // false.
  const auto drain = [&]() -> asio::awaitable<void> { drained = co_await f.dispatcher.DrainAsync(100ms); };
  // The error handler ignores any failure, so the drain's result reaches the test only through
  // drained.
  platform::SpawnDetached(f.io.get_executor(), drain(), [](std::exception_ptr) {});
  f.io.run_for(500ms);
  EXPECT_FALSE(drained);
  EXPECT_EQ(f.dispatcher.Pending(), 0u);
}

}  // namespace
}  // namespace morvantel::daemon

/*
 * Tests TaskGroup, which runs spawned coroutines on one executor and counts them. It joins them
 * with or without a deadline, cancels them together, and sends failures of spawned tasks to an
 * error handler. The fixture supplies an io_context and a handler that records each failure's
 * message in errors_. Tasks are lambda coroutines called at the point of spawning, and the loop is
 * driven with BlockOn. Tasks released by an AsyncSignal re-check a bool after each wake, so they
 * go on only once released is set.
 */
#include "Morvantel.Platform/Async/TaskGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Support/AsyncTesting.h"

namespace morvantel::platform {
namespace {

using namespace std::chrono_literals;
using testing::FailureOf;
using testing::Holds;

class TaskGroupTest : public ::testing::Test {
 protected:
  TaskGroup::ErrorHandler Collect() {
    // Each failure's message is appended, so tests can compare errors_ against the expected texts.
    return [this](std::exception_ptr error) { errors_.push_back(ErrorMessage(error, "?")); };
  }

  asio::io_context io_;
  std::vector<std::string> errors_;
};

TEST_F(TaskGroupTest, JoinWaitsForEveryTaskIncludingThoseStartedMeanwhile) {
  TaskGroup group(io_.get_executor(), Collect());
  AsyncSignal release(io_.get_executor());
  bool released = false;
  std::vector<std::string> ended;
  auto waiter = [&](std::string name) -> asio::awaitable<void> {
    while (!released) co_await release.WaitAsync();
    ended.push_back(name);
  };
  // A task that starts another one just before it ends: the join must wait for the second too.
  auto child = [&]() -> asio::awaitable<void> {
    co_await DelayAsync(1ms);
    ended.push_back("child");
  };
  auto parent = [&]() -> asio::awaitable<void> {
    while (!released) co_await release.WaitAsync();
    group.Spawn(child());
    ended.push_back("parent");
  };
  group.Spawn(waiter("first"));
  group.Spawn(parent());
  // The count is already 2 right after Spawn, before the loop has run either task.
  EXPECT_EQ(group.Count(), 2u) << "counted from the call on";

  BlockOn(io_, [&]() -> asio::awaitable<void> {
    // Both tasks are held, so the 20ms deadline passes and JoinAsync returns false. The tasks are
    // not cancelled, since they later finish normally.
    const bool early = co_await group.JoinAsync(20ms);
    EXPECT_FALSE(early) << "a deadline reports that tasks still run";
    released = true;
    release.NotifyAll();
    // This join has no deadline. It returns only after child, which parent spawns during the join,
    // has also ended.
    co_await group.JoinAsync();
  }());
  EXPECT_EQ(group.Count(), 0u);
  // child comes last because it starts only when parent runs and then waits 1ms more.
  EXPECT_EQ(ended, (std::vector<std::string>{"first", "parent", "child"}));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(TaskGroupTest, CancelEndsTheWaitsOfEveryTaskEvenOfOnesStartedLater) {
  TaskGroup group(io_.get_executor(), Collect());
  AsyncSignal never(io_.get_executor());
  std::vector<std::string> ended;
  // Named: a coroutine lambda's captures live in the lambda, which must outlive the task.
  auto delay = [&]() -> asio::awaitable<void> {
    try {
      co_await DelayAsync(10min);
    } catch (const OperationCanceledError&) {
      ended.push_back("delay");
      // Rethrowing lets the cancellation end the task. errors_ is expected to stay empty, so
      // endings caused by the group's cancel are not reported as failures.
      throw;
    }
  };
  auto signal = [&]() -> asio::awaitable<void> {
    try {
      co_await never.WaitAsync();
    } catch (const OperationCanceledError&) {
      ended.push_back("signal");
      throw;
    }
  };
  group.Spawn(delay());
  group.Spawn(signal());
  bool lateStarted = false;
  bool lateWaited = false;
  auto late = [&]() -> asio::awaitable<void> {
    lateStarted = true;
    co_await DelayAsync(10min);
    lateWaited = true;
  };
  BlockOn(io_, [&]() -> asio::awaitable<void> {
    // The 5ms delay lets both tasks start and reach their waits before Cancel.
    co_await DelayAsync(5ms);
    group.Cancel();
    group.Spawn(late());
    // The 20s limit is only a bound. Returning true shows that all tasks ended after Cancel, the
    // late one included.
    const bool all = co_await group.JoinAsync(20s);
    EXPECT_TRUE(all);
  }());
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"delay", "signal"}));
  EXPECT_TRUE(group.Token().IsCancellationRequested()) << "tasks that watch the token see it too";
  EXPECT_TRUE(lateStarted) << "a task started after Cancel still starts";
  EXPECT_FALSE(lateWaited) << "and its first wait ends";
  EXPECT_TRUE(errors_.empty()) << "ending by the cancellation is not a failure";
}

TEST_F(TaskGroupTest, ADeadlineBoundsTheWaitForATaskThatIgnoresCancellation) {
  TaskGroup group(io_.get_executor(), Collect());
  AsyncSignal release(io_.get_executor());
  bool released = false;
  auto deaf = [&]() -> asio::awaitable<void> {
    while (!released) {
      try {
        co_await release.WaitAsync();
      } catch (const OperationCanceledError&) {
      }
      // Deaf to the group: later waits would fail at once otherwise.
      co_await asio::this_coro::reset_cancellation_state();
    }
  };
  group.Spawn(deaf());
  BlockOn(io_, [&]() -> asio::awaitable<void> {
    group.Cancel();
    // deaf swallows the cancellation and waits again, so the 20ms join returns false and the count
    // stays at 1.
    const bool ended = co_await group.JoinAsync(20ms);
    EXPECT_FALSE(ended);
    EXPECT_EQ(group.Count(), 1u);
    released = true;
    release.NotifyAll();
    co_await group.JoinAsync();
  }());
  EXPECT_EQ(group.Count(), 0u);
}

TEST_F(TaskGroupTest, FailuresOfSpawnedTasksGoToTheHandlerAndAwaitedOnesToTheCaller) {
  TaskGroup group(io_.get_executor(), Collect());
  bool otherEnded = false;
  // This task's runtime_error goes to the handler.
  group.Spawn([]() -> asio::awaitable<void> {
    co_await DelayAsync(0ms);
    throw std::runtime_error("spawned failed");
  }());
  auto other = [&]() -> asio::awaitable<void> {
    co_await DelayAsync(2ms);
    otherEnded = true;
  };
  group.Spawn(other());
  // An operation_aborted that is not the group's doing is a failure like any other.
  group.Spawn([]() -> asio::awaitable<void> {
    co_await DelayAsync(0ms);
    throw OperationCanceledError("cancelled by itself");
  }());
  BlockOn(io_, [&]() -> asio::awaitable<void> {
    // RunAsync gives the awaited task's result straight back to the caller.
    const int value = co_await group.RunAsync([]() -> asio::awaitable<int> {
      co_await DelayAsync(0ms);
      co_return 42;
    }());
    EXPECT_EQ(value, 42);
    // A RunAsync failure is rethrown to the caller, not passed to the handler. That is why errors_
    // later holds only the two spawned failures.
    auto failed = co_await FailureOf(group.RunAsync([]() -> asio::awaitable<int> {
      co_await DelayAsync(0ms);
      throw std::logic_error("awaited failed");
    }()));
    EXPECT_TRUE(Holds<std::logic_error>(failed));
    co_await group.JoinAsync();

    // A cancelled awaited task tells its caller.
    AsyncSignal never(io_.get_executor());
    asio::steady_timer trigger(io_.get_executor(), 2ms);
    // Cancel fires 2ms later, while RunAsync waits on a signal that is never notified.
    trigger.async_wait([&](auto) { group.Cancel(); });
    auto cancelled = co_await FailureOf(group.RunAsync(never.WaitAsync()));
    EXPECT_TRUE(Holds<OperationCanceledError>(cancelled));
  }());
  EXPECT_TRUE(otherEnded);
  // Sorted because the test does not fix the order in which the two spawned failures reach the
  // handler.
  std::sort(errors_.begin(), errors_.end());
  EXPECT_EQ(errors_, (std::vector<std::string>{"cancelled by itself", "spawned failed"}));
  EXPECT_EQ(group.Count(), 0u);
}

TEST_F(TaskGroupTest, DestroyingTheGroupCancelsWhatStillRuns) {
  bool ended = false;
  auto task = [&]() -> asio::awaitable<void> {
    try {
      co_await DelayAsync(10min);
    } catch (const OperationCanceledError&) {
    }
    ended = true;
  };
  {
    TaskGroup group(io_.get_executor(), Collect());
    group.Spawn(task());
    // Running 1ms lets the task reach its ten-minute wait before the group is destroyed at the end
    // of this block.
    BlockOn(io_, DelayAsync(1ms));
  }
  // Running the loop again lets the task resume from its cancelled wait and set ended after the
  // group is gone.
  BlockOn(io_, DelayAsync(5ms));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace morvantel::platform

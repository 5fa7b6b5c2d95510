/*
 * Checks the cancellation types. These are plain tokens from a StopSource, linked sources that
 * follow their parents, and a TimeoutSource that cancels at a deadline and records which cause
 * came first. The last test ends a wait on the loop with a stop requested from another thread.
 * Tests that need timers run a coroutine with BlockOn and catch OperationCanceledError so that the
 * loop ends normally.
 */
#include "Morvantel.Platform/Async/CancellationToken.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"

namespace morvantel::platform {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, DefaultTokenNeverFiresAndSourceReachesEveryToken) {
  CancellationToken none;
  EXPECT_FALSE(none.CanBeCanceled());
  EXPECT_NO_THROW(none.ThrowIfCancellationRequested());

  StopSource source;
  auto a = source.Token();
  auto b = source.Token();
  EXPECT_TRUE(source.RequestStop());
  EXPECT_FALSE(source.RequestStop()) << "only the first request reports that it made the request";
  EXPECT_TRUE(a.IsCancellationRequested());
  EXPECT_TRUE(b.IsCancellationRequested());
  EXPECT_THROW(a.ThrowIfCancellationRequested(), OperationCanceledError);
}

TEST(CancellationToken, LinkedSourceFollowsEitherParentButNotTheOtherWay) {
  // The loop runs once with each parent stopped, showing that either parent alone is enough.
  for (int which : {0, 1}) {
    StopSource first, second;
    LinkedStopSource linked(first.Token(), second.Token());
    (which == 0 ? first : second).RequestStop();
    EXPECT_TRUE(linked.Token().IsCancellationRequested()) << which;
  }
  StopSource parent;
  LinkedStopSource child(parent.Token());
  child.RequestStop();
  EXPECT_FALSE(parent.StopRequested());
}

TEST(CancellationToken, LinkedSourceOfAnAlreadyStoppedParentStartsStopped) {
  StopSource parent;
  parent.RequestStop();
  LinkedStopSource child(parent.Token());
  EXPECT_TRUE(child.StopRequested());
}

TEST(TimeoutSource, RemembersWhichSideFiredFirst) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    bool stopParentFirst;
    TimeoutSource::Fired expected;
  };
  const Case cases[] = {
      {"deadline passes", 1ms, false, TimeoutSource::Fired::Timeout},
      {"caller stops first", 10min, true, TimeoutSource::Fired::Parent},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    StopSource parent;
    // Each case gets its own io_context and parent, so one case's timer and stop cannot affect the
    // other.
    TimeoutSource timeout(io.get_executor(), c.timeout, parent.Token());
    // Stopping the parent before BlockOn cancels the delay through the timeout token at once, long
    // before the ten-minute timeout.
    if (c.stopParentFirst) parent.RequestStop();
    BlockOn(io, [&]() -> asio::awaitable<void> {
      try {
        // The ten-minute delay never completes in either case. It ends through the timeout token,
        // and the catch swallows that cancellation.
        co_await DelayAsync(10min, timeout.Token());
      } catch (const OperationCanceledError&) {
      }
    }());
    EXPECT_EQ(timeout.WhichFired(), c.expected) << c.name;
    EXPECT_TRUE(timeout.Token().IsCancellationRequested()) << c.name;
    // The later side never overwrites the first.
    parent.RequestStop();
    EXPECT_EQ(timeout.WhichFired(), c.expected) << c.name;
  }
}

TEST(TimeoutSource, EndingItBeforeTheDeadlineLeavesNothingBehind) {
  asio::io_context io;
  CancellationToken token;
  {
    TimeoutSource timeout(io.get_executor(), 10min);
    // The copied token outlives the TimeoutSource it came from.
    token = timeout.Token();
  }
  io.run();  // returns at once: the timer's wait was cancelled with its owner
  // Destroying the TimeoutSource before its deadline does not request cancellation on the tokens
  // it handed out.
  EXPECT_FALSE(token.IsCancellationRequested());
}

TEST(CancellationBridge, StopFromAnotherThreadCancelsAWaitOnTheLoop) {
  asio::io_context io;
  StopSource source;
  std::thread stopper;
  bool canceled = false;
  BlockOn(io, [&]() -> asio::awaitable<void> {
    // The thread starts from inside the coroutine, so the stop may arrive before or during the
    // wait. Either way the delay must end cancelled.
    stopper = std::thread([&] { source.RequestStop(); });
    try {
      co_await DelayAsync(10min, source.Token());
    } catch (const OperationCanceledError&) {
      canceled = true;
    }
  }());
  // The join comes after BlockOn because stopper is only assigned inside it.
  stopper.join();
  EXPECT_TRUE(canceled);
}

}  // namespace
}  // namespace morvantel::platform

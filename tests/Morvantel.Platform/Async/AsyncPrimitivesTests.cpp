/*
 * Exercises the platform's coroutine building blocks on a single-threaded io_context: delays,
 * cancellation wrapping, bounded channels, hand-off points, a semaphore, a worker pool and
 * detached spawning. Most tests run a coroutine to completion with BlockOn and combine coroutines
 * with the awaitable operators. With those, || ends when either side finishes and cancels the
 * other, while && waits for both. FailureOf and Holds turn an awaited exception into a value the
 * test can inspect. Short DelayAsync calls order the coroutines in time so that the sequences they
 * record are predictable.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/AsyncHandOff.h"
#include "Morvantel.Platform/Async/AsyncSemaphore.h"
#include "Morvantel.Platform/Async/BoundedChannel.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Support/AsyncTesting.h"

namespace morvantel::platform {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using testing::FailureOf;
using testing::Holds;

TEST(Delay, TheAwaitingCoroutinesOwnCancellationEndsIt) {
  asio::io_context io;
  // Racing a long delay against a short one must end with the short one, not wait ten minutes.
  auto winner = BlockOn(io, []() -> asio::awaitable<std::size_t> {
    // The variant's index tells which side finished: 0 for the ten-minute delay, 1 for the
    // one-millisecond delay. The || operator cancels the loser, and that is what lets BlockOn
    // return.
    auto result = co_await (DelayAsync(10min) || DelayAsync(1ms));
    co_return result.index();
  }());
  EXPECT_EQ(winner, 1u);
}

TEST(WithCancellation, CancelsTheInnerWorkAndPassesOtherErrorsThrough) {
  asio::io_context io;
  StopSource source;
  BlockOn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer trigger(co_await asio::this_coro::executor, 1ms);
    // The timer fires after 1ms and requests the stop from the loop, while the ten-minute delay
    // below is already waiting.
    trigger.async_wait([&](auto) { source.RequestStop(); });
    auto canceled = co_await FailureOf(WithCancellation(DelayAsync(10min), source.Token()));
    EXPECT_TRUE(Holds<OperationCanceledError>(canceled));

    auto failing = []() -> asio::awaitable<int> {
      co_await DelayAsync(0ms);
      throw std::logic_error("inner");
    };
    // A default CancellationToken can never be stopped. The logic_error thrown after the zero
    // delay must therefore come out unchanged, not turned into a cancellation.
    auto failed = co_await FailureOf(WithCancellation(failing(), CancellationToken{}));
    EXPECT_TRUE(Holds<std::logic_error>(failed));
  }());
}

TEST(BoundedChannel, FullModesBehaveAsDeclared) {
  asio::io_context io;
  // Capacity 3 and five writes: DropOldest accepts all five and discards 1 and 2, so DroppedCount
  // is 2 and the reads give 3, 4, 5. Refuse accepts 1 to 3 and rejects 4 and 5.
  BoundedChannel<int> dropOldest(io.get_executor(), 3, ChannelFullMode::DropOldest);
  BoundedChannel<int> refuse(io.get_executor(), 3, ChannelFullMode::Refuse);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(dropOldest.TryWrite(i));
    EXPECT_EQ(refuse.TryWrite(i), i <= 3);
  }
  EXPECT_EQ(dropOldest.DroppedCount(), 2u);
  std::vector<int> kept;
  while (auto item = dropOldest.TryRead()) kept.push_back(*item);
  EXPECT_EQ(kept, (std::vector<int>{3, 4, 5}));
}

TEST(BoundedChannel, ClosingRightAfterTheLastWriteLosesNothing) {
  asio::io_context io;
  BoundedChannel<std::string> channel(io.get_executor(), 8, ChannelFullMode::Wait);
  std::vector<std::string> read;
  BlockOn(io, [&]() -> asio::awaitable<void> {
    // The reader leaves its loop only when ReadAsync returns an empty result, which the test
    // expects after all three items and the Close.
    auto reader = [&]() -> asio::awaitable<void> {
      while (auto item = co_await channel.ReadAsync()) read.push_back(*item);
    };
    auto writer = [&]() -> asio::awaitable<void> {
      // The delay makes the reader wait on ReadAsync before the first write, so the three writes
      // and the Close happen back to back while a reader is already waiting.
      co_await DelayAsync(1ms);
      for (const char* s : {"a", "b", "c"}) co_await channel.WriteAsync(s);
      channel.Close();
    };
    co_await (reader() && writer());
  }());
  EXPECT_EQ(read, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(channel.TryWrite("late")) << "a closed channel takes nothing more";
}

TEST(BoundedChannel, WaitModeHoldsTheWriterUntilThereIsRoom) {
  asio::io_context io;
  // Capacity 1: the first write fits at once. The second waits until the reader, which starts 5ms
  // later, takes item 1, so "wrote 2" can only come after "reading".
  BoundedChannel<int> channel(io.get_executor(), 1, ChannelFullMode::Wait);
  std::vector<std::string> order;
  BlockOn(io, [&]() -> asio::awaitable<void> {
    auto writer = [&]() -> asio::awaitable<void> {
      co_await channel.WriteAsync(1);
      order.push_back("wrote 1");
      co_await channel.WriteAsync(2);
      order.push_back("wrote 2");
    };
    auto reader = [&]() -> asio::awaitable<void> {
      co_await DelayAsync(5ms);
      order.push_back("reading");
      auto first = co_await channel.ReadAsync();
      auto second = co_await channel.ReadAsync();
      EXPECT_EQ(first, 1);
      EXPECT_EQ(second, 2);
    };
    co_await (writer() && reader());
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"wrote 1", "reading", "wrote 2"}));
}

TEST(BoundedChannel, AWaitingReaderIsCanceledByItsToken) {
  asio::io_context io;
  BoundedChannel<int> channel(io.get_executor(), 1, ChannelFullMode::Wait);
  StopSource source;
  BlockOn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer trigger(co_await asio::this_coro::executor, 1ms);
    trigger.async_wait([&](auto) { source.RequestStop(); });
    // ReadAsync takes a token. The channel is empty, so the read waits until the stop 1ms later
    // ends it with OperationCanceledError.
    auto canceled = co_await FailureOf(channel.ReadAsync(source.Token()));
    EXPECT_TRUE(Holds<OperationCanceledError>(canceled));
  }());
  // Capacity is 1 and nothing has been written, so this write succeeds only if the cancelled read
  // left the channel open and empty.
  EXPECT_TRUE(channel.TryWrite(7)) << "the canceled reader left the channel usable";
}

TEST(AsyncHandOff, ResumeRunsTheWaiterInsideTheCallerAndNotifyAfterItsHandler) {
  struct Case {
    const char* name;
    // A pointer to a member function, so one loop body can drive either Resume or Notify.
    void (AsyncHandOff::*wake)();
    std::vector<std::string> order;
  };
  // With Resume, the waiter runs on to its next wait before the caller's push, so "woke" and
  // "waits again" come before "caller goes on". With Notify, the caller goes on first and the
  // waiter runs afterward.
  const Case cases[] = {
      {"Resume", &AsyncHandOff::Resume, {"woke", "waits again", "caller goes on", "woke"}},
      {"Notify", &AsyncHandOff::Notify, {"caller goes on", "woke", "waits again", "woke"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AsyncHandOff handOff(io.get_executor());
    std::vector<std::string> order;
    BlockOn(io, [&]() -> asio::awaitable<void> {
      auto caller = [&]() -> asio::awaitable<void> {
        // Nobody waits yet: the wake is lost, not kept for the first wait.
        (handOff.*c.wake)();
        // The 1ms delay lets the waiter reach its first WaitAsync before the second wake.
        co_await DelayAsync(1ms);
        (handOff.*c.wake)();
        order.push_back("caller goes on");
        co_await DelayAsync(1ms);
        // The last wake uses Resume in both cases, so the waiter's second wait ends either way.
        handOff.Resume();
      };
      auto waiter = [&]() -> asio::awaitable<void> {
        co_await handOff.WaitAsync();
        order.push_back("woke");
        order.push_back("waits again");
        co_await handOff.WaitAsync();
        order.push_back("woke");
      };
      co_await (caller() && waiter());
    }());
    EXPECT_EQ(order, c.order);
  }
}

TEST(AsyncHandOff, ACancelledOrOrphanedWaiterEndsWithACancellation) {
  asio::io_context io;
  auto handOff = std::make_unique<AsyncHandOff>(io.get_executor());
  std::exception_ptr orphaned;
  BlockOn(io, [&]() -> asio::awaitable<void> {
    // The wait loses the race to the 1ms delay and is cancelled. HasWaiter being false then shows
    // the cancelled wait left no waiter registered.
    auto first = co_await (handOff->WaitAsync() || DelayAsync(1ms));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_FALSE(handOff->HasWaiter());
    handOff->Resume();
    auto waiter = [&]() -> asio::awaitable<void> { orphaned = co_await FailureOf(handOff->WaitAsync()); };
    auto dropper = [&]() -> asio::awaitable<void> {
      co_await DelayAsync(1ms);
      // Destroying the AsyncHandOff while the waiter is suspended must end its wait with
      // OperationCanceledError, which FailureOf stores in orphaned.
      handOff.reset();
      co_await DelayAsync(1ms);
    };
    co_await (waiter() && dropper());
  }());
  EXPECT_TRUE(Holds<OperationCanceledError>(orphaned));
}

TEST(AsyncSemaphore, OnePermitKeepsCriticalSectionsWholeAcrossAwaits) {
  asio::io_context io;
  AsyncSemaphore mutex(io.get_executor(), 1);
  std::string trace;
  BlockOn(io, [&]() -> asio::awaitable<void> {
    auto section = [&](char name) -> asio::awaitable<void> {
      // The permit is held until the section ends, so each letter's two appends stay next to each
      // other even though the 2ms delay yields to the other sections.
      auto permit = co_await mutex.LockAsync();
      trace += name;
      co_await DelayAsync(2ms);
      trace += name;
    };
    co_await (section('a') && section('b') && section('c'));
  }());
  ASSERT_EQ(trace.size(), 6u);
  // Checks pairs such as "aabbcc". An interleaving such as "abab" fails at the first pair.
  for (std::size_t i = 0; i < trace.size(); i += 2) EXPECT_EQ(trace[i], trace[i + 1]) << trace;
  // One permit available again shows that every permit was given back when the permit objects went
  // out of scope.
  EXPECT_EQ(mutex.Available(), 1u);
}

TEST(WorkerPool, RunsOffTheLoopAndResumesOnIt) {
  asio::io_context io;
  WorkerPool pool(2);
  const auto loopThread = std::this_thread::get_id();
  BlockOn(io, [&]() -> asio::awaitable<void> {
    // The function runs on a pool thread, yet the coroutine continues on the loop thread after the
    // await, as the next two checks show.
    auto workThread = co_await pool.RunAsync([] { return std::this_thread::get_id(); });
    EXPECT_NE(workThread, loopThread);
    EXPECT_EQ(std::this_thread::get_id(), loopThread);
    co_await pool.RunAsync([] {});
    auto failed =
        co_await FailureOf(pool.RunAsync([]() -> int { throw std::runtime_error("blocked work failed"); }));
    EXPECT_TRUE(Holds<std::runtime_error>(failed));
    EXPECT_EQ(std::this_thread::get_id(), loopThread);
  }());
}

TEST(SpawnDetached, AnEscapingErrorReachesTheHandlerNotTheLoop) {
  asio::io_context io;
  std::string seen;
  SpawnDetached(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        // The co_return makes this lambda a coroutine, so the throw happens when the loop runs it,
        // not at the call.
        co_return;
      }(),
      [&](std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          seen = e.what();
        }
      });
  // run returns normally because the escaping exception goes to the handler, which records its
  // message.
  io.run();
  EXPECT_EQ(seen, "boom");
}

}  // namespace
}  // namespace morvantel::platform

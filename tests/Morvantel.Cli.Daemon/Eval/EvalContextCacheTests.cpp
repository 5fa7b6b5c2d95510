/*
 * Tests the cache that keeps prepared evaluation contexts by run id. A context stays for thirty
 * minutes after its last Put or Get, each hit pushing that deadline back. Sweep and a periodic
 * timer drop expired entries. A byte bound evicts the least recently used entries, and Dispose
 * stops the timer. Each fixture test shares one io_context, a ManualClock and a cache built from
 * both, so expiry depends only on Advance calls, never on real time.
 */
#include "Morvantel.Cli.Daemon/Eval/EvalContextCache.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {
namespace {

using namespace std::chrono_literals;

// Only the run id is set, so a Get can be traced back to the Put that stored it.
EvalContextCache::ContextPtr Context(const std::string& runId) {
  auto context = std::make_shared<core::EvalContext>();
  context->EvalRunId = runId;
  return context;
}

class EvalContextCacheTest : public ::testing::Test {
 protected:
  boost::asio::io_context io_;
  platform::ManualClock clock_;
  // Built from io_ and clock_, so it must stay declared after them for both to exist first.
  EvalContextCache cache_{io_.get_executor(), clock_};
};

TEST_F(EvalContextCacheTest, AnEntryLivesThirtyMinutesAfterItsLastUseAndNotOneTickMore) {
  struct Step {
    std::chrono::nanoseconds advance;
    bool found;
  };
  // Each step waits, then asks: a found entry is refreshed, a missing one is gone for good.
  const std::vector<std::pair<std::string, std::vector<Step>>> cases = {
      {"exactly the life, twice", {{30min, true}, {30min, true}}},
      {"one tick past it", {{30min + 1ns, false}, {0ns, false}}},
      {"used every 29 minutes for three hours",
       {{29min, true},
        {29min, true},
        {29min, true},
        {29min, true},
        {29min, true},
        {29min, true},
        {6min, true}}},
  };
  // All cases share one cache and clock, so each case removes its entry at the end.
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    // "exactly the life, twice": a Get at exactly 30min still hits and restarts the life, so a
    // second 30min also hits. At 30min + 1ns the entry is gone, and a later Get does not revive
    // it. Six Gets 29 minutes apart plus one at 6min reach 180min with every Get hitting.
    cache_.Put(name, Context(name));
    for (const auto& step : steps) {
      clock_.Advance(step.advance);
      const auto found = cache_.Get(name);
      EXPECT_EQ(found != nullptr, step.found);
      if (found) {
        EXPECT_EQ(found->EvalRunId, name);
      }
    }
    // The check that Count is 0 proves a missed Get left no entry behind.
    cache_.Remove(name);
    EXPECT_EQ(cache_.Count(), 0u);
  }
}

TEST_F(EvalContextCacheTest, PutReplacesSweepRemovesOnlyExpiredAndANullRunIdIsRefused) {
  cache_.Put("old", Context("old"));
  // "old" is stored at 0 and "young" at 20min. At 30min + 1ns "old" is just past its life and
  // "young" is only 10min + 1ns old, so Sweep reports one removal.
  clock_.Advance(20min);
  cache_.Put("young", Context("first"));
  cache_.Put("young", Context("second"));
  clock_.Advance(10min + 1ns);
  EXPECT_EQ(cache_.Sweep(), 1u);
  EXPECT_EQ(cache_.Get("old"), nullptr);
  ASSERT_NE(cache_.Get("young"), nullptr);
  EXPECT_EQ(cache_.Get("young")->EvalRunId, "second");
  // Run ids compare exactly.
  EXPECT_EQ(cache_.Get("Young"), nullptr);
  // A null run id misses on Get but throws on Put, and the refused Put leaves Count at 1.
  EXPECT_EQ(cache_.Get(std::nullopt), nullptr);
  EXPECT_THROW(cache_.Put(std::nullopt, Context("x")), platform::ArgumentError);
  EXPECT_EQ(cache_.Count(), 1u);
}

TEST_F(EvalContextCacheTest, ThePreparedContextsStayWithinAGibibyteTheLeastRecentlyUsedGoingFirst) {
  // One trace held by every context: each entry counts it whole, the test allocates it once.
  const auto trace = std::make_shared<const std::string>(300u << 20, 'x');
  const auto Big = [&](const std::string& runId) {
    auto context = std::make_shared<core::EvalContext>();
    context->EvalRunId = runId;
    context->TraceJson = trace;
    return EvalContextCache::ContextPtr(context);
  };
  for (const char* run : {"a", "b", "c"}) cache_.Put(run, Big(run));
  ASSERT_NE(cache_.Get("a"), nullptr);  // used last: "b" is now the least recently used
  cache_.Put("d", Big("d"));
  EXPECT_EQ(cache_.Get("b"), nullptr);  // as after expiry: the run is not cached
  // These Gets leave "a" least recently used, so "e" evicts it.
  for (const char* run : {"a", "c", "d"}) EXPECT_NE(cache_.Get(run), nullptr) << run;
  cache_.Put("e", Big("e"));
  EXPECT_EQ(cache_.Get("a"), nullptr);
  EXPECT_EQ(cache_.Count(), 3u);
}

TEST(EvalContextCacheBoundTest, TheBoundCountsEachEntryOnceAndKeepsTheNewestEvenAlone) {
  boost::asio::io_context io;
  platform::ManualClock clock;
  const auto Sized = [](std::size_t traceBytes) {
    auto context = std::make_shared<core::EvalContext>();
    context->TraceJson = std::make_shared<const std::string>(traceBytes, 'x');
    return EvalContextCache::ContextPtr(context);
  };
  const std::size_t one = EvalContextCache::BytesOf(*Sized(1000));
  // {} keeps the default options, and the bound fits exactly three entries of this size.
  EvalContextCache cache(io.get_executor(), clock, {}, 3 * one);
  cache.Put("a", Sized(1000));
  cache.Put("a", Sized(1000));  // a replacement counts once
  cache.Put("b", Sized(1000));
  EXPECT_EQ(cache.Bytes(), 2 * one);
  cache.Remove("a");
  // Removing "a" and letting "b" expire leaves 0 bytes, showing removal and expiry both give back
  // the counted size.
  clock.Advance(31min);
  cache.Sweep();
  EXPECT_EQ(cache.Bytes(), 0u);
  cache.Put("c", Sized(1000));
  // "huge" alone exceeds 3 * one: "c" is evicted, and "huge" is kept even though it is over the
  // bound.
  cache.Put("huge", Sized(10 * 1000));
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_NE(cache.Get("huge"), nullptr);
  EXPECT_EQ(cache.Bytes(), EvalContextCache::BytesOf(*cache.Get("huge")));
}

TEST(EvalContextCacheTimerTest, TheTimerSweepsEachPeriodUntilDisposed) {
  boost::asio::io_context io;
  platform::ManualClock clock;
  // SweepPeriod drives the timer on io, while expiry is still judged by the manual clock.
  EvalContextCache cache(io.get_executor(), clock, {.Life = 30min, .SweepPeriod = 5ms});
  cache.Put("a", Context("a"));
  clock.Advance(31min);
  // Nothing but the timer removes it: no Get is made.
  while (cache.Count() != 0) io.run_one();
  cache.Put("b", Context("b"));
  clock.Advance(31min);
  cache.Dispose();
  // restart clears any stopped state from the earlier run_one calls, so run can process what is
  // left after Dispose.
  io.restart();
  io.run();  // the loop ends: no timer is left
  EXPECT_EQ(cache.Count(), 1u);
}

}  // namespace
}  // namespace morvantel::daemon

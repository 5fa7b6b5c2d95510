#pragma once
// The prepared evaluations of the daemon, by run id (compared exactly), until they are finalized,
// cancelled, or unused for longer than the sliding life (30 minutes; exactly 30 minutes is still alive).
// A sweep removes expired entries every 5 minutes, the first 5 minutes after construction.
//
// Expiry is measured on the injected clock's steady time, so a step of the wall clock neither expires nor
// revives an evaluation. A removal never affects a command that already holds the context (shared_ptr).
//
// Threads: Put, Get, Remove and Sweep are safe from any thread (one mutex around a small map, never held
// across a wait); the sweep timer runs on `executor`. Construct, Dispose and destroy on that executor.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Eval/EvalService.h"
#include "Morvantel.Cli.Core/Records/RecordKinds.h"
#include "Morvantel.Platform/Async/Clock.h"

namespace morvantel::daemon {

struct EvalContextCacheTimings {
  std::chrono::milliseconds Life{std::chrono::minutes(30)};
  std::chrono::milliseconds SweepPeriod{std::chrono::minutes(5)};
};

class EvalContextCache {
 public:
  using ContextPtr = std::shared_ptr<const core::EvalContext>;

  struct Entry {
    ContextPtr Context;
    std::chrono::steady_clock::time_point LastAccessed;
    bool operator==(const Entry&) const = default;
  };

  // Starts the sweep timer. `clock` outlives the cache.
  EvalContextCache(boost::asio::any_io_executor executor,
                   const platform::IClock& clock = platform::SystemClock::Instance(),
                   EvalContextCacheTimings timings = {});
  ~EvalContextCache();
  EvalContextCache(const EvalContextCache&) = delete;
  EvalContextCache& operator=(const EvalContextCache&) = delete;

  // Stores `context` as of now, replacing any entry of the run. Throws platform::ArgumentError for an
  // absent run id (nothing is stored).
  void Put(const core::Text& runId, ContextPtr context);
  // The context of the run and a refreshed last access, or nothing (an expired entry is removed).
  ContextPtr Get(const core::Text& runId);
  void Remove(const core::Text& runId);
  // Removes every expired entry; answers how many.
  std::size_t Sweep();
  // Stops the timer; the entries stay.
  void Dispose();

  std::size_t Count() const;

 private:
  bool Expired(const Entry& entry, std::chrono::steady_clock::time_point now) const noexcept;

  const platform::IClock& clock_;
  const EvalContextCacheTimings timings_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mutex_

  struct Timer;
  static boost::asio::awaitable<void> SweepLoopAsync(std::shared_ptr<Timer> timer,
                                                     std::chrono::milliseconds period);
  std::shared_ptr<Timer> timer_;
};

}  // namespace morvantel::daemon

#pragma once
// The prepared evaluations of the daemon, by run id (compared exactly), until they are finalized,
// cancelled, or unused for longer than the sliding life (30 minutes; exactly 30 minutes is still alive).
// A sweep removes expired entries every 5 minutes, the first 5 minutes after construction.
//
// Each entry holds a whole trace (a body of up to 512 MiB), so the entries together are bound in bytes
// (1 GiB unless told otherwise, counted by BytesOf): a Put beyond the bound drops the least recently used
// entries (a Get counts as a use) until the rest fit, and a dropped run reads as not cached, as after
// expiry. The newest entry always stays, also when it alone is over the bound.
//
// Expiry is measured on the injected clock's steady time, so a step of the wall clock neither expires nor
// revives an evaluation. A removal never affects a command that already holds the context (shared_ptr).
//
// Threads: Put, Get, Remove and Sweep are safe from any thread (one mutex around a small map, never held
// across a wait); the sweep timer runs on `executor`. Construct, Dispose and destroy on that executor.

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

  static constexpr std::size_t DefaultMaxBytes = std::size_t{1} << 30;

  struct Entry {
    ContextPtr Context;
    std::chrono::steady_clock::time_point LastAccessed;
    std::size_t Bytes = 0;
    std::list<std::string>::iterator Use;  // its place in the order of use
    bool operator==(const Entry&) const = default;
  };

  // Starts the sweep timer. `clock` outlives the cache.
  EvalContextCache(boost::asio::any_io_executor executor,
                   const platform::IClock& clock = platform::SystemClock::Instance(),
                   EvalContextCacheTimings timings = {}, std::size_t maxBytes = DefaultMaxBytes);
  ~EvalContextCache();
  EvalContextCache(const EvalContextCache&) = delete;
  EvalContextCache& operator=(const EvalContextCache&) = delete;

  // Stores `context` as of now, replacing any entry of the run, and answers the runs dropped to stay within
  // the bound, least recently used first. Throws platform::ArgumentError for an absent run id (nothing is
  // stored).
  std::vector<std::string> Put(const core::Text& runId, ContextPtr context);
  // The context of the run and a refreshed last access, or nothing (an expired entry is removed).
  ContextPtr Get(const core::Text& runId);
  void Remove(const core::Text& runId);
  // Removes every expired entry; answers how many.
  std::size_t Sweep();
  // Stops the timer; the entries stay.
  void Dispose();

  std::size_t Count() const;
  // What the entries hold together, as BytesOf counts it.
  std::size_t Bytes() const;
  // The bytes a context holds: its texts (the trace above all) and their records.
  static std::size_t BytesOf(const core::EvalContext& context) noexcept;

 private:
  using Entries = std::unordered_map<std::string, Entry>;
  bool Expired(const Entry& entry, std::chrono::steady_clock::time_point now) const noexcept;
  Entries::iterator Erase(Entries::iterator it);  // with mutex_ held

  const platform::IClock& clock_;
  const EvalContextCacheTimings timings_;
  const std::size_t maxBytes_;
  mutable std::mutex mutex_;
  Entries entries_;                  // guarded by mutex_
  std::list<std::string> useOrder_;  // run ids, least recently used first; guarded by mutex_
  std::size_t bytes_ = 0;            // guarded by mutex_

  struct Timer;
  static boost::asio::awaitable<void> SweepLoopAsync(std::shared_ptr<Timer> timer,
                                                     std::chrono::milliseconds period);
  std::shared_ptr<Timer> timer_;
};

}  // namespace morvantel::daemon

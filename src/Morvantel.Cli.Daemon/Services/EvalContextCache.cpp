/*
 * Keeps shared evaluation contexts by run id under one mutex, each stamped with the steady time of
 * its last Put or Get, and drops entries idle past the configured life when Get meets them or the
 * periodic sweep runs. A detached coroutine owns a shared Timer and calls Sweep through its Owner
 * pointer after each period. Dispose, which the destructor also runs, clears that pointer and
 * cancels the wait, so the loop ends without reaching a destroyed cache.
 */
#include "Morvantel.Cli.Daemon/Services/EvalContextCache.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

namespace asio = boost::asio;

// The sweep loop's own state: the loop holds it, the cache only stops it.
struct EvalContextCache::Timer {
  explicit Timer(asio::any_io_executor executor) : Wait(std::move(executor)) {}
  asio::steady_timer Wait;
  bool Stopped = false;
  EvalContextCache* Owner = nullptr;  // null once stopped; read on the executor only
};

EvalContextCache::EvalContextCache(asio::any_io_executor executor, const platform::IClock& clock,
                                   EvalContextCacheTimings timings)
    : clock_(clock), timings_(timings), timer_(std::make_shared<Timer>(executor)) {
  // The loop reaches the cache only through this pointer, which Dispose nulls.
  timer_->Owner = this;
  asio::co_spawn(executor, SweepLoopAsync(timer_, timings_.SweepPeriod), asio::detached);
}

EvalContextCache::~EvalContextCache() {
  Dispose();
}

void EvalContextCache::Dispose() {
  // Idempotent: the destructor runs it again after an explicit Dispose.
  if (timer_->Stopped) return;
  timer_->Stopped = true;
  timer_->Owner = nullptr;
  timer_->Wait.cancel();
}

bool EvalContextCache::Expired(const Entry& entry, std::chrono::steady_clock::time_point now) const noexcept {
  // Strictly greater: with a 30-minute life, an entry touched exactly 30 minutes ago is kept, and
  // one touched 30 minutes and 1 ms ago expires.
  return now - entry.LastAccessed > timings_.Life;
}

void EvalContextCache::Put(const core::Text& runId, ContextPtr context) {
  if (!runId) throw platform::ArgumentError("Value cannot be null. (Parameter 'key')", "key");
  const auto now = clock_.SteadyNow();
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(*runId, Entry{std::move(context), now});
}

EvalContextCache::ContextPtr EvalContextCache::Get(const core::Text& runId) {
  if (!runId) return nullptr;
  const auto now = clock_.SteadyNow();
  // One lock covers the read and the refresh or removal, so a concurrent Put is never undone.
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(*runId);
  if (it == entries_.end()) return nullptr;
  if (Expired(it->second, now)) {
    entries_.erase(it);
    return nullptr;
  }
  it->second.LastAccessed = now;
  return it->second.Context;
}

void EvalContextCache::Remove(const core::Text& runId) {
  if (!runId) return;
  std::lock_guard lock(mutex_);
  entries_.erase(*runId);
}

std::size_t EvalContextCache::Sweep() {
  const auto now = clock_.SteadyNow();
  std::lock_guard lock(mutex_);
  // Expired compares against one `now`, read before locking, so every entry is judged at the same
  // instant.
  return std::erase_if(entries_, [&](const auto& item) { return Expired(item.second, now); });
}

std::size_t EvalContextCache::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

asio::awaitable<void> EvalContextCache::SweepLoopAsync(std::shared_ptr<Timer> timer,
                                                       std::chrono::milliseconds period) {
  while (!timer->Stopped) {
    timer->Wait.expires_after(period);
    boost::system::error_code error;
    // redirect_error keeps a cancelled wait from throwing; the flags below decide whether the loop
    // ends.
    co_await timer->Wait.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (timer->Stopped || !timer->Owner) co_return;
    timer->Owner->Sweep();
  }
}

}  // namespace morvantel::daemon

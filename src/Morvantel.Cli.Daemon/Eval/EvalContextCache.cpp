/*
 * Keeps evaluation contexts by run id, bounded by age and by an estimated byte total. Each entry
 * records its last access and its place in useOrder_, a list from least to most recently used; Put
 * evicts from the front until the total fits, Get refreshes both or removes an expired entry, and
 * a sweep coroutine started by the constructor removes expired entries every SweepPeriod. The
 * coroutine shares the Timer; Dispose, also run by the destructor, stops it without the loop
 * touching the cache again.
 */
#include "Morvantel.Cli.Daemon/Eval/EvalContextCache.h"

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
                                   EvalContextCacheTimings timings, std::size_t maxBytes)
    : clock_(clock), timings_(timings), maxBytes_(maxBytes), timer_(std::make_shared<Timer>(executor)) {
  // Owner is set before the loop is spawned; the loop reads it only after its first wait.
  timer_->Owner = this;
  asio::co_spawn(executor, SweepLoopAsync(timer_, timings_.SweepPeriod), asio::detached);
}

EvalContextCache::~EvalContextCache() {
  Dispose();
}

void EvalContextCache::Dispose() {
  // A second Dispose, such as the destructor's after an explicit call, does nothing.
  if (timer_->Stopped) return;
  timer_->Stopped = true;
  timer_->Owner = nullptr;
  // Stopped and Owner are set before the cancel, so the woken loop returns without reaching a
  // cache that may already be destroyed.
  timer_->Wait.cancel();
}

bool EvalContextCache::Expired(const Entry& entry, std::chrono::steady_clock::time_point now) const noexcept {
  // Strictly greater: an entry exactly Life old is still kept.
  return now - entry.LastAccessed > timings_.Life;
}

// An estimate: the struct sizes plus the lengths of the text held, ignoring string capacity; a
// null question adds only its pointer's size.
std::size_t EvalContextCache::BytesOf(const core::EvalContext& context) noexcept {
  const auto text = [](const core::Text& value) { return value ? value->size() : 0; };
  std::size_t bytes = sizeof context + context.EvalRunId.size() + context.EncodedSessionId.size() +
                      text(context.SessionId) + text(context.Model) + context.PromptTemplate.size() +
                      context.ToolsPromptTemplate.size();
  if (context.TraceJson) bytes += sizeof(std::string) + context.TraceJson->size();
  // When PromptTrace equals TraceJson it adds nothing, so the same trace is not counted twice.
  if (context.PromptTrace && context.PromptTrace != context.TraceJson)
    bytes += sizeof(std::string) + context.PromptTrace->size();
  if (context.SessionChain) {
    for (const auto& id : *context.SessionChain) bytes += sizeof id + text(id);
  }
  for (const auto& question : context.Questions) {
    bytes += sizeof question;
    if (!question) continue;
    for (const auto* member :
         {&question->Category(), &question->Id(), &question->Text(), &question->Prompt()})
      bytes += text(*member);
  }
  return bytes;
}

// Keeps bytes_, useOrder_ and entries_ in step; returns the next iterator so Sweep can erase while
// walking.
EvalContextCache::Entries::iterator EvalContextCache::Erase(Entries::iterator it) {
  bytes_ -= it->second.Bytes;
  useOrder_.erase(it->second.Use);
  return entries_.erase(it);
}

std::vector<std::string> EvalContextCache::Put(const core::Text& runId, ContextPtr context) {
  if (!runId) throw platform::ArgumentError("Value cannot be null. (Parameter 'key')", "key");
  const auto now = clock_.SteadyNow();
  // Sized before the lock is taken; a null context is stored with 0 bytes.
  const std::size_t bytes = context ? BytesOf(*context) : 0;
  std::lock_guard lock(mutex_);
  // A replaced entry is removed first, so its old bytes and place in the use order do not linger.
  if (const auto it = entries_.find(*runId); it != entries_.end()) Erase(it);
  const auto use = useOrder_.insert(useOrder_.end(), *runId);
  entries_.emplace(*runId, Entry{std::move(context), now, bytes, use});
  bytes_ += bytes;
  std::vector<std::string> dropped;
  // Stops at the new entry, so a context bigger than maxBytes_ stays alone. Example: maxBytes_
  // 100, A 40 and B 50 held, C 30 put: 120, A dropped, 80, returns ["A"].
  while (bytes_ > maxBytes_ && useOrder_.front() != *runId) {
    dropped.push_back(useOrder_.front());
    Erase(entries_.find(useOrder_.front()));
  }
  return dropped;
}

EvalContextCache::ContextPtr EvalContextCache::Get(const core::Text& runId) {
  // A null id gives nullptr here, where Put throws.
  if (!runId) return nullptr;
  const auto now = clock_.SteadyNow();
  // One lock covers the read and the refresh or removal, so a concurrent Put is never undone.
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(*runId);
  if (it == entries_.end()) return nullptr;
  if (Expired(it->second, now)) {
    Erase(it);
    return nullptr;
  }
  it->second.LastAccessed = now;
  // splice moves the node to the back without invalidating the iterator stored in the entry.
  useOrder_.splice(useOrder_.end(), useOrder_, it->second.Use);
  return it->second.Context;
}

void EvalContextCache::Remove(const core::Text& runId) {
  if (!runId) return;
  std::lock_guard lock(mutex_);
  if (const auto it = entries_.find(*runId); it != entries_.end()) Erase(it);
}

std::size_t EvalContextCache::Sweep() {
  const auto now = clock_.SteadyNow();
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (Expired(it->second, now)) {
      it = Erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::size_t EvalContextCache::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t EvalContextCache::Bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

asio::awaitable<void> EvalContextCache::SweepLoopAsync(std::shared_ptr<Timer> timer,
                                                       std::chrono::milliseconds period) {
  while (!timer->Stopped) {
    timer->Wait.expires_after(period);
    boost::system::error_code error;
    co_await timer->Wait.async_wait(asio::redirect_error(asio::use_awaitable, error));
    // The wait's error is ignored; a cancel is recognised through Stopped, and the shared Timer
    // keeps this check valid after the cache is gone.
    if (timer->Stopped || !timer->Owner) co_return;
    timer->Owner->Sweep();
  }
}

}  // namespace morvantel::daemon

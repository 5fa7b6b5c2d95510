/*
 * Counts permits in a plain integer and parks waiters on one AsyncSignal: AcquireAsync retries
 * TryAcquire after each wake, and LockAsync or TryLock wrap a taken permit in a Permit that gives
 * it back.
 */
#include "Morvantel.Platform/Async/AsyncSemaphore.h"

namespace morvantel::platform {

AsyncSemaphore::AsyncSemaphore(asio::any_io_executor executor, std::size_t permits)
    : permits_(permits), released_(std::move(executor)) {}

bool AsyncSemaphore::TryAcquire() {
  if (permits_ == 0) return false;
  --permits_;
  return true;
}

asio::awaitable<void> AsyncSemaphore::AcquireAsync(CancellationToken token) {
  while (!TryAcquire()) co_await released_.WaitAsync(token);
}

void AsyncSemaphore::Release() {
  ++permits_;
  // Every waiter wakes and retries; when one permit is freed, only the first to resume takes it
  // and the rest wait again.
  released_.NotifyAll();
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::LockAsync(CancellationToken token) {
  co_await AcquireAsync(token);
  co_return Permit(this);
}

std::optional<AsyncSemaphore::Permit> AsyncSemaphore::TryLock() {
  if (!TryAcquire()) return std::nullopt;
  return Permit(this);
}

}  // namespace morvantel::platform

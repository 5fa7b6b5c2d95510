#pragma once
// A counting semaphore for coroutines on one executor; with one permit it is an async mutex that may
// be held across co_await. Not thread-safe: use it from the executor's thread only. Waiters are
// served in no particular order.

#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/AsyncSignal.h"

namespace morvantel::platform {

class AsyncSemaphore {
 public:
  AsyncSemaphore(asio::any_io_executor executor, std::size_t permits);

  // Takes a permit, waiting for one. Throws OperationCanceledError when `token` fires first.
  asio::awaitable<void> AcquireAsync(CancellationToken token = {});
  bool TryAcquire();
  void Release();
  std::size_t Available() const { return permits_; }

  // Releases the permit it holds when it ends.
  class Permit {
   public:
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_ != nullptr) owner_->Release();
    }

   private:
    AsyncSemaphore* owner_;
  };
  asio::awaitable<Permit> LockAsync(CancellationToken token = {});
  // A permit when one is free, without waiting.
  std::optional<Permit> TryLock();

 private:
  std::size_t permits_;
  AsyncSignal released_;
};

}  // namespace morvantel::platform

#pragma once
// A notify-all condition for coroutines on one executor: waiters sleep until the next NotifyAll.
// Not thread-safe: create, wait and notify on the executor's thread only. A waiter rechecks its own
// condition after waking (notifications are not counted).

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"

namespace morvantel::platform {

class AsyncSignal {
 public:
  explicit AsyncSignal(asio::any_io_executor executor);

  // Returns after the next NotifyAll. Throws OperationCanceledError when `token` fires or the coroutine
  // is cancelled first.
  asio::awaitable<void> WaitAsync(CancellationToken token = {});
  void NotifyAll();

 private:
  // Stays at the far future: cancelling its waits is the notification, and resetting the expiry
  // would itself wake every waiter.
  asio::steady_timer timer_;
  std::uint64_t generation_ = 0;
};

}  // namespace morvantel::platform

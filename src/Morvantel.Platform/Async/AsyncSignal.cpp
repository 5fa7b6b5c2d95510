/*
 * Turns a timer that never expires into a broadcast: NotifyAll bumps a generation and cancels the
 * pending waits, and each waiter checks whether the generation moved.
 */
#include "Morvantel.Platform/Async/AsyncSignal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvantel::platform {

AsyncSignal::AsyncSignal(asio::any_io_executor executor) : timer_(std::move(executor)) {
  timer_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<void> AsyncSignal::WaitAsync(CancellationToken token) {
  token.ThrowIfCancellationRequested();
  const std::uint64_t seen = generation_;
  auto state = co_await asio::this_coro::cancellation_state;
  CancellationBridge bridge(timer_.get_executor(), token, state.slot());
  co_await timer_.async_wait(asio::bind_cancellation_slot(bridge.Slot(), asio::as_tuple(asio::use_awaitable)));
  // An unchanged generation means the wait was ended by the token or by the coroutine's own
  // cancellation, not by NotifyAll.
  if (generation_ == seen) throw OperationCanceledError();
}

void AsyncSignal::NotifyAll() {
  ++generation_;
  timer_.cancel();
}

}  // namespace morvantel::platform

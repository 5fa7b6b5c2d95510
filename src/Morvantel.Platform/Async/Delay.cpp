/*
 * Waits on a local steady timer whose cancellation slot is driven by a CancellationBridge, fed by
 * both the token and the coroutine's own slot.
 */
#include "Morvantel.Platform/Async/Delay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace morvantel::platform {

asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration delay, CancellationToken token) {
  token.ThrowIfCancellationRequested();
  auto executor = co_await asio::this_coro::executor;
  auto state = co_await asio::this_coro::cancellation_state;
  asio::steady_timer timer(executor, delay);
  CancellationBridge bridge(executor, token, state.slot());
  auto [error] = co_await timer.async_wait(
      asio::bind_cancellation_slot(bridge.Slot(), asio::as_tuple(asio::use_awaitable)));
  // as_tuple turns the abort into a code; any error, operation_aborted included, becomes
  // OperationCanceledError.
  if (error) throw OperationCanceledError();
}

}  // namespace morvantel::platform

#pragma once
// Waiting that a token, or the awaiting coroutine's own cancellation, can end early.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"

namespace morvantel::platform {

// Waits `delay` on the current executor. Throws OperationCanceledError when `token` fires first or
// the coroutine is cancelled. A zero or negative delay still yields to the loop once.
asio::awaitable<void> DelayAsync(std::chrono::steady_clock::duration delay, CancellationToken token = {});

// Runs `operation` in a child coroutine that `token` cancels: the operations it awaits are aborted and
// the result is OperationCanceledError. Other errors pass through unchanged.
template <class T>
asio::awaitable<T> WithCancellation(asio::awaitable<T> operation, CancellationToken token) {
  token.ThrowIfCancellationRequested();
  auto executor = co_await asio::this_coro::executor;
  auto state = co_await asio::this_coro::cancellation_state;
  CancellationBridge bridge(executor, token, state.slot());
  try {
    co_return co_await asio::co_spawn(executor, std::move(operation),
                                      asio::bind_cancellation_slot(bridge.Slot(), asio::use_awaitable));
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted && token.IsCancellationRequested())
      throw OperationCanceledError();
    throw;
  }
}

}  // namespace morvantel::platform

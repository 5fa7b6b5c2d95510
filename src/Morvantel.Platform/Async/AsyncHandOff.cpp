/*
 * Parks the single awaiting coroutine's completion handler in a type-erased Waiter. Resume
 * completes it inline, while Notify, cancellation and the destructor post it to the executor. Take
 * moves the waiter out and disconnects its cancellation slot before anything runs it, so each
 * handler completes once and the woken coroutine may park again at once.
 */
#include "Morvantel.Platform/Async/AsyncHandOff.h"

#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/Invariant.h"

namespace morvantel::platform {

template <class Handler>
struct AsyncHandOff::WaiterFor final : Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}
  void Complete(boost::system::error_code error) override { std::move(handler)(error); }
  void Post(const asio::any_io_executor& executor, boost::system::error_code error) override {
    asio::post(executor, asio::append(std::move(handler), error));
  }
  Handler handler;
};

AsyncHandOff::AsyncHandOff(asio::any_io_executor executor) : executor_(std::move(executor)) {}

AsyncHandOff::~AsyncHandOff() {
  // The destructor posts rather than completes, so the waiter runs after this object is gone.
  if (auto waiter = Take(false)) waiter->Post(executor_, asio::error::operation_aborted);
}

template <class Handler>
void AsyncHandOff::Park(Handler handler) {
  MORVANTEL_INVARIANT(!waiter_);
  // The slot is read before the handler is moved into the waiter.
  slot_ = asio::get_associated_cancellation_slot(handler);
  waiter_ = std::make_unique<WaiterFor<Handler>>(std::move(handler));
  if (slot_.is_connected()) {
    slot_.assign([this](asio::cancellation_type) {
      // Cancellation posts operation_aborted, which WaitAsync turns into OperationCanceledError.
      if (auto waiter = Take(true)) waiter->Post(executor_, asio::error::operation_aborted);
    });
  }
}

std::unique_ptr<AsyncHandOff::Waiter> AsyncHandOff::Take(bool fromCancellation) {
  // Clearing the slot from inside its own handler would destroy the handler while it runs.
  if (!fromCancellation && slot_.is_connected()) slot_.clear();
  slot_ = {};
  return std::move(waiter_);
}

asio::awaitable<void> AsyncHandOff::WaitAsync() {
  auto token = asio::as_tuple(asio::use_awaitable);
  // as_tuple delivers the error code as a value instead of throwing it.
  auto [error] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this](auto handler) { Park(std::move(handler)); }, token);
  if (error) throw OperationCanceledError();
}

void AsyncHandOff::Resume() {
  // The waiter may end its owner, and this object with it: nothing of it is used after the call.
  if (auto waiter = Take(false)) waiter->Complete({});
}

void AsyncHandOff::Notify() {
  if (auto waiter = Take(false)) waiter->Post(executor_, {});
}

}  // namespace morvantel::platform

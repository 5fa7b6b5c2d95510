#include "Morvantel.Platform/Async/TaskGroup.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "Morvantel.Platform/Async/AsyncSignal.h"

namespace morvantel::platform {

namespace {

// How a task ends when the group cancels it: our own error, or Asio's for an operation of its own.
bool IsCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OperationCanceledError&) {
    return true;
  } catch (const boost::system::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

}  // namespace

struct TaskGroup::State {
  State(asio::any_io_executor executor, ErrorHandler onError)
      : Executor(executor), OnError(std::move(onError)), Changed(executor) {}

  asio::any_io_executor Executor;
  ErrorHandler OnError;
  StopSource Stop;
  std::size_t Running = 0;
  AsyncSignal Changed;

  void Ended() noexcept {
    --Running;
    Changed.NotifyAll();
  }

  void Report(std::exception_ptr error) noexcept {
    if (!OnError) return;
    try {
      OnError(std::move(error));
    } catch (...) {
    }
  }
};

TaskGroup::Track::Track(const std::shared_ptr<State>& state) noexcept : state_(state) {
  ++state_->Running;
}

TaskGroup::Track::~Track() {
  state_->Ended();
}

TaskGroup::TaskGroup(asio::any_io_executor executor, ErrorHandler onError)
    : state_(std::make_shared<State>(std::move(executor), std::move(onError))) {}

TaskGroup::~TaskGroup() {
  state_->Stop.RequestStop();
}

void TaskGroup::Spawn(asio::awaitable<void> task) {
  ++state_->Running;
  // One frame of Asio's, under a slot that the group's stop cancels: a task spawned before (or after) a
  // Cancel still starts, so that what it does in any case (waking its waiters, say) is done; its first wait
  // then ends. The completion handler holds the bridge, so the slot lives until the task has ended. It is
  // not called when the frame could not even start (the executor is shutting down).
  auto bridge = std::make_unique<CancellationBridge>(state_->Executor, state_->Stop.Token());
  const asio::cancellation_slot slot = bridge->Slot();
  asio::co_spawn(state_->Executor, std::move(task),
                 asio::bind_cancellation_slot(
                     slot, [state = state_, bridge = std::move(bridge)](std::exception_ptr error) noexcept {
                       if (error && !(state->Stop.StopRequested() && IsCancellation(error))) state->Report(error);
                       state->Ended();
                     }));
}

void TaskGroup::Cancel() noexcept {
  state_->Stop.RequestStop();
}

bool TaskGroup::IsCancelled() const noexcept {
  return state_->Stop.StopRequested();
}

CancellationToken TaskGroup::Token() const {
  return state_->Stop.Token();
}

std::size_t TaskGroup::Count() const noexcept {
  return state_->Running;
}

asio::awaitable<void> TaskGroup::JoinAsync() {
  const auto state = state_;
  while (state->Running > 0) co_await state->Changed.WaitAsync();
}

asio::awaitable<bool> TaskGroup::JoinAsync(std::chrono::steady_clock::duration limit) {
  const auto state = state_;
  TimeoutSource deadline(state->Executor, limit);
  try {
    while (state->Running > 0) co_await state->Changed.WaitAsync(deadline.Token());
  } catch (const OperationCanceledError&) {
    if (!deadline.TimedOut()) throw;
  }
  co_return state->Running == 0;
}

}  // namespace morvantel::platform

#pragma once
// Coroutines started together and ended together. Every task started through a group is tracked until
// it ends; Cancel ends them all; JoinAsync awaits them, with a deadline where a task that will not end
// must not hold a shutdown. An exception that escapes a spawned task goes to the group's error handler
// and no further: none is lost, none is rethrown into a detached frame.
//
// Cancelling fires the group's token (for tasks that watch it) and cancels each task's coroutine as Asio
// cancels one: the operation it awaits ends (OperationCanceledError from our own waits and transfers),
// and so does every later wait. A task spawned after Cancel still starts, and is cancelled the same way
// (so what it does whatever happens, such as waking its waiters, is done). Ending with a cancellation
// after Cancel is the ordinary end of a task and is not reported.
//
// Threading: lives on `executor` (the loop); Spawn, RunAsync, Cancel, Count and JoinAsync there only.
// Tasks run on `executor`.
//
// Lifetime: tasks do not refer to the group, only to its shared state. Destroying the group cancels the
// tasks still running; they end on their own afterwards and may still call the error handler, so the
// handler holds values (a logger), never a reference to the group's owner.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Async/Delay.h"

namespace morvantel::platform {

class TaskGroup {
 public:
  // Called on the loop with what escaped a spawned task; must not throw (what it throws is dropped).
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  TaskGroup(asio::any_io_executor executor, ErrorHandler onError);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on the group's executor, nobody awaiting it. Counted from this call on.
  void Spawn(asio::awaitable<void> task);

  // Runs `task` tracked by the group and awaits it: its result or exception goes to the caller (a
  // cancellation by the group as OperationCanceledError, at once when the group is already cancelled),
  // never to the handler.
  template <class T>
  asio::awaitable<T> RunAsync(asio::awaitable<T> task) {
    Track track(state_);
    co_return co_await WithCancellation(std::move(task), Token());
  }

  void Cancel() noexcept;
  bool IsCancelled() const noexcept;
  // Fires on Cancel (and when the group is destroyed).
  CancellationToken Token() const;

  // Tasks started and not yet ended.
  std::size_t Count() const noexcept;

  // Returns once every task has ended, those started meanwhile included. Throws OperationCanceledError
  // when the awaiting coroutine is cancelled.
  asio::awaitable<void> JoinAsync();
  // The same, giving up after `limit`: true when every task had ended, false when some still run.
  asio::awaitable<bool> JoinAsync(std::chrono::steady_clock::duration limit);

 private:
  struct State;
  // Counts a task of RunAsync for as long as it runs.
  class Track {
   public:
    explicit Track(const std::shared_ptr<State>& state) noexcept;
    ~Track();
    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace morvantel::platform

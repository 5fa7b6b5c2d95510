#pragma once
// Where one coroutine waits for work that others hand it (a writer for its queue, a sender for its chunks).
// Resume runs the waiting coroutine at once, inside the caller, up to its next wait; Notify lets it run
// after the caller's handler, as AsyncSignal does. Resuming saves the hop through the loop's queue, and
// with it the reactor poll that the loop makes before every queued handler: on a keystroke's path each
// hop costs as much as a system call. Resume only where the caller's state is whole and nothing of it is
// used after the call that the coroutine could change.
//
// One waiter at a time. Not thread-safe: create, wait, resume and notify on the executor's thread only. A
// waiter rechecks its own condition after waking (wakes are not counted; one without a waiter does
// nothing).

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

namespace morvantel::platform {

namespace asio = boost::asio;

class AsyncHandOff {
 public:
  explicit AsyncHandOff(asio::any_io_executor executor);
  // A waiter still there ends with OperationCanceledError, after the destructor's caller's handler.
  ~AsyncHandOff();
  AsyncHandOff(const AsyncHandOff&) = delete;
  AsyncHandOff& operator=(const AsyncHandOff&) = delete;

  // Returns once resumed or notified. Throws OperationCanceledError when the awaiting coroutine is
  // cancelled first.
  asio::awaitable<void> WaitAsync();
  // Runs the waiter now, up to its next wait; nothing when none waits.
  void Resume();
  // Runs the waiter after the current handler; nothing when none waits.
  void Notify();

  bool HasWaiter() const noexcept { return waiter_ != nullptr; }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void Complete(boost::system::error_code error) = 0;
    virtual void Post(const asio::any_io_executor& executor, boost::system::error_code error) = 0;
  };
  template <class Handler>
  struct WaiterFor;
  template <class Handler>
  void Park(Handler handler);
  // The waiter, its cancellation handler removed unless it is the one running.
  std::unique_ptr<Waiter> Take(bool fromCancellation);

  asio::any_io_executor executor_;
  std::unique_ptr<Waiter> waiter_;
  asio::cancellation_slot slot_;
};

}  // namespace morvantel::platform

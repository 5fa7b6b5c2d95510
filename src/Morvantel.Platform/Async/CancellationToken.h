#pragma once
// Cancellation for the daemon's work: a `StopSource` fires, every `CancellationToken` taken from it
// sees the request. Tokens are cheap values; a default token never fires.
//
// Stop callbacks run synchronously on the thread that requests the stop, so everything registered
// here only posts work to an executor; none of it takes a lock or runs long code.

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::platform {

namespace asio = boost::asio;

class CancellationToken {
 public:
  CancellationToken() = default;
  explicit CancellationToken(std::stop_token token) : token_(std::move(token)) {}

  static CancellationToken None() { return {}; }

  bool IsCancellationRequested() const noexcept { return token_.stop_requested(); }
  bool CanBeCanceled() const noexcept { return token_.stop_possible(); }
  // Throws OperationCanceledError when cancellation has been requested.
  void ThrowIfCancellationRequested() const;
  const std::stop_token& StopToken() const noexcept { return token_; }

 private:
  std::stop_token token_;
};

// Owns the right to cancel. Copies share one state (like std::stop_source).
class StopSource {
 public:
  StopSource() = default;

  CancellationToken Token() const { return CancellationToken(source_.get_token()); }
  // Returns true for the call that made the request.
  bool RequestStop() noexcept { return source_.request_stop(); }
  bool StopRequested() const noexcept { return source_.stop_requested(); }

 private:
  std::stop_source source_;
};

// A source that also fires when any of its parents fires. Not copyable: it holds the callbacks
// registered on the parents, which end with it.
class LinkedStopSource {
 public:
  explicit LinkedStopSource(const CancellationToken& parent);
  LinkedStopSource(const CancellationToken& first, const CancellationToken& second);
  LinkedStopSource(const LinkedStopSource&) = delete;
  LinkedStopSource& operator=(const LinkedStopSource&) = delete;

  CancellationToken Token() const { return source_.Token(); }
  bool RequestStop() noexcept { return source_.RequestStop(); }
  bool StopRequested() const noexcept { return source_.StopRequested(); }

 private:
  struct Forward {
    StopSource source;
    void operator()() noexcept { source.RequestStop(); }
  };
  StopSource source_;
  std::optional<std::stop_callback<Forward>> first_;
  std::optional<std::stop_callback<Forward>> second_;
};

// A token that fires when its parent fires or when a time-out ends, and remembers which came first,
// so a caller can tell "my deadline passed" from "I was asked to stop".
//
// Lives on `executor`'s thread (the timer's handler runs there). The time-out ends with the object.
class TimeoutSource {
 public:
  enum class Fired { None, Parent, Timeout };

  TimeoutSource(asio::any_io_executor executor, std::chrono::steady_clock::duration timeout,
                const CancellationToken& parent = {});
  ~TimeoutSource();
  TimeoutSource(const TimeoutSource&) = delete;
  TimeoutSource& operator=(const TimeoutSource&) = delete;

  CancellationToken Token() const;
  Fired WhichFired() const noexcept;
  bool TimedOut() const noexcept { return WhichFired() == Fired::Timeout; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Bridges a token to Asio's per-operation cancellation: bind `Slot()` to an operation
// (asio::bind_cancellation_slot) and the operation is cancelled when the token fires. The emit is
// posted to `executor`, the thread the operation runs on. Create it, start the operation, keep it
// alive until the operation completes.
//
// Binding a slot of our own hides the coroutine's own cancellation from the operation, so pass the
// coroutine's slot as `outer` (co_await asio::this_coro::cancellation_state, then .slot()): its
// cancellation is forwarded too, and the bridge takes the slot back when it ends.
class CancellationBridge {
 public:
  CancellationBridge(asio::any_io_executor executor, const CancellationToken& token,
                     asio::cancellation_slot outer = {});
  ~CancellationBridge();
  CancellationBridge(const CancellationBridge&) = delete;
  CancellationBridge& operator=(const CancellationBridge&) = delete;

  asio::cancellation_slot Slot();

 private:
  struct State;
  struct Post {
    std::shared_ptr<State> state;
    void operator()() noexcept;
  };
  std::shared_ptr<State> state_;
  asio::cancellation_slot outer_;
  std::optional<std::stop_callback<Post>> callback_;
};

}  // namespace morvantel::platform

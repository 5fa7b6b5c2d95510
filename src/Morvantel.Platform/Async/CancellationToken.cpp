/*
 * Implements the linked, time-out and bridging sources. Each registers std::stop_callback objects
 * on parent tokens that only forward a stop. The time-out source and the bridge keep their mutable
 * parts in a shared State. The timer handler and posted emits hold their own share of it, so they
 * still find it alive after the owning object is gone.
 */
#include "Morvantel.Platform/Async/CancellationToken.h"

#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace morvantel::platform {

void CancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCanceledError();
}

LinkedStopSource::LinkedStopSource(const CancellationToken& parent) {
  // source_ is declared before first_ and second_, so it exists when Forward copies it. The copies
  // share one stop state, so a parent's stop stops this source. A parent that has already stopped
  // runs the callback here, in the constructor.
  first_.emplace(parent.StopToken(), Forward{source_});
}

LinkedStopSource::LinkedStopSource(const CancellationToken& first, const CancellationToken& second) {
  first_.emplace(first.StopToken(), Forward{source_});
  second_.emplace(second.StopToken(), Forward{source_});
}

struct TimeoutSource::State {
  explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}

  asio::steady_timer timer;
  StopSource source;
  std::atomic<Fired> fired{Fired::None};
  // Holds a raw pointer to this state: it is destroyed with the state, and destroying a
  // std::stop_callback waits for a run of it on another thread to end.
  std::optional<std::stop_callback<std::function<void()>>> onParent;

  void Fire(Fired why) noexcept {
    Fired expected = Fired::None;
    // Only the first of Parent or Timeout is recorded and stops the source; a later Fire leaves
    // fired unchanged.
    if (fired.compare_exchange_strong(expected, why)) source.RequestStop();
  }
};

TimeoutSource::TimeoutSource(asio::any_io_executor executor, std::chrono::steady_clock::duration timeout,
                             const CancellationToken& parent)
    : state_(std::make_shared<State>(std::move(executor))) {
  State* raw = state_.get();
  // A raw pointer, not state_, keeps the state from owning itself; the destructor resets onParent
  // while the state is still held.
  state_->onParent.emplace(parent.StopToken(), std::function<void()>([raw] { raw->Fire(Fired::Parent); }));
  state_->timer.expires_after(timeout);
  state_->timer.async_wait([state = state_](const boost::system::error_code& error) {
    // Any error, such as operation_aborted from the destructor's cancel, means no time-out is
    // recorded.
    if (!error) state->Fire(Fired::Timeout);
  });
}

TimeoutSource::~TimeoutSource() {
  // Unregistering first stops the parent from calling Fire; the timer handler keeps its own share
  // of the state.
  state_->onParent.reset();
  state_->timer.cancel();
}

CancellationToken TimeoutSource::Token() const { return state_->source.Token(); }

TimeoutSource::Fired TimeoutSource::WhichFired() const noexcept { return state_->fired.load(); }

struct CancellationBridge::State {
  explicit State(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  bool alive = true;  // touched on the executor's thread only
};

void CancellationBridge::Post::operator()() noexcept {
  try {
    // The stop callback may run on any thread, so the emit is posted to the executor, where alive
    // is read and written.
    asio::post(state->executor, [state = state]() {
      if (state->alive) state->signal.emit(asio::cancellation_type::terminal);
    });
  } catch (...) {
    // Posting only fails when the executor is gone, and then nothing is left to cancel.
  }
}

CancellationBridge::CancellationBridge(asio::any_io_executor executor, const CancellationToken& token,
                                       asio::cancellation_slot outer)
    : state_(std::make_shared<State>(std::move(executor))), outer_(outer) {
  // Forwards the coroutine's own cancellation, keeping its type, into the signal bound to the
  // operation.
  if (outer_.is_connected()) {
    outer_.assign([state = state_](asio::cancellation_type type) {
      if (state->alive) state->signal.emit(type);
    });
  }
  callback_.emplace(token.StopToken(), Post{state_});
}

CancellationBridge::~CancellationBridge() {
  // The stop callback is dropped first and the outer slot handed back; then alive is cleared, so
  // emits posted earlier do nothing when they run.
  callback_.reset();
  if (outer_.is_connected()) outer_.clear();
  state_->alive = false;
}

asio::cancellation_slot CancellationBridge::Slot() { return state_->signal.slot(); }

}  // namespace morvantel::platform

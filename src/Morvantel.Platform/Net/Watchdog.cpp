/*
 * Runs an abort action once, when a time-out or a cancellation token fires first, and maps an
 * operation's failure to OperationCanceledError or HttpRequestError. Both triggers reach the
 * shared State only through weak pointers, on the given executor.
 */
#include "Morvantel.Platform/Net/Watchdog.h"

#include <string>

#include <boost/asio/post.hpp>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::platform::net {

// Shared, so a late timer or stop handler finds it gone rather than touching a destroyed Watchdog.
struct Watchdog::State {
  std::function<void()> Abort;
  bool Fired = false;
  bool TimedOut = false;
  bool Canceled = false;
  void Fire(bool timedOut) {
    // Only the first trigger counts: the other flag stays false, and the abort never runs twice.
    if (Fired) return;
    Fired = true;
    (timedOut ? TimedOut : Canceled) = true;
    if (Abort) Abort();
  }
};

Watchdog::Watchdog(asio::any_io_executor executor, std::chrono::milliseconds timeout,
                   const CancellationToken& token)
    : state_(std::make_shared<State>()), timer_(executor) {
  if (timeout.count() > 0) {
    timer_.expires_after(timeout);
    timer_.async_wait([weak = std::weak_ptr<State>(state_)](boost::system::error_code ec) {
      // Cancelled by the destructor: no firing.
      if (ec) return;
      if (auto state = weak.lock()) state->Fire(true);
    });
  }
  callback_.emplace(token.StopToken(), Post{executor, state_});
}

Watchdog::~Watchdog() {
  // Before the timer: the stop_callback's destructor waits for a callback already running, so no
  // Post follows.
  callback_.reset();
  timer_.cancel();
}

void Watchdog::SetAbort(std::function<void()> abort) {
  state_->Abort = std::move(abort);
  // Covers a trigger that came before the abort was set, such as a token already stopped at
  // construction.
  if (state_->Fired && state_->Abort) state_->Abort();
}

bool Watchdog::TimedOut() const noexcept {
  return state_->TimedOut;
}
bool Watchdog::Canceled() const noexcept {
  return state_->Canceled;
}

void Watchdog::Fail(std::string_view what, const boost::system::error_code& ec) const {
  Fail(what, ec.message());
}

void Watchdog::Fail(std::string_view what, std::string_view reason, std::string_view afterTimeout) const {
  if (Canceled()) throw OperationCanceledError();
  if (TimedOut()) {
    // With what "Connect": "Connect timed out." or, when afterTimeout is given, "Connect timed
    // out; " followed by it.
    throw HttpRequestError(std::string(what) + " timed out" +
                           (afterTimeout.empty() ? std::string(".") : "; " + std::string(afterTimeout)));
  }
  throw HttpRequestError(std::string(what) + " failed: " + std::string(reason));
}

// Stop callbacks run on the requesting thread: only post from there.
void Watchdog::Post::operator()() noexcept {
  asio::post(Executor, [weak = Weak] {
    if (auto state = weak.lock()) state->Fire(false);
  });
}

}  // namespace morvantel::platform::net

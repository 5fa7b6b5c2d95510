#pragma once
// Bounds a sequence of network operations by a time-out and a cancellation token: when either fires it runs
// the abort action (closing the socket, cancelling the resolver), which ends the pending operation. Declare
// it after what the action touches. Lives on the executor given at construction.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"

namespace morvantel::platform::net {

class Watchdog {
 public:
  Watchdog(asio::any_io_executor executor, std::chrono::milliseconds timeout, const CancellationToken& token);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Runs at once when the watchdog has already fired.
  void SetAbort(std::function<void()> abort);
  bool TimedOut() const noexcept;
  bool Canceled() const noexcept;

  // OperationCanceledError when the token fired, else HttpRequestError naming `what` and the time-out or
  // `ec`.
  [[noreturn]] void Fail(std::string_view what, const boost::system::error_code& ec) const;
  // The same with `reason` in place of the error's text, and `afterTimeout` (when given) after the time-out's.
  [[noreturn]] void Fail(std::string_view what, std::string_view reason,
                         std::string_view afterTimeout = {}) const;

 private:
  struct State;
  struct Post {
    asio::any_io_executor Executor;
    std::weak_ptr<State> Weak;
    void operator()() noexcept;
  };

  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
  std::optional<std::stop_callback<Post>> callback_;
};

}  // namespace morvantel::platform::net

/*
 * Carries out the heartbeat. RunAsync waits on a steady-clock schedule and awaits one TickAsync at
 * a time. A tick invokes the ping under its own deadline, then does one of three things: it
 * re-registers when the server answers false, returns when the answer is true or the caller is
 * stopping, or forces a reconnect when the ping failed or ran late. A failed re-registration that
 * is not a name rejection escalates to the same forced reconnect. Each escalation first asks
 * LeavesTheAttemptAlone, so a connect attempt already under way is not interrupted.
 */
#include "Morvantel.Cli.Daemon/Hub/DaemonHeartbeatLoop.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Hub/HubConnection.h"

namespace morvantel::daemon {

namespace {

constexpr std::string_view PingMethod = "DaemonPing";

}  // namespace

// Reads the connection state at each call, not once per tick, so a reconnect that began while the
// ping or the re-registration was pending is seen here.
bool DaemonHeartbeatLoop::LeavesTheAttemptAlone() const {
  const auto state = connection_.Connection().State();
  if (state == platform::hub::HubConnectionState::Connected) return false;
  logger_.Debug("Heartbeat: the hub connection is {State}; leaving its connect attempt alone",
                platform::hub::HubConnectionStateName(state));
  return true;
}

DaemonHeartbeatLoop::DaemonHeartbeatLoop(ServerConnection& connection, platform::logging::Logger logger,
                                         std::chrono::milliseconds pingTimeout)
    : connection_(connection), logger_(std::move(logger)), pingTimeout_(pingTimeout) {}

boost::asio::awaitable<void> DaemonHeartbeatLoop::TickAsync(platform::CancellationToken cancel) {
  std::exception_ptr pingError;
  // Starts true so that, should the invoke throw before assigning, only pingError decides the
  // outcome; the flag is read only when nothing was caught.
  bool recognised = true;
  try {
    auto executor = co_await boost::asio::this_coro::executor;
    // Scoped to the ping alone: the re-registration below must not inherit its deadline.
    platform::TimeoutSource deadline(executor, pingTimeout_, cancel);
    platform::CancellationToken pingToken = deadline.Token();
    platform::hub::HubArguments noArguments;
    recognised = co_await connection_.Connection().InvokeAsync<bool>(PingMethod, std::move(noArguments),
                                                                     std::move(pingToken));
  } catch (...) {
    // The failure is held rather than handled inside the handler because the steps that follow
    // co_await, which a catch block cannot contain.
    pingError = std::current_exception();
  }

  if (!pingError) {
    if (!recognised) {
      logger_.Warning("Heartbeat: server does not recognise this connection — re-registering daemon");
      co_await SafeReRegisterAsync();
    }
    co_return;
  }

  // The caller's own token is asked rather than which side fired first: once the daemon is stopping, a
  // deadline that passed just before is no reason to tear the connection down.
  if (platform::IsOperationCanceled(pingError) && cancel.IsCancellationRequested()) co_return;
  if (LeavesTheAttemptAlone()) co_return;
  // By here the caller is not stopping, so a cancellation is taken as the ping's own deadline
  // passing; any other error counts as a ping that threw, a non-boolean answer included.
  if (platform::IsOperationCanceled(pingError)) {
    logger_.Warning("Heartbeat: ping exceeded deadline — forcing reconnect");
  } else {
    logger_.Warning("Heartbeat: ping threw — forcing reconnect", pingError);
  }
  co_await SafeForceReconnectAsync();
}

boost::asio::awaitable<void> DaemonHeartbeatLoop::SafeReRegisterAsync() {
  std::exception_ptr error;
  try {
    co_await connection_.RegisterDaemon();
  } catch (...) {
    error = std::current_exception();
  }
  // Success, a name rejection and a connection that is not Connected all end here without a
  // reconnect; only other failures on a Connected link escalate.
  if (!error || ServerConnection::IsNameInUse(error) || LeavesTheAttemptAlone()) co_return;
  logger_.Warning("Heartbeat: re-register failed — escalating to forced reconnect", error);
  co_await SafeForceReconnectAsync();
}

boost::asio::awaitable<void> DaemonHeartbeatLoop::SafeForceReconnectAsync() {
  try {
    co_await connection_.ForceReconnectAsync();
  } catch (...) {
    logger_.Warning("Heartbeat: force reconnect failed — will retry next tick", std::current_exception());
  }
}

boost::asio::awaitable<void> DaemonHeartbeatLoop::RunAsync(std::chrono::milliseconds period,
                                                           platform::CancellationToken cancel) {
  using Clock = std::chrono::steady_clock;
  // The first deadline lies one full period ahead, so no tick runs at the call itself.
  auto next = Clock::now() + period;
  while (!cancel.IsCancellationRequested()) {
    try {
      // std::max keeps the delay at zero or more after an overrun: with a period of 7 s and a tick
      // that took 9 s, the remainder is negative and is clamped to zero.
      co_await platform::DelayAsync(std::max(next - Clock::now(), Clock::duration::zero()), cancel);
    } catch (const platform::OperationCanceledError&) {
      co_return;
    }
    try {
      co_await TickAsync(cancel);
    } catch (...) {
      logger_.Warning("Heartbeat tick faulted — continuing loop", std::current_exception());
    }
    // Missed periods are not made up for: one tick, then the schedule goes on from now.
    next += period;
    // Example: period 7 s, next was t=7, and the tick ends at t=16. next becomes 14, which is
    // behind now, so it is reset to 16. The next tick fires at once, and later ones follow at 23
    // and 30.
    if (next < Clock::now()) next = Clock::now();
  }
}

}  // namespace morvantel::daemon

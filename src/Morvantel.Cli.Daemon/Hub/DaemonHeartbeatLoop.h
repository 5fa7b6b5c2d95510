#pragma once
// The daemon's own liveness check of its hub link. A connection can look healthy here while the server no
// longer knows it (the server restarted or dropped the registration) or while it is stuck without the hub
// client noticing. One TickAsync asks the server with "DaemonPing" whether it recognises this connection:
// when it says no, the daemon registers again; when the ping fails or takes longer than PingTimeout, the
// connection is stopped so that the hub link's close handler builds a new one.
//
// RunAsync drives the ticks on a fixed period; agent hosting runs it with the daemon's stopping signal.
// Nothing is remembered from one tick to the next.
//
// Threading: await the operations on the loop (the ping's deadline timer lives on the awaiting executor).
// A tick runs concurrently with everything else of the hub link, its own reconnects included.
//
// A tick and a connect attempt: a failed or late ping (or a failed re-registration) forces a reconnect only
// while the connection is Connected. While it is Connecting or Reconnecting, or Disconnected between two
// attempts of the connect loop, someone is already bringing it back; stopping that attempt would only start
// the next one from scratch, and an attempt slower than one period (a slow negotiate, token renewal or
// handshake) would never finish. The tick then leaves it alone with a debug line. Each attempt is bounded
// by the hub client's own limits (connect, handshake, the token renewal's request time-out), so none hangs.
//
// Every other line is a warning with a plain template and no event name, written to the logger given at
// construction.
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

class DaemonHeartbeatLoop {
 public:
  // What agent hosting passes as the deadline of one ping, and the period of its ticks.
  static constexpr std::chrono::milliseconds DefaultPingTimeout{5'000};
  static constexpr std::chrono::milliseconds DefaultPeriod{7'000};

  // `connection` must outlive this object.
  DaemonHeartbeatLoop(ServerConnection& connection, platform::logging::Logger logger,
                      std::chrono::milliseconds pingTimeout);

  // One liveness check; never fails. `cancel` is the caller's stopping token: when it fires while the ping
  // is pending, the tick ends without a line and without a reconnect. Only the ping is bound by
  // PingTimeout; a re-registration runs under the hub link's StoppingToken and a forced reconnect under its
  // own limit, so one tick can last about PingTimeout plus the forced-stop limit.
  //
  // An answer that is not a JSON boolean (null included) is a failed ping: "ping threw" and a forced
  // reconnect, since a server that answers so cannot be trusted to know this connection.
  boost::asio::awaitable<void> TickAsync(platform::CancellationToken cancel);

  // RegisterDaemon of the hub link; never fails. A name rejection adds nothing (the hub link has logged it
  // and raised OnNameInUse); any other failure is logged and escalates to SafeForceReconnectAsync. Success
  // does not raise OnReconnectedCallback.
  boost::asio::awaitable<void> SafeReRegisterAsync();

  // ForceReconnectAsync of the hub link; never fails (a failure is logged; the next tick tries again).
  boost::asio::awaitable<void> SafeForceReconnectAsync();

  // Ticks on a fixed schedule of `period`, the first tick one period after the call; each tick is awaited
  // before the next wait, so ticks never overlap, and a tick that overran its period is followed by the
  // next one at once. Ends when `cancel` fires; never fails (a failure escaping a tick is logged as
  // "Heartbeat tick faulted — continuing loop").
  boost::asio::awaitable<void> RunAsync(std::chrono::milliseconds period, platform::CancellationToken cancel);

  std::chrono::milliseconds PingTimeout() const noexcept { return pingTimeout_; }

 private:
  // True (with a debug line) when the connection is not Connected: see the rule above.
  bool LeavesTheAttemptAlone() const;

  ServerConnection& connection_;
  platform::logging::Logger logger_;
  std::chrono::milliseconds pingTimeout_;
};

}  // namespace morvantel::daemon

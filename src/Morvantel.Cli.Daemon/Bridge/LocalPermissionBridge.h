#pragma once
// The loopback endpoint that hosted agents' permission hooks ask before a tool is used. A hook POSTs its
// request to "<BaseUrl>/<vendor>/permission-request" (vendor "claude" or "codex"); the bridge asks the server
// over the hub ("RequestPermission") and answers in the JSON shape that vendor's hook reads. Whenever the
// server cannot be asked, or its decision is not a usable "allow" or "deny", the answer is a denial; so it
// is for a request too large to pass on (HookRequestLimits), with a message saying so.
//
// BaseUrl is "http://127.0.0.1:<port>/<token>": a port the system chose and 32 random lower-case hex digits
// drawn at each start. The token is the endpoint's only credential: it is compared in constant time and
// never logged. The wait for the server's decision has no limit of its own but ends when the hook closes its
// connection (the request is then dropped); reading the request and writing the reply are bounded, and a
// request without the token is refused on its request line (see LoopbackHttpServer), so neither a silent
// hook nor another local process holds up the others.
//
// The daemon host's one hosted service: started before the first hub connection, stopped at shutdown (hooks
// still waiting then get a denial). Lives on `loop`; BaseUrl is set once by StartAsync and only read after.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"
#include "Morvantel.Cli.Daemon/IHostedService.h"
#include "Morvantel.Platform/Http/LoopbackHttpServer.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

// A hook's request carries the tool's whole input, so a Write of a large file has the whole file in it.
//   body, 24 MiB: a 16 MiB file with room for its escaping and the hook's other members. The hub message
//     that carries it is about as large, and a decision that hands it back as an edit, even escaped anew
//     by the server at twice the size, still fits the hub link's 64 MiB limit on a message it receives.
//   all bodies held at once, 64 MiB: an agent waits on one request at a time, so this is two agents
//     waiting on the largest writes, or several on large ones, beside thousands of ordinary requests of a
//     few KiB. A waiting request holds about three times its body in memory (the hub link keeps what it
//     sent until the decision comes), so about 200 MiB for all of them at the most. A request that does
//     not fit is denied at once rather than left to wait for room.
// Each is answered with a denial whose message says the request was too large, and a warning.
inline platform::http::LoopbackServerLimits HookRequestLimits() {
  platform::http::LoopbackServerLimits limits;
  limits.MaxBodyBytes = 24u * 1024 * 1024;
  limits.MaxHeldBodyBytes = 64u * 1024 * 1024;
  return limits;
}

struct LocalPermissionBridgeOptions {
  // The port that start attempt `attempt` (1 to MaxBindAttempts) binds; 0 lets the system choose. Empty:
  // always 0. Tests hand out ports that are taken.
  std::function<std::uint16_t(int attempt)> ChoosePort;
  platform::http::LoopbackServerLimits Limits = HookRequestLimits();
  // How long a stop waits for the requests still being answered.
  std::chrono::milliseconds StopLimit{2'000};
};

class LocalPermissionBridge final : public IHostedService {
 public:
  static constexpr std::string_view LogCategory = "Morvantel.Cli.Daemon.Bridge.LocalPermissionBridge";
  static constexpr int MaxBindAttempts = 8;

  // `hub` must outlive the bridge.
  LocalPermissionBridge(boost::asio::any_io_executor loop, ServerConnection& hub,
                        platform::logging::Logger logger, LocalPermissionBridgeOptions options = {});
  ~LocalPermissionBridge() override;
  LocalPermissionBridge(const LocalPermissionBridge&) = delete;
  LocalPermissionBridge& operator=(const LocalPermissionBridge&) = delete;

  // Binds the listener (up to MaxBindAttempts attempts while the address is in use, each with a new port
  // and token) and starts serving. Throws the last attempt's LoopbackListenError. `cancel` is not consulted.
  boost::asio::awaitable<void> StartAsync(platform::CancellationToken cancel) override;
  // Stops serving: the listener closes, pending server calls are cancelled (their hooks are denied), and
  // the requests still open are awaited up to StopLimit. Never fails; `cancel` is not consulted.
  boost::asio::awaitable<void> StopAsync(platform::CancellationToken cancel) override;
  // StopAsync without a signal.
  boost::asio::awaitable<void> DisposeAsync();

  // Absent until the bridge has started; agents then get no bridge URL.
  const std::optional<std::string>& BaseUrl() const noexcept { return baseUrl_; }

  // EADDRINUSE as Linux (98), BSD and macOS (48) and Windows (10048) number it.
  static bool IsAddressInUse(int nativeCode) noexcept;

 private:
  struct Core;

  boost::asio::any_io_executor loop_;
  std::shared_ptr<Core> core_;
  LocalPermissionBridgeOptions options_;
  std::unique_ptr<platform::http::LoopbackHttpServer> server_;
  std::optional<std::string> baseUrl_;
};

}  // namespace morvantel::daemon

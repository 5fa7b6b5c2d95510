#pragma once
// The WebSocket half of the hub transport, in a translation unit of its own: Beast's WebSocket operations are
// the heaviest code of the hub client to compile.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Hub/HubTransport.h"

namespace morvantel::platform::net {
class AnyStream;
class Watchdog;
}  // namespace morvantel::platform::net

namespace morvantel::platform::hub {

inline constexpr std::string_view HubUserAgent = "morvantel-daemon hub client";

// The upgrade request on an open stream, then the socket. Throws HttpRequestError when the upgrade is
// refused (the text names the status) or fails, OperationCanceledError when the watchdog's token fired.
asio::awaitable<std::unique_ptr<HubWebSocket>> UpgradeToWebSocketAsync(net::AnyStream stream,
                                                                       const HubEndpoint& endpoint,
                                                                       const HttpHeaders& headers,
                                                                       const HubTransportSettings& settings,
                                                                       net::Watchdog& watchdog);

}  // namespace morvantel::platform::hub

#pragma once
// A background service that starts and stops with the daemon's host (the permission bridge is one).
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"

namespace morvantel::daemon {

class IHostedService {
 public:
  virtual ~IHostedService() = default;
  // A failure fails the host's start.
  virtual boost::asio::awaitable<void> StartAsync(platform::CancellationToken cancel) = 0;
  // Ends the service's work; called once, after the stopping signal.
  virtual boost::asio::awaitable<void> StopAsync(platform::CancellationToken cancel) = 0;
};

}  // namespace morvantel::daemon

#pragma once
// The daemon's application host: the stopping signal that every long-lived part of the daemon watches, and
// the hosted services that start and stop with it.
//
// The stopping signal fires on StopApplication (from any thread) or when its source fires elsewhere (the
// termination signals, which own it from the very start of the run).
//
// Threading: lives on `loop`; StartAsync, WaitForShutdownAsync and StopAsync are awaited there, one at a
// time.
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Daemon/IHostedService.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

class DaemonHost {
 public:
  static constexpr std::string_view LifetimeCategory = "Morvantel.Cli.Daemon.DaemonHost";

  DaemonHost(boost::asio::any_io_executor loop, platform::StopSource stopping,
             platform::logging::Logger lifetimeLogger);
  ~DaemonHost();
  DaemonHost(const DaemonHost&) = delete;
  DaemonHost& operator=(const DaemonHost&) = delete;

  // Before StartAsync only. Services start in the order added and stop in the reverse order.
  void AddHostedService(std::shared_ptr<IHostedService> service);

  // The host's stopping signal.
  platform::CancellationToken ApplicationStopping() const { return stopping_.Token(); }
  // Fires the stopping signal. Thread-safe; the request is posted to the loop, never run in the caller.
  void StopApplication() noexcept;

  // Starts every hosted service; a service's failure is rethrown (the services already started stay started
  // until StopAsync). Throws OperationCanceledError when `cancel` fires before every service has started.
  boost::asio::awaitable<void> StartAsync(platform::CancellationToken cancel);
  // Returns once the stopping signal has fired and the hosted services have stopped.
  boost::asio::awaitable<void> WaitForShutdownAsync();
  // Fires the stopping signal and stops the started services (once; later calls return at once). A service's
  // failure to stop is logged and the others still stop.
  boost::asio::awaitable<void> StopAsync();

 private:
  boost::asio::any_io_executor loop_;
  platform::logging::Logger log_;
  platform::StopSource stopping_;
  std::vector<std::shared_ptr<IHostedService>> services_;
  std::size_t started_ = 0;
  bool stopped_ = false;
};

}  // namespace morvantel::daemon

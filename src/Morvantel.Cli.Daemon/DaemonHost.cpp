/*
 * Starts the hosted services in order, waits for the stopping signal and stops them in reverse.
 * started_ counts the services whose StartAsync returned and grows only after each await. When one
 * throws, only those before it are later stopped, and StopAsync counts started_ back down.
 */
#include "Morvantel.Cli.Daemon/DaemonHost.h"

#include <boost/asio/post.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

namespace asio = boost::asio;

DaemonHost::DaemonHost(asio::any_io_executor loop, platform::StopSource stopping,
                       platform::logging::Logger lifetimeLogger)
    : loop_(std::move(loop)), log_(std::move(lifetimeLogger)), stopping_(std::move(stopping)) {}

DaemonHost::~DaemonHost() = default;

void DaemonHost::AddHostedService(std::shared_ptr<IHostedService> service) {
  services_.push_back(std::move(service));
}

void DaemonHost::StopApplication() noexcept {
  try {
    asio::post(loop_, [stopping = stopping_]() mutable { stopping.RequestStop(); });
  } catch (...) {
    // If posting throws, the signal is fired right here so the stop request is not lost.
    stopping_.RequestStop();
  }
}

asio::awaitable<void> DaemonHost::StartAsync(platform::CancellationToken cancel) {
  for (; started_ < services_.size(); ++started_) {
    cancel.ThrowIfCancellationRequested();
    IHostedService& service = *services_[started_];
    co_await service.StartAsync(cancel);
  }
  log_.Information("Application started. Press Ctrl+C to shut down.");
}

asio::awaitable<void> DaemonHost::WaitForShutdownAsync() {
  const auto stopping = stopping_.Token();
  while (!stopping.IsCancellationRequested()) {
    try {
      // A delay that ends after a full day without the signal simply starts again; its
      // cancellation exception ends the wait.
      co_await platform::DelayAsync(std::chrono::hours(24), stopping);
    } catch (const platform::OperationCanceledError&) {
    }
  }
  co_await StopAsync();
}

asio::awaitable<void> DaemonHost::StopAsync() {
  stopping_.RequestStop();
  if (stopped_) co_return;
  // Marked before the first await, so a second call made while services are still stopping returns
  // at once.
  stopped_ = true;
  log_.Information("Application is shutting down...");
  while (started_ > 0) {
    auto& service = services_[--started_];
    try {
      co_await service->StopAsync({});
    } catch (...) {
      log_.Error("A hosted service failed to stop", std::current_exception());
    }
  }
}

}  // namespace morvantel::daemon

#pragma once
// The daemon's whole lifetime, from the command line to the exit code: the termination signals, taken over
// first, the settings, the one log sink (behind a bounded queue, written by a thread of its own), the
// per-name lock, the long-lived services, the host, the first connection to the hub, the wait for the stop,
// and the shutdown in a fixed order.
//
// Exit codes:
//   0  the stopping signal (Ctrl-C, a termination request) ended the run, at any moment of the start too,
//      also while the first connection was still being retried;
//   1  a settings error (the messages are on standard error);
//   2  another daemon holds the per-name lock;
//   3  the server rejected the daemon's name, at the first registration or later;
//   4  any other failure (the log file or the lock cannot be opened, a hosted service cannot start, the run
//      fails): one line on standard error, after the same shutdown as a normal run.
//
// No exception leaves RunAsync. Run it on the loop (the thread of `main`).
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

class DaemonRunner {
 public:
  DaemonRunner() = delete;

  static constexpr int ExitStopped = 0;
  static constexpr int ExitSettingsError = 1;
  static constexpr int ExitLockHeld = 2;
  static constexpr int ExitNameInUse = 3;
  static constexpr int ExitFailure = 4;

  static constexpr std::string_view LogCategory = "morvantel.Daemon";
  static constexpr std::int64_t LogFileMaxBytes = 10'485'760;

  // `args` are the arguments after the program name.
  static boost::asio::awaitable<int> RunAsync(std::vector<std::string> args);

  static std::string ResolveDaemonVersion();

  static void LogDaemonStarting(const platform::logging::Logger& logger, std::string_view name,
                                std::string_view serverUrl) noexcept;

  // The one standard-error line of another daemon holding `name`.
  static std::string LockHeldMessage(std::string_view name);
};

}  // namespace morvantel::daemon

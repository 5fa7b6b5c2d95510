#pragma once
// How the daemon's name is chosen. The name is returned as its source gave it (only the user and machine
// names are lower-cased); the lock and pid file names are cleaned separately (DaemonLockPaths::Sanitize).

#include <optional>
#include <span>
#include <string>

#include "Morvantel.Cli.Core/PlatformFacts.h"
#include "Morvantel.Cli.Daemon/EnvironmentLookup.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

// "--name" was given without a usable value; the message is the line for the user.
class DaemonNameArgumentError : public platform::MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

class DaemonNameResolver {
 public:
  DaemonNameResolver() = delete;

  // The first source that gives a name: the argument after the first exact "--name" (which must exist, be
  // non-empty and not begin with "-", else DaemonNameArgumentError), MORVANTEL_DAEMON_NAME when non-empty,
  // `configuredName` when non-empty, the user name lower-cased, the machine name lower-cased, "daemon".
  // `args` are the arguments after the program name.
  static std::string Resolve(std::span<const std::string> args,
                             const std::optional<std::string>& configuredName,
                             const EnvironmentLookup& environment, const core::PlatformFacts& facts);

  // The same with the process environment and this machine's user and machine names.
  static std::string Resolve(std::span<const std::string> args,
                             const std::optional<std::string>& configuredName);
};

}  // namespace morvantel::daemon

/*
 * Gives the daemon's version: the MORVANTEL_VERSION this build was configured with, as written, or
 * "unknown" when that text is empty or only whitespace.
 */
#include "Morvantel.Cli.Daemon/DaemonVersion.h"

#include "DaemonVersionConfig.h"
#include "Morvantel.Cli.Core/InvariantText.h"

namespace morvantel::daemon {

std::string ResolveDaemonVersion() {
  return ResolveDaemonVersion(MORVANTEL_VERSION);
}

std::string ResolveDaemonVersion(std::string_view buildVersion) {
  if (core::IsNullOrWhiteSpace(buildVersion)) return "unknown";
  return std::string(buildVersion);
}

}  // namespace morvantel::daemon

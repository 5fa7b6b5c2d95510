/*
 * Picks the daemon's name from the first source that yields one: the command line, then the
 * environment, then the configured name, then the lower-cased user or machine name, then a fixed
 * word. The four-argument Resolve holds all the logic. The two-argument overload feeds it the live
 * process environment and this machine's names, so tests can pass their own lookup and facts.
 */
#include "Morvantel.Cli.Daemon/DaemonNameResolver.h"

#include <algorithm>

#include "Morvantel.Cli.Core/InvariantText.h"

namespace morvantel::daemon {

std::string DaemonNameResolver::Resolve(std::span<const std::string> args,
                                        const std::optional<std::string>& configuredName,
                                        const EnvironmentLookup& environment,
                                        const core::PlatformFacts& facts) {
  // Only an exact "--name" token matches; "--name=x" does not. Once the flag is present, a bad
  // value throws instead of falling through to later sources.
  if (const auto flag = std::find(args.begin(), args.end(), "--name"); flag != args.end()) {
    const auto value = std::next(flag);
    // A value such as "--log-file" after the flag is rejected rather than taken as the name.
    if (value != args.end() && !value->empty() && !value->starts_with('-')) return *value;
    const std::string got = value == args.end() ? "<end of args>" : "'" + *value + "'";
    throw DaemonNameArgumentError("--name requires a value (got " + got +
                                  "). Pass a value (e.g. --name laptop) or omit the flag entirely.");
  }
  // A variable that is set but empty falls through, just as an unset one does.
  if (auto fromEnvironment = environment("MORVANTEL_DAEMON_NAME");
      fromEnvironment && !fromEnvironment->empty())
    return *std::move(fromEnvironment);
  if (configuredName && !configuredName->empty()) return *configuredName;
  if (!facts.UserName.empty()) return core::ToLowerInvariant(facts.UserName);
  if (!facts.MachineName.empty()) return core::ToLowerInvariant(facts.MachineName);
  return "daemon";
}

std::string DaemonNameResolver::Resolve(std::span<const std::string> args,
                                        const std::optional<std::string>& configuredName) {
  // ProfileFolder and Platform stay empty because Resolve reads only the user and machine names.
  return Resolve(args, configuredName, ReadProcessEnvironment,
                 core::PlatformFacts{.UserName = core::CurrentUserName(),
                                     .MachineName = core::CurrentMachineName(),
                                     .ProfileFolder = {},
                                     .Platform = {}});
}

}  // namespace morvantel::daemon

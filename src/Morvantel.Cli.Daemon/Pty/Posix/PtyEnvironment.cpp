#include "Morvantel.Cli.Daemon/Pty/Posix/PtyEnvironment.h"

#include <utility>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcessFactory.h"
#include "Morvantel.Cli.Daemon/Pty/PtyOptions.h"
#include "Morvantel.Platform/Process/EnvironmentBlock.h"
#include "Morvantel.Platform/Process/SpawnError.h"

namespace morvantel::daemon {

// Builds the child's environment with BuildEnvironmentBlock from three inputs: the inherited
// entries, kPtyRemovedVariables, and a list of entries to set. That list holds TERM first, then
// the additions in map order, sorted by name. SpawnError from the block becomes PtySpawnError.
std::vector<std::string> BuildPtyEnvironment(
    const std::vector<std::string_view>& inherited,
    const std::optional<std::map<std::string, std::string>>& additions) {
  std::vector<std::pair<std::string, std::string>> set;
  set.reserve(1 + (additions ? additions->size() : 0));
  // TERM goes first, so an addition also named TERM comes after it and replaces it.
  set.emplace_back("TERM", kPtyTerminalType);
  if (additions) set.insert(set.end(), additions->begin(), additions->end());
  try {
    return platform::process::BuildEnvironmentBlock(inherited, kPtyRemovedVariables, set);
  } catch (const platform::process::SpawnError& error) {
    // The message stays the same; only the type changes, to the one Spawn's callers handle.
    throw PtySpawnError(error.what());
  }
}

}  // namespace morvantel::daemon

#pragma once
// Starts programs under pseudo terminals. The daemon registers one instance at start-up
// (CreatePtyProcessFactory in PtyProcessFactory.h).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcess.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

// The program could not be started. The message names the failing call and the system's error number, and is
// fit to go to the server as a launch failure reason.
class PtySpawnError : public platform::MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

class IPtyProcessFactory {
 public:
  virtual ~IPtyProcessFactory() = default;

  // Starts `command` (a path, or a name looked up on PATH) with `args`, no shell between, in
  // `workingDirectory`, with the daemon's environment adjusted for agents plus `environmentAdditions`, on a
  // terminal of `columns` x `rows`. The program is running on return. Call on the loop's thread.
  // Throws PtySpawnError.
  virtual std::shared_ptr<IPtyProcess> Spawn(
      const std::string& command, const std::vector<std::string>& args, const std::string& workingDirectory,
      const std::optional<std::map<std::string, std::string>>& environmentAdditions, std::uint16_t columns,
      std::uint16_t rows) = 0;
};

}  // namespace morvantel::daemon

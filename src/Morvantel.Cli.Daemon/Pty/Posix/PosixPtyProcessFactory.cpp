/*
 * Creates PosixPtyProcess objects behind the IPtyProcessFactory interface. The factory takes its
 * loop, process-tree killer and timings once, then passes the same three to every Spawn, so each
 * program it starts lives on that loop and shares that killer. CreatePtyProcessFactory is the
 * entry point that builds the killer over a worker pool.
 */
#include "Morvantel.Cli.Daemon/Pty/Posix/PosixPtyProcessFactory.h"

#include "Morvantel.Cli.Daemon/Pty/Posix/PosixPtyProcess.h"
#include "Morvantel.Cli.Daemon/Pty/PtyProcessFactory.h"

namespace morvantel::daemon {

PosixPtyProcessFactory::PosixPtyProcessFactory(asio::any_io_executor loop,
                                               std::shared_ptr<platform::process::ProcessTreeKiller> killer,
                                               PtyTimings timings)
    : loop_(std::move(loop)), killer_(std::move(killer)), timings_(timings) {}

std::shared_ptr<IPtyProcess> PosixPtyProcessFactory::Spawn(
    const std::string& command, const std::vector<std::string>& args, const std::string& workingDirectory,
    const std::optional<std::map<std::string, std::string>>& environmentAdditions, std::uint16_t columns,
    std::uint16_t rows) {
  // Any PtySpawnError from PosixPtyProcess::Spawn reaches the caller unchanged; the factory adds
  // no handling of its own.
  return PosixPtyProcess::Spawn(loop_, killer_, timings_, command, args, workingDirectory,
                                environmentAdditions, columns, rows);
}

std::shared_ptr<IPtyProcessFactory> CreatePtyProcessFactory(asio::any_io_executor loop,
                                                            platform::WorkerPool& workers,
                                                            PtyTimings timings) {
  // One killer per factory, running on `workers`; every program this factory spawns walks and
  // kills its tree through it.
  return std::make_shared<PosixPtyProcessFactory>(
      std::move(loop), std::make_shared<platform::process::ProcessTreeKiller>(workers), timings);
}

}  // namespace morvantel::daemon

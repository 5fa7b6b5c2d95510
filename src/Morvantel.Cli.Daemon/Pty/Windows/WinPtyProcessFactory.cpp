/*
 * Starts programs under the Windows pseudo console: the factory keeps the loop and timings it was
 * built with and hands both to ConPtyProcess::Spawn for each call, so every program lives on that
 * loop. CreatePtyProcessFactory builds this factory and leaves the worker pool unused.
 */
#include "Morvantel.Cli.Daemon/Pty/Windows/WinPtyProcessFactory.h"

#include "Morvantel.Cli.Daemon/Pty/PtyProcessFactory.h"
#include "Morvantel.Cli.Daemon/Pty/Windows/ConPtyProcess.h"

namespace morvantel::daemon {

WinPtyProcessFactory::WinPtyProcessFactory(asio::any_io_executor loop, PtyTimings timings)
    : loop_(std::move(loop)), timings_(timings) {}

std::shared_ptr<IPtyProcess> WinPtyProcessFactory::Spawn(
    const std::string& command, const std::vector<std::string>& args, const std::string& workingDirectory,
    const std::optional<std::map<std::string, std::string>>& environmentAdditions, std::uint16_t columns,
    std::uint16_t rows) {
  // A PtySpawnError from a failing Windows call passes straight to the caller.
  return ConPtyProcess::Spawn(loop_, timings_, command, args, workingDirectory, environmentAdditions, columns,
                              rows);
}

// The pseudo console kills without walking a process tree: it needs no workers.
std::shared_ptr<IPtyProcessFactory> CreatePtyProcessFactory(asio::any_io_executor loop, platform::WorkerPool&,
                                                            PtyTimings timings) {
  return std::make_shared<WinPtyProcessFactory>(std::move(loop), timings);
}

}  // namespace morvantel::daemon

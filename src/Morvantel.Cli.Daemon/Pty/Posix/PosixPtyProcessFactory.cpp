#include "Morvantel.Cli.Daemon/Pty/Posix/PosixPtyProcessFactory.h"

#include "Morvantel.Cli.Daemon/Pty/Posix/PosixPtyProcess.h"
#include "Morvantel.Cli.Daemon/Pty/PtyProcessFactory.h"

namespace morvantel::daemon {

PosixPtyProcessFactory::PosixPtyProcessFactory(asio::any_io_executor loop, PtyTimings timings)
    : loop_(std::move(loop)), timings_(timings) {}

std::shared_ptr<IPtyProcess> PosixPtyProcessFactory::Spawn(
    const std::string& command, const std::vector<std::string>& args, const std::string& workingDirectory,
    const std::optional<std::map<std::string, std::string>>& environmentAdditions, std::uint16_t columns,
    std::uint16_t rows) {
  return PosixPtyProcess::Spawn(loop_, timings_, command, args, workingDirectory, environmentAdditions,
                                columns, rows);
}

std::shared_ptr<IPtyProcessFactory> CreatePtyProcessFactory(asio::any_io_executor loop, PtyTimings timings) {
  return std::make_shared<PosixPtyProcessFactory>(std::move(loop), timings);
}

}  // namespace morvantel::daemon

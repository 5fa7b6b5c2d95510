#pragma once
// Starts programs under POSIX pseudo terminals (PosixPtyProcess). Holds the loop, the process-tree killer
// its programs share, and the timings.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcessFactory.h"
#include "Morvantel.Cli.Daemon/Pty/PtyOptions.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"

namespace morvantel::daemon {

class PosixPtyProcessFactory final : public IPtyProcessFactory {
 public:
  PosixPtyProcessFactory(asio::any_io_executor loop,
                         std::shared_ptr<platform::process::ProcessTreeKiller> killer,
                         PtyTimings timings = {});

  std::shared_ptr<IPtyProcess> Spawn(
      const std::string& command, const std::vector<std::string>& args, const std::string& workingDirectory,
      const std::optional<std::map<std::string, std::string>>& environmentAdditions, std::uint16_t columns,
      std::uint16_t rows) override;

 private:
  asio::any_io_executor loop_;
  std::shared_ptr<platform::process::ProcessTreeKiller> killer_;
  PtyTimings timings_;
};

}  // namespace morvantel::daemon

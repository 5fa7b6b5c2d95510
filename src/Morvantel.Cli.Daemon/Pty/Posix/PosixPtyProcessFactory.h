#pragma once
// Starts programs under POSIX pseudo terminals (PosixPtyProcess). Holds only the loop and the timings.

#include "Morvantel.Cli.Daemon/Pty/IPtyProcessFactory.h"
#include "Morvantel.Cli.Daemon/Pty/PtyOptions.h"

#include <boost/asio/any_io_executor.hpp>

namespace morvantel::daemon {

class PosixPtyProcessFactory final : public IPtyProcessFactory {
 public:
  explicit PosixPtyProcessFactory(asio::any_io_executor loop, PtyTimings timings = {});

  std::shared_ptr<IPtyProcess> Spawn(
      const std::string& command, const std::vector<std::string>& args, const std::string& workingDirectory,
      const std::optional<std::map<std::string, std::string>>& environmentAdditions, std::uint16_t columns,
      std::uint16_t rows) override;

 private:
  asio::any_io_executor loop_;
  PtyTimings timings_;
};

}  // namespace morvantel::daemon

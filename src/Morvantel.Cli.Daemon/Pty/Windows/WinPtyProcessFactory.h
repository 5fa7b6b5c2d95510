#pragma once
// Starts programs under the Windows pseudo console (ConPtyProcess). Holds only the loop and the timings.

#include <boost/asio/any_io_executor.hpp>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcessFactory.h"
#include "Morvantel.Cli.Daemon/Pty/PtyOptions.h"

namespace morvantel::daemon {

class WinPtyProcessFactory final : public IPtyProcessFactory {
 public:
  explicit WinPtyProcessFactory(asio::any_io_executor loop, PtyTimings timings = {});

  std::shared_ptr<IPtyProcess> Spawn(
      const std::string& command, const std::vector<std::string>& args, const std::string& workingDirectory,
      const std::optional<std::map<std::string, std::string>>& environmentAdditions, std::uint16_t columns,
      std::uint16_t rows) override;

 private:
  asio::any_io_executor loop_;
  PtyTimings timings_;
};

}  // namespace morvantel::daemon

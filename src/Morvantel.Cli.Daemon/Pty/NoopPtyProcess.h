#pragma once
// A process that has already ended: no output, exit code 0, pid 0, every operation done at once. Stands in
// for the process of an agent whose launch failed, so its clean-up can run unchanged. One shared instance.

#include <memory>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcess.h"

namespace morvantel::daemon {

class NoopPtyProcess final : public IPtyProcess {
 public:
  static std::shared_ptr<NoopPtyProcess> Instance();

  asio::awaitable<std::optional<PtyChunk>> ReadOutputAsync(platform::CancellationToken cancel) override;
  asio::awaitable<void> WriteAsync(std::string text) override;
  asio::awaitable<void> WriteAsync(std::vector<std::byte> bytes) override;
  void Resize(std::uint16_t columns, std::uint16_t rows) override;
  asio::awaitable<void> TerminateAsync(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  asio::awaitable<void> WaitForExitAsync(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  std::int32_t Pid() const override { return 0; }
  bool HasExited() const override { return true; }
  std::optional<std::int32_t> ExitCode() const override { return 0; }
  asio::awaitable<void> DisposeAsync() override;
};

}  // namespace morvantel::daemon

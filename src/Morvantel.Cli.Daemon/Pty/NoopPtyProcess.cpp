/*
 * Implements the already-ended process: each awaitable finishes on its first resume without doing
 * anything, reads report the end of output at once so a reader loop stops, and writes and resizes
 * drop their input.
 */
#include "Morvantel.Cli.Daemon/Pty/NoopPtyProcess.h"

namespace morvantel::daemon {

std::shared_ptr<NoopPtyProcess> NoopPtyProcess::Instance() {
  // A function-local static is built once, on the first call, even with concurrent callers; every
  // caller gets that same object.
  static const auto instance = std::make_shared<NoopPtyProcess>();
  return instance;
}

asio::awaitable<std::optional<PtyChunk>> NoopPtyProcess::ReadOutputAsync(platform::CancellationToken) {
  co_return std::nullopt;
}

asio::awaitable<void> NoopPtyProcess::WriteAsync(std::string) {
  co_return;
}

asio::awaitable<void> NoopPtyProcess::WriteAsync(std::vector<std::byte>) {
  co_return;
}

void NoopPtyProcess::Resize(std::uint16_t, std::uint16_t) {}

asio::awaitable<void> NoopPtyProcess::TerminateAsync(std::optional<std::chrono::milliseconds>) {
  co_return;
}

asio::awaitable<void> NoopPtyProcess::WaitForExitAsync(std::optional<std::chrono::milliseconds>) {
  co_return;
}

asio::awaitable<void> NoopPtyProcess::DisposeAsync() {
  co_return;
}

}  // namespace morvantel::daemon

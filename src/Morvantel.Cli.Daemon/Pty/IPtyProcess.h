#pragma once
// A program running under a pseudo terminal: its output as a sequence of chunks, its input, its size, its
// exit and its release.
//
// Lives on the loop: call every member on the loop's thread. Pid, HasExited and ExitCode are plain reads of
// cached state and may be read from any thread. The object stays valid while an operation runs, even when the
// caller drops its pointer meanwhile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Daemon/Pty/PtyChunk.h"
#include "Morvantel.Platform/Async/CancellationToken.h"

namespace morvantel::daemon {

namespace asio = boost::asio;

class IPtyProcess {
 public:
  virtual ~IPtyProcess() = default;

  // The next chunk of output, in order, or nothing once the output has ended: the program and everything
  // holding its terminal are gone, or the program has exited and the terminal stayed quiet for a while (every
  // byte still buffered is delivered first). Nothing is also returned, without ending the output, when
  // `cancel` fires or the awaiting coroutine is cancelled; a later call continues where this one stopped.
  // After DisposeAsync it returns nothing. Never throws for any of these endings.
  //
  // One reader: a second call while one is pending breaks an invariant. The orchestrator's reader is
  //     while (auto chunk = co_await process->ReadOutputAsync(token)) { ... }
  virtual asio::awaitable<std::optional<PtyChunk>> ReadOutputAsync(platform::CancellationToken cancel) = 0;

  // Writes the text's UTF-8 bytes unchanged, or the bytes. Writes run one after the other in call order, each
  // whole before the next starts. Completes when the terminal has taken every byte. Throws TimeoutError when
  // the program has not taken them in time (bytes already taken stay taken), IoError when the terminal fails
  // or the process was disposed.
  virtual asio::awaitable<void> WriteAsync(std::string text) = 0;
  virtual asio::awaitable<void> WriteAsync(std::vector<std::byte> bytes) = 0;

  // Changes the terminal's size; the program is told. A zero size is ignored, as is any error, and after
  // DisposeAsync it does nothing.
  virtual void Resize(std::uint16_t columns, std::uint16_t rows) = 0;

  // Interrupts the program (Ctrl-C) unless it has exited, waits up to `timeout` (default 5 s) for its exit,
  // then kills it with everything it started. Never throws; takes no cancellation.
  virtual asio::awaitable<void> TerminateAsync(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;

  // Waits up to `timeout` (default 5 s) for the exit. Never throws; look at HasExited afterwards.
  virtual asio::awaitable<void> WaitForExitAsync(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;

  virtual std::int32_t Pid() const = 0;
  // Whether the exit has been observed; never reset.
  virtual bool HasExited() const = 0;
  // The exit code once the exit has been observed: the program's status, or 128 + the signal that ended it.
  virtual std::optional<std::int32_t> ExitCode() const = 0;

  // Releases everything: stops a reader, terminates a running program (default time-out), closes the terminal
  // and reaps the process. Idempotent. Afterwards Resize, TerminateAsync and WaitForExitAsync do nothing, and
  // writes throw.
  virtual asio::awaitable<void> DisposeAsync() = 0;
};

}  // namespace morvantel::daemon

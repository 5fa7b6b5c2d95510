#pragma once
// A program under the Windows pseudo console: anonymous pipes for its input and output, a pseudo console of a
// fixed size, and the process started into it. The pipes offer no readiness events, so the reader polls
// (PeekNamedPipe, then a read of only what is there, so it never blocks the loop); the input end is switched
// to non-blocking writes so that a program that reads nothing cannot hold a write up.
//
// Lives on the loop given to Spawn (see IPtyProcess). Releasing the last pointer without DisposeAsync kills
// the program.

#include <atomic>
#include <map>
#include <memory>
#include <span>
#include <utility>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcess.h"
#include "Morvantel.Cli.Daemon/Pty/PtyChunkArena.h"
#include "Morvantel.Cli.Daemon/Pty/PtyOptions.h"
#include "Morvantel.Cli.Daemon/Pty/Windows/ConPtyInterop.h"
#include "Morvantel.Platform/Async/AsyncSemaphore.h"

namespace morvantel::daemon {

class ConPtyProcess final : public IPtyProcess, public std::enable_shared_from_this<ConPtyProcess> {
  struct PrivateTag {};

 public:
  struct Handles {
    conpty::UniqueHandle InputWrite;
    conpty::UniqueHandle OutputRead;
    conpty::UniqueHandle Process;
    HPCON Console = nullptr;
    std::int32_t Pid = 0;
  };

  // See IPtyProcessFactory::Spawn. Throws PtySpawnError with the failing Windows call and its error code.
  static std::shared_ptr<ConPtyProcess> Spawn(
      asio::any_io_executor loop, const PtyTimings& timings, const std::string& command,
      const std::vector<std::string>& args, const std::string& workingDirectory,
      const std::optional<std::map<std::string, std::string>>& additions, std::uint16_t columns,
      std::uint16_t rows);

  // The program to start for `command`, and whether it must run through the command interpreter (a ".cmd"
  // script): an existing file named with an extension; for a rooted path its ".exe", then its ".cmd"; else
  // the first match on PATH (the name unchanged, then ".exe", then ".cmd", folder by folder); else the
  // command unchanged.
  static std::pair<std::wstring, bool> ResolveCommand(const std::wstring& command);
  // One argument as the Windows command-line rules read it back.
  static std::wstring QuoteArg(const std::wstring& argument);
  // One argument for a line that runs through cmd.exe: every character reaches the script and the program
  // behind it literally. Throws PtySpawnError for a line break or NUL, which cmd.exe cannot pass on.
  static std::wstring QuoteForInterpreter(const std::wstring& argument);
  // The daemon's environment with TERM set, the removed variables dropped and the additions applied; names
  // compared ignoring case; sorted; "NAME=value" entries each ended by NUL, then one more NUL.
  static std::wstring BuildEnvironmentBlock(
      const std::optional<std::map<std::string, std::string>>& additions);

  ConPtyProcess(PrivateTag, asio::any_io_executor loop, const PtyTimings& timings, Handles handles);
  ~ConPtyProcess() override;
  ConPtyProcess(const ConPtyProcess&) = delete;
  ConPtyProcess& operator=(const ConPtyProcess&) = delete;

  asio::awaitable<std::optional<PtyChunk>> ReadOutputAsync(platform::CancellationToken cancel) override;
  asio::awaitable<void> WriteAsync(std::string text) override;
  asio::awaitable<void> WriteAsync(std::vector<std::byte> bytes) override;
  void Resize(std::uint16_t columns, std::uint16_t rows) override;
  asio::awaitable<void> TerminateAsync(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  asio::awaitable<void> WaitForExitAsync(
      std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  std::int32_t Pid() const override { return pid_; }
  bool HasExited() const override { return exited_.load(std::memory_order_acquire); }
  std::optional<std::int32_t> ExitCode() const override;
  asio::awaitable<void> DisposeAsync() override;

 private:
  void CheckExited();
  void SendInterrupt();
  // Closes the pseudo console exactly once, whoever comes first. With `offLoop`, on a thread of its own: on
  // older Windows the close waits until the output pipe has been drained, which only the loop does.
  void CloseConsole(bool offLoop);
  void EndOutput();
  asio::awaitable<void> WriteBytesAsync(std::span<const std::byte> bytes);
  asio::awaitable<void> TerminateCoreAsync(std::chrono::milliseconds timeout);

  const asio::any_io_executor loop_;
  const PtyTimings timings_;
  const std::int32_t pid_;
  conpty::UniqueHandle inputWrite_;
  conpty::UniqueHandle outputRead_;
  conpty::UniqueHandle process_;
  const HPCON console_;
  std::atomic<int> consoleClosed_{0};
  // Triggered by DisposeAsync; ends a running reader at its next check.
  platform::StopSource stop_;

  // Written on the loop, read anywhere: ExitCode is stored before HasExited is released.
  std::atomic<bool> exited_{false};
  std::atomic<std::int32_t> exitCode_{0};

  bool disposed_ = false;
  bool outputEnded_ = false;
  bool reading_ = false;
  int idlePolls_ = 0;
  // After the pseudo console was closed: the rest of what the console host writes, then the end.
  bool draining_ = false;
  std::size_t drained_ = 0;
  std::chrono::steady_clock::time_point drainDeadline_{};
  platform::AsyncSemaphore writeLock_;
  // Reads land straight in the chunks they become.
  PtyChunkArena readArena_;
};

}  // namespace morvantel::daemon

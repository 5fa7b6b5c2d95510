#pragma once
// A program under a POSIX pseudo terminal: a ChildProcess in a session of its own, with the terminal as its
// controlling terminal and fds 0-2, and nothing else of the daemon's.
//
// The child process keeps the program a zombie after its exit until DisposeAsync reaps it, so its pid and
// process group id stay reserved and no kill of this object can reach an unrelated process that reused the
// number. Tree kills (the walk over /proc) run on the killer's worker, and only where something may be left
// to kill: a program still running after its grace period, a terminal something still holds after the
// program's exit, or processes the daemon adopted (it is a child subreaper) while the program has a family
// (kPtyFamilyVariable among its environment additions): those of the family end with the program. A walk
// matches the terminal's holders by the terminal's device, and the terminal is released (the master closed,
// its number free for the next terminal) only once no such walk runs: DisposeAsync waits for a walk that a
// TerminateAsync running beside it started.
//
// Lives on the loop given to Spawn (see IPtyProcess). Releasing the last pointer without DisposeAsync kills
// the program and its group; the program is reaped once it has died.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <span>

#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcess.h"
#include "Morvantel.Cli.Daemon/Pty/Posix/PtyReadPump.h"
#include "Morvantel.Cli.Daemon/Pty/PtyChunkArena.h"
#include "Morvantel.Cli.Daemon/Pty/PtyOptions.h"
#include "Morvantel.Platform/Async/AsyncSemaphore.h"
#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/ChildProcess.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"

namespace morvantel::daemon {

class PosixPtyProcess final : public IPtyProcess, public std::enable_shared_from_this<PosixPtyProcess> {
  struct PrivateTag {};

 public:
  // See IPtyProcessFactory::Spawn. Throws PtySpawnError.
  static std::shared_ptr<PosixPtyProcess> Spawn(
      asio::any_io_executor loop, std::shared_ptr<platform::process::ProcessTreeKiller> killer,
      const PtyTimings& timings, const std::string& command, const std::vector<std::string>& args,
      const std::string& workingDirectory, const std::optional<std::map<std::string, std::string>>& additions,
      std::uint16_t columns, std::uint16_t rows);

  PosixPtyProcess(PrivateTag, asio::any_io_executor loop,
                  std::shared_ptr<platform::process::ProcessTreeKiller> killer, const PtyTimings& timings,
                  platform::fs::UniqueFd& master, platform::process::DeviceIdentity terminal,
                  std::string family, platform::process::ChildProcess& child);
  ~PosixPtyProcess() override;
  PosixPtyProcess(const PosixPtyProcess&) = delete;
  PosixPtyProcess& operator=(const PosixPtyProcess&) = delete;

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
  struct Wake;
  enum class WaitOutcome { Ready, TimedOut, Woken, Cancelled, Failed };

  void CheckExited();
  bool TerminalStillHeld();
  bool FamilyMayBeLeft() const;
  void SendInterrupt();
  void EndOutput();
  void StartDrain() noexcept {
    if (output_ == Output::Streaming) output_ = Output::Draining;
  }
  bool Draining() const noexcept { return output_ == Output::Draining; }
  // One wait, until `startWait`'s operation completes or `wake` fires: the caller's token, the awaiting
  // coroutine's own cancellation, the time-out, the exit or the disposal (for the reader's wait).
  template <class StartWait>
  asio::awaitable<WaitOutcome> WaitWithAsync(std::shared_ptr<Wake> wake,
                                             std::optional<std::chrono::steady_clock::duration> timeout,
                                             const platform::CancellationToken& cancel, bool isReader,
                                             const StartWait& startWait);
  asio::awaitable<WaitOutcome> WaitMasterAsync(asio::posix::descriptor_base::wait_type type,
                                               std::optional<std::chrono::steady_clock::duration> timeout,
                                               const platform::CancellationToken& cancel, bool isReader);
  // One read on the loop, while the pump does not hold the terminal: a chunk, or none after a wait or the end
  // (the caller looks again), or the wait was cancelled.
  struct ReadStep {
    std::optional<PtyChunk> Chunk;
    bool Cancelled = false;
  };
  asio::awaitable<ReadStep> ReadHereAsync(const platform::CancellationToken& cancel);
  asio::awaitable<WaitOutcome> WaitOutputAsync(std::shared_ptr<Wake> wake,
                                               std::optional<std::chrono::steady_clock::duration> timeout,
                                               const platform::CancellationToken& cancel);
  asio::awaitable<void> WriteBytesAsync(std::span<const std::byte> bytes);
  // Whether it walked the process tree.
  asio::awaitable<bool> TerminateCoreAsync(std::chrono::milliseconds timeout);
  // The program's tree kill, with the terminal's holders while the terminal is ours.
  asio::awaitable<void> KillTreeAsync();
  asio::awaitable<bool> WaitExitAsync(std::chrono::milliseconds limit);
  asio::awaitable<void> ReapAsync();

  const asio::any_io_executor loop_;
  const std::shared_ptr<platform::process::ProcessTreeKiller> killer_;
  const PtyTimings timings_;
  // Kept after the child is reaped.
  const pid_t pid_;
  // The slave as a device; ours only while the master is open.
  const platform::process::DeviceIdentity terminal_;
  // The environment entry ("NAME=value") its family carries; empty: none.
  const std::string family_;
  // Non-blocking. Read and written with plain read/write; the descriptor only waits for readiness. While the
  // output streams, the pump reads a copy of it instead.
  asio::posix::stream_descriptor master_;
  // Holds the pid until DisposeAsync reaps or abandons the program.
  platform::process::ChildProcess child_;

  // Written on the loop, read anywhere: ExitCode is stored before HasExited is released.
  std::atomic<bool> exited_{false};
  std::atomic<std::int32_t> exitCode_{0};

  bool disposed_ = false;
  // The output's course: it streams; once the program has exited and the terminal stayed quiet for the quiet
  // window, what is still buffered drains (up to DrainLimit, until an empty read); then it has ended.
  enum class Output { Streaming, Draining, Ended };
  Output output_ = Output::Streaming;
  std::size_t drained_ = 0;
  bool reading_ = false;
  // What the current turn has cost (PtyReadPump::TurnCost), on the loop.
  std::size_t turn_ = 0;
  // Bytes the loop read since the output last paused (a wait for output of kHandBackAfter or more).
  std::size_t streamed_ = 0;
  // The reader's pending wait, woken when the exit is observed or the process is disposed.
  std::shared_ptr<Wake> readerWake_;
  platform::AsyncSignal exitObserved_;
  // Tree kills in flight that match the terminal's holders; notified as each ends.
  int terminalWalks_ = 0;
  platform::AsyncSignal terminalWalkEnded_;
  // Held across a whole write, so writes never interleave.
  platform::AsyncSemaphore writeLock_;
  // The loop's reads land straight in the chunks they become.
  PtyChunkArena readArena_;
  std::shared_ptr<PtyReadPump> pump_;
  std::shared_ptr<PtyReadPump::Reader> reader_;
};

}  // namespace morvantel::daemon

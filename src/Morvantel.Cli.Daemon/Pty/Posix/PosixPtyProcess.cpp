#include "Morvantel.Cli.Daemon/Pty/Posix/PosixPtyProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcessFactory.h"
#include "Morvantel.Cli.Daemon/Pty/Posix/PtyEnvironment.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Process/CommandResolver.h"
#include "Morvantel.Platform/Process/EnvironmentBlock.h"
#include "Morvantel.Platform/Process/SpawnError.h"

namespace morvantel::daemon {

namespace {

using namespace std::chrono_literals;
using platform::fs::UniqueFd;
using WaitType = asio::posix::descriptor_base::wait_type;

std::string ErrorText(int error) {
  return std::to_string(error) + " (" + std::system_category().message(error) + ")";
}

[[noreturn]] void ThrowSpawnError(std::string_view call, int error) {
  throw PtySpawnError(std::string(call) + " failed: " + ErrorText(error));
}

platform::IoError ClosedError() {
  return platform::IoError("The terminal is closed");
}

}  // namespace

// One wait, on the master or for the pump's news. Whoever fires first (the timer, the caller's token, the
// awaiting coroutine's own cancellation, the pump, the exit or the disposal) gives the reason; later fires do
// nothing.
struct PosixPtyProcess::Wake {
  asio::cancellation_signal signal;
  bool pending = true;
  WaitOutcome reason = WaitOutcome::Ready;

  void Fire(WaitOutcome why) {
    if (!pending) return;
    pending = false;
    reason = why;
    signal.emit(asio::cancellation_type::terminal);
  }
};

std::shared_ptr<PosixPtyProcess> PosixPtyProcess::Spawn(
    asio::any_io_executor loop, std::shared_ptr<platform::process::ProcessTreeKiller> killer,
    const PtyTimings& timings, const std::string& command, const std::vector<std::string>& args,
    const std::string& workingDirectory, const std::optional<std::map<std::string, std::string>>& additions,
    std::uint16_t columns, std::uint16_t rows) {
  std::error_code ignored;
  const auto daemonDirectory = std::filesystem::current_path(ignored);
  const char* searchPath = std::getenv("PATH");
  auto program = platform::process::ResolveCommand(
      command, searchPath != nullptr ? std::optional<std::string_view>(searchPath) : std::nullopt,
      daemonDirectory);
  if (!program) throw PtySpawnError("command not found: " + command);

  platform::process::SpawnRequest request;
  request.Program = std::move(*program);
  request.Arguments = args;
  request.WorkingDirectory = workingDirectory;
  request.Environment = BuildPtyEnvironment(platform::process::CurrentEnvironment(), additions);
  request.Grouping = platform::process::ChildGrouping::OwnSession;

  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) ThrowSpawnError("posix_openpt", errno);
  if (::grantpt(master.get()) != 0) ThrowSpawnError("grantpt", errno);
  if (::unlockpt(master.get()) != 0) ThrowSpawnError("unlockpt", errno);
  char terminal[128];
  if (const int rc = ::ptsname_r(master.get(), terminal, sizeof terminal); rc != 0)
    ThrowSpawnError("ptsname_r", rc);
  // The terminal as a device, read through the master: its path names it only in our mount namespace.
  platform::process::DeviceIdentity device;
  {
    UniqueFd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!slave || ::fstat(slave.get(), &opened) != 0) ThrowSpawnError("ioctl(TIOCGPTPEER)", errno);
    device = {opened.st_dev, opened.st_rdev};
  }

  termios modes{};
  if (::tcgetattr(master.get(), &modes) == 0) {
    // Agents write UTF-8: erasing in cooked mode must remove whole characters.
    modes.c_iflag |= IUTF8;
    ::tcsetattr(master.get(), TCSANOW, &modes);
  }
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  // Before the start, so the program's first look at its terminal sees the real size.
  if (::ioctl(master.get(), TIOCSWINSZ, &size) != 0) ThrowSpawnError("ioctl(TIOCSWINSZ)", errno);
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) ThrowSpawnError("fcntl", errno);

  // The parent only looked at the slave (above): the child opens it, after its new session has started, so
  // the terminal becomes its controlling terminal.
  request.Streams = {platform::process::OpenedPath{terminal, O_RDWR}, platform::process::SameAs{0},
                     platform::process::SameAs{0}};
  // The exit callback reaches the object built after the start.
  auto owner = std::make_shared<std::weak_ptr<PosixPtyProcess>>();
  platform::process::ChildProcess child;
  try {
    child = platform::process::ChildProcess::Spawn(loop, request, [owner] {
      if (auto self = owner->lock()) self->CheckExited();
    });
  } catch (const platform::process::SpawnError& error) {
    throw PtySpawnError(error.what());
  }
  try {
    std::string family;
    if (additions) {
      if (const auto member = additions->find(std::string(kPtyFamilyVariable));
          member != additions->end() && !member->second.empty())
        family = member->first + "=" + member->second;
    }
    auto process = std::make_shared<PosixPtyProcess>(PrivateTag{}, loop, std::move(killer), timings, master,
                                                     device, std::move(family), child);
    *owner = process;
    return process;
  } catch (...) {
    // A program nobody holds must not run on; the abandoned child is reaped once it has died.
    child.Signal(SIGKILL);
    child.SignalGroup(SIGKILL);
    throw;
  }
}

PosixPtyProcess::PosixPtyProcess(PrivateTag, asio::any_io_executor loop,
                                 std::shared_ptr<platform::process::ProcessTreeKiller> killer,
                                 const PtyTimings& timings, platform::fs::UniqueFd& master,
                                 platform::process::DeviceIdentity terminal, std::string family,
                                 platform::process::ChildProcess& child)
    : loop_(loop),
      killer_(std::move(killer)),
      timings_(timings),
      pid_(child.Pid()),
      terminal_(terminal),
      family_(std::move(family)),
      master_(loop),
      exitObserved_(loop),
      terminalWalkEnded_(loop),
      writeLock_(loop, 1) {
  MORVANTEL_INVARIANT(killer_ != nullptr);
  boost::system::error_code error;
  master_.assign(master.get(), error);
  if (error) throw PtySpawnError("registering the terminal failed: " + error.message());
  master.release();
  child_ = std::move(child);
  try {
    pump_ = PtyReadPump::Acquire();
    reader_ = pump_->Start(master_.native_handle());
  } catch (const std::system_error& failure) {
    throw PtySpawnError(failure.what());
  }
}

PosixPtyProcess::~PosixPtyProcess() {
  if (reader_) reader_->Stop();
  if (!child_.HoldsPid()) return;
  // Released without DisposeAsync: the program must not outlive its owner. Its pid is still unreaped here, so
  // the group kill cannot reach anyone else. No walk: the loop would wait for it. The child process then
  // reaps the program once it has died.
  if (!HasExited()) child_.Signal(SIGKILL);
  child_.SignalGroup(SIGKILL);
}

std::optional<std::int32_t> PosixPtyProcess::ExitCode() const {
  if (!HasExited()) return std::nullopt;
  return exitCode_.load(std::memory_order_relaxed);
}

void PosixPtyProcess::CheckExited() {
  if (HasExited() || !child_.CheckExited()) return;
  exitCode_.store(*child_.ExitCode(), std::memory_order_relaxed);
  exited_.store(true, std::memory_order_release);
  exitObserved_.NotifyAll();
  if (readerWake_) readerWake_->Fire(WaitOutcome::Woken);
}

bool PosixPtyProcess::TerminalStillHeld() {
  if (!master_.is_open()) return false;
  // The master reports a hang-up while no descriptor of the slave is open anywhere, so nothing is left that
  // holds the terminal. Asking costs one call where the walk over /proc costs one per process.
  pollfd master{master_.native_handle(), 0, 0};
  if (::poll(&master, 1, 0) < 0) return true;
  return (master.revents & POLLHUP) == 0;
}

bool PosixPtyProcess::FamilyMayBeLeft() const {
  // Whatever the program started and left is adopted by the daemon once its parent has ended; with nothing
  // adopted, nothing of the family is left to walk for.
  return !family_.empty() && !platform::process::AdoptedChildren().empty();
}

void PosixPtyProcess::SendInterrupt() {
  if (HasExited() || !master_.is_open()) return;
  const char interrupt = '\x03';
  // Past the write queue and without waiting, so a program that reads nothing cannot hold the terminate up.
  // In cooked mode the line discipline turns the byte into SIGINT for the foreground group; a raw-mode
  // program reads it. Errors (a full input buffer) are ignored: the kill follows.
  [[maybe_unused]] const auto written = ::write(master_.native_handle(), &interrupt, 1);
}

void PosixPtyProcess::EndOutput() {
  CheckExited();
  output_ = Output::Ended;
}

template <class StartWait>
asio::awaitable<PosixPtyProcess::WaitOutcome> PosixPtyProcess::WaitWithAsync(
    std::shared_ptr<Wake> wake, std::optional<std::chrono::steady_clock::duration> timeout,
    const platform::CancellationToken& cancel, bool isReader, const StartWait& startWait) {
  if (isReader) readerWake_ = wake;
  // Runs on the thread that requests the stop: it only posts.
  std::stop_callback onCancel(cancel.StopToken(), [wake, loop = loop_]() noexcept {
    try {
      asio::post(loop, [wake] { wake->Fire(WaitOutcome::Cancelled); });
    } catch (...) {
    }
  });
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected())
    outer.assign([wake](asio::cancellation_type) { wake->Fire(WaitOutcome::Cancelled); });
  std::optional<asio::steady_timer> timer;
  if (timeout) {
    timer.emplace(loop_, *timeout);
    timer->async_wait([wake](const boost::system::error_code& error) {
      if (!error) wake->Fire(WaitOutcome::TimedOut);
    });
  }
  // A wake that fired before the wait began (the pump's news, posted meanwhile) ends it at once.
  boost::system::error_code error = asio::error::operation_aborted;
  if (wake->pending) {
    auto [waitError] = co_await startWait(
        asio::bind_cancellation_slot(wake->signal.slot(), asio::as_tuple(asio::use_awaitable)));
    error = waitError;
  }
  const bool fired = !wake->pending;
  wake->pending = false;
  if (timer) timer->cancel();
  if (outer.is_connected()) outer.clear();
  if (isReader && readerWake_ == wake) readerWake_.reset();
  if (!error) co_return WaitOutcome::Ready;
  if (fired) co_return wake->reason;
  // Aborted by the disposal closing the terminal, or the descriptor failed.
  co_return WaitOutcome::Failed;
}

asio::awaitable<PosixPtyProcess::WaitOutcome> PosixPtyProcess::WaitMasterAsync(
    WaitType type, std::optional<std::chrono::steady_clock::duration> timeout,
    const platform::CancellationToken& cancel, bool isReader) {
  const auto wait = [this, type](auto token) { return master_.async_wait(type, std::move(token)); };
  co_return co_await WaitWithAsync(std::make_shared<Wake>(), timeout, cancel, isReader, wait);
}

asio::awaitable<PosixPtyProcess::WaitOutcome> PosixPtyProcess::WaitOutputAsync(
    std::shared_ptr<Wake> wake, std::optional<std::chrono::steady_clock::duration> timeout,
    const platform::CancellationToken& cancel) {
  // Never expires: only the wake ends the wait.
  asio::steady_timer never(loop_, asio::steady_timer::time_point::max());
  const auto wait = [&never](auto token) { return never.async_wait(std::move(token)); };
  const auto outcome = co_await WaitWithAsync(std::move(wake), timeout, cancel, true, wait);
  reader_->CancelWake();
  co_return outcome;
}

asio::awaitable<std::optional<PtyChunk>> PosixPtyProcess::ReadOutputAsync(
    platform::CancellationToken cancel) {
  auto self = shared_from_this();
  MORVANTEL_INVARIANT(!reading_);
  reading_ = true;
  struct ReadingScope {
    bool& reading;
    ~ReadingScope() { reading = false; }
  } scope{reading_};

  for (;;) {
    if (output_ == Output::Ended || disposed_ || cancel.IsCancellationRequested()) co_return std::nullopt;
    if (turn_ >= PtyReadPump::kTurnBytes) {
      // A program that writes without pause must not keep the rest of the loop, and the other terminals,
      // waiting.
      turn_ = 0;
      co_await asio::post(loop_, asio::use_awaitable);
      continue;
    }
    auto taken = reader_->Take();
    if (taken.Chunk) {
      turn_ += PtyReadPump::TurnCost(taken.Chunk->Size());
      if (Draining() && (drained_ += taken.Chunk->Size()) >= timings_.DrainLimit) EndOutput();
      co_return std::move(taken.Chunk);
    }
    if (taken.Ended) {
      EndOutput();
      continue;
    }
    if (taken.LoopReads) {
      auto step = co_await ReadHereAsync(cancel);
      if (step.Cancelled) co_return std::nullopt;
      if (step.Chunk) co_return std::move(step.Chunk);
      continue;
    }
    turn_ = 0;
    if (Draining() && taken.Idle) {
      EndOutput();
      continue;
    }
    auto wake = std::make_shared<Wake>();
    // Called on the pump's thread: it only posts.
    const bool armed = reader_->Arm(
        [wake, loop = loop_] {
          try {
            asio::post(loop, [wake] { wake->Fire(WaitOutcome::Woken); });
          } catch (...) {
          }
        },
        // Only a drain ends on an empty read.
        Draining() ? PtyReadPump::Reader::WakeOn::NewsOrEmptyRead : PtyReadPump::Reader::WakeOn::News);
    // Something changed since the look above: look again.
    if (!armed) continue;
    const bool exited = HasExited();
    const auto outcome = co_await WaitOutputAsync(
        std::move(wake),
        exited ? std::optional(std::chrono::steady_clock::duration(timings_.QuietWindow)) : std::nullopt,
        cancel);
    if (outcome == WaitOutcome::Cancelled) co_return std::nullopt;
    if (outcome == WaitOutcome::TimedOut) StartDrain();
  }
}

asio::awaitable<PosixPtyProcess::ReadStep> PosixPtyProcess::ReadHereAsync(
    const platform::CancellationToken& cancel) {
  ReadStep step;
  const auto room = readArena_.Reserve(kPtyReadChunkSize);
  const ssize_t n = ::read(master_.native_handle(), room.data(), room.size());
  if (n > 0) {
    const auto size = static_cast<std::size_t>(n);
    turn_ += PtyReadPump::TurnCost(size);
    if ((streamed_ += size) >= PtyReadPump::kStreamingBytes) {
      // The output keeps coming: the pump reads on, beside the loop.
      streamed_ = 0;
      reader_->HandOver();
    }
    if (Draining() && (drained_ += size) >= timings_.DrainLimit) EndOutput();
    step.Chunk = readArena_.Commit(size);
    co_return step;
  }
  turn_ = 0;
  const int error = n < 0 ? errno : 0;
  if (error == EINTR) co_return step;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    if (Draining()) {
      EndOutput();
      co_return step;
    }
    // Normally the kernel hangs the terminal up when the program exits, and EIO follows. The window is for
    // a terminal that something outside the program's session still holds open.
    const bool exited = HasExited();
    const auto emptyAt = std::chrono::steady_clock::now();
    const auto outcome = co_await WaitMasterAsync(
        WaitType::wait_read,
        exited ? std::optional(std::chrono::steady_clock::duration(timings_.QuietWindow)) : std::nullopt,
        cancel, true);
    // The output paused: what streams next counts toward the hand-over from nothing. Only a wait for output
    // counts as a pause, never the time the rest of the loop took between two reads that found output: on a
    // busy loop that is longer than a pause, and a terminal so read would stay on the loop however much it
    // streams, beside the pump, with a share of its own.
    if (std::chrono::steady_clock::now() - emptyAt >= PtyReadPump::kHandBackAfter) streamed_ = 0;
    step.Cancelled = outcome == WaitOutcome::Cancelled;
    if (outcome == WaitOutcome::TimedOut) StartDrain();
    if (outcome == WaitOutcome::Failed && !disposed_) EndOutput();
    co_return step;
  }
  // Linux reports EIO, not 0, once the terminal was hung up or its last holder closed it, after every byte
  // written before has been read. Any other error ends the output too.
  EndOutput();
  co_return step;
}

asio::awaitable<void> PosixPtyProcess::WriteAsync(std::string text) {
  co_await WriteBytesAsync(std::as_bytes(std::span(text)));
}

asio::awaitable<void> PosixPtyProcess::WriteAsync(std::vector<std::byte> bytes) {
  co_await WriteBytesAsync(bytes);
}

asio::awaitable<void> PosixPtyProcess::WriteBytesAsync(std::span<const std::byte> bytes) {
  auto self = shared_from_this();
  if (disposed_) throw ClosedError();
  const auto timedOut = [this] {
    return platform::TimeoutError("The program did not take its input within " +
                                  std::to_string(timings_.WriteTimeout.count()) + " ms");
  };
  const auto deadline = std::chrono::steady_clock::now() + timings_.WriteTimeout;
  // Taken at once when no other write holds the terminal, as for nearly every keystroke: the deadline's
  // timer is only armed for a wait.
  std::optional<platform::AsyncSemaphore::Permit> permit = writeLock_.TryLock();
  if (!permit) {
    platform::TimeoutSource lockDeadline(loop_, timings_.WriteTimeout);
    try {
      permit.emplace(co_await writeLock_.LockAsync(lockDeadline.Token()));
    } catch (const platform::OperationCanceledError&) {
      if (lockDeadline.TimedOut()) throw timedOut();
      throw;
    }
  }
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    if (disposed_) throw ClosedError();
    const ssize_t n = ::write(master_.native_handle(), bytes.data() + offset, bytes.size() - offset);
    if (n >= 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK)
      throw platform::IoError("Writing to the terminal failed: " + ErrorText(error));
    // The terminal's input buffer is full (about 12 KiB when the program reads nothing).
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) throw timedOut();
    // Awaited outside the switch: GCC 12 resumes a finished frame when a co_await sits in a condition.
    const auto outcome = co_await WaitMasterAsync(WaitType::wait_write, left, {}, false);
    switch (outcome) {
      case WaitOutcome::Ready:
      case WaitOutcome::Woken:
        break;
      case WaitOutcome::TimedOut:
        throw timedOut();
      case WaitOutcome::Cancelled:
        throw platform::OperationCanceledError();
      case WaitOutcome::Failed:
        if (disposed_) throw ClosedError();
        throw platform::IoError("Waiting to write to the terminal failed");
    }
  }
}

void PosixPtyProcess::Resize(std::uint16_t columns, std::uint16_t rows) {
  // A zero size is refused: full-screen programs divide by it (the Windows pseudo console refuses it too).
  if (disposed_ || !master_.is_open() || columns == 0 || rows == 0) return;
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  // The kernel sends SIGWINCH to the terminal's foreground group.
  ::ioctl(master_.native_handle(), TIOCSWINSZ, &size);
}

asio::awaitable<bool> PosixPtyProcess::WaitExitAsync(std::chrono::milliseconds limit) {
  CheckExited();
  if (HasExited() || !child_.HoldsPid()) co_return HasExited();
  platform::TimeoutSource deadline(loop_, limit);
  try {
    while (!HasExited() && child_.HoldsPid()) co_await exitObserved_.WaitAsync(deadline.Token());
  } catch (...) {
    // The limit passed, or the awaiting coroutine was cancelled: either way the wait is over.
  }
  CheckExited();
  co_return HasExited();
}

asio::awaitable<void> PosixPtyProcess::TerminateAsync(std::optional<std::chrono::milliseconds> timeout) {
  auto self = shared_from_this();
  if (disposed_) co_return;
  co_await TerminateCoreAsync(timeout.value_or(timings_.DefaultTimeout));
}

asio::awaitable<bool> PosixPtyProcess::TerminateCoreAsync(std::chrono::milliseconds timeout) {
  CheckExited();
  if (HasExited() || !child_.HoldsPid()) co_return false;
  SendInterrupt();
  // Awaited outside the condition: GCC 12 resumes a finished frame when a co_await sits in one.
  const bool exited = co_await WaitExitAsync(timeout);
  if (exited) co_return false;
  // A disposal that ran meanwhile has reaped it: its pid may belong to someone else now.
  if (!child_.HoldsPid()) co_return false;
  // Still running after its grace period: the program and everything it started.
  co_await KillTreeAsync();
  co_await WaitExitAsync(timings_.KillObserveWait);
  co_return true;
}

asio::awaitable<void> PosixPtyProcess::KillTreeAsync() {
  if (!master_.is_open()) {
    co_await child_.KillTreeAsync(*killer_, std::nullopt, family_);
    co_return;
  }
  ++terminalWalks_;
  struct WalkScope {
    PosixPtyProcess& process;
    ~WalkScope() {
      --process.terminalWalks_;
      process.terminalWalkEnded_.NotifyAll();
    }
  } scope{*this};
  co_await child_.KillTreeAsync(*killer_, terminal_, family_);
}

asio::awaitable<void> PosixPtyProcess::WaitForExitAsync(std::optional<std::chrono::milliseconds> timeout) {
  auto self = shared_from_this();
  if (disposed_) co_return;
  co_await WaitExitAsync(timeout.value_or(timings_.DefaultTimeout));
}

asio::awaitable<void> PosixPtyProcess::DisposeAsync() {
  auto self = shared_from_this();
  if (disposed_) co_return;
  disposed_ = true;
  if (readerWake_) readerWake_->Fire(WaitOutcome::Woken);
  CheckExited();
  bool walked = false;
  if (!HasExited()) walked = co_await TerminateCoreAsync(timings_.DefaultTimeout);
  // A process that started a session of its own and still holds the terminal, or one of the family, would
  // outlive the program (its parent is gone, so the descendant walk no longer finds it). The terminal's
  // number is still ours here. After a clean exit that left nothing, nothing is walked.
  if (!walked && child_.HoldsPid() && (TerminalStillHeld() || FamilyMayBeLeft())) co_await KillTreeAsync();
  // Released meanwhile, the terminal's number would be the next terminal's, and a walk still matching it
  // that one's programs.
  while (terminalWalks_ > 0) co_await terminalWalkEnded_.WaitAsync();
  // The pump's copy first: the close below must be the master's last.
  co_await reader_->StopAsync();
  boost::system::error_code ignored;
  master_.cancel(ignored);
  // The kernel hangs the terminal up: SIGHUP for what is left of the program's session.
  master_.close(ignored);
  child_.SignalGroup(SIGKILL);
  co_await ReapAsync();
  exitObserved_.NotifyAll();
}

asio::awaitable<void> PosixPtyProcess::ReapAsync() {
  if (!child_.HoldsPid()) co_return;
  if (!HasExited()) co_await WaitExitAsync(timings_.ReapWait);
  CheckExited();
  if (child_.TryReap()) co_return;
  // Still alive after the kill (stuck in the kernel): the child process reaps it once it has died, so it
  // never stays a zombie. Nothing of this object signals it again.
  child_.Abandon();
}

}  // namespace morvantel::daemon

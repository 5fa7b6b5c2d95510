#include "Morvantel.Cli.Daemon/Pty/Posix/PosixPtyProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include "Morvantel.Cli.Daemon/Pty/Posix/Pidfd.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcessFactory.h"
#include "Morvantel.Cli.Daemon/Pty/Posix/CommandResolver.h"
#include "Morvantel.Cli.Daemon/Pty/Posix/EnvironmentBlock.h"
#include "Morvantel.Cli.Daemon/Pty/Posix/ProcessTree.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Core/Invariant.h"

namespace morvantel::daemon {

namespace {

using namespace std::chrono_literals;
using platform::fs::UniqueFd;
using WaitType = asio::posix::descriptor_base::wait_type;

// Chunks read back to back before the reader lets the rest of the loop run.
constexpr int kReadsBeforeYield = 16;

std::string ErrorText(int error) {
  return std::to_string(error) + " (" + std::system_category().message(error) + ")";
}

[[noreturn]] void ThrowSpawnError(std::string_view call, int error) {
  throw PtySpawnError(std::string(call) + " failed: " + ErrorText(error));
}

// Kills and reaps a child that will not become a PosixPtyProcess.
void Abandon(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (const int rc = ::posix_spawnattr_init(&attributes_); rc != 0)
      ThrowSpawnError("posix_spawnattr_init", rc);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // A session of its own, so the terminal becomes its controlling terminal and a Ctrl-C in the daemon's own
    // terminal does not reach it; every signal at its default (the daemon ignores SIGPIPE, and an ignored
    // signal stays ignored across exec); nothing blocked.
    int rc = ::posix_spawnattr_setflags(
        &attributes_,
        static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes_, &all);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attributes_, &none);
    if (rc != 0) {
      ::posix_spawnattr_destroy(&attributes_);
      ThrowSpawnError("posix_spawnattr", rc);
    }
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* Get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

class SpawnFileActions {
 public:
  SpawnFileActions(const std::string& workingDirectory, const char* terminal) {
    if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0)
      ThrowSpawnError("posix_spawn_file_actions_init", rc);
    int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, workingDirectory.c_str());
    // Opened after the new session has started and without O_NOCTTY, the terminal becomes the controlling
    // terminal.
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, 0, terminal, O_RDWR, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, 0, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions_, 0, 2);
    // Nothing else of the daemon's: an inherited lock file, socket or another agent's terminal would stay
    // open as long as this agent runs.
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc != 0) {
      ::posix_spawn_file_actions_destroy(&actions_);
      ThrowSpawnError("posix_spawn_file_actions", rc);
    }
  }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  const posix_spawn_file_actions_t* Get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

std::vector<char*> NullTerminated(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

platform::IoError ClosedError() {
  return platform::IoError("The terminal is closed");
}

}  // namespace

// One wait on the master. Whoever fires first (the timer, the caller's token, the awaiting coroutine's own
// cancellation, the exit or the disposal) gives the reason; later fires do nothing.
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
    asio::any_io_executor loop, const PtyTimings& timings, const std::string& command,
    const std::vector<std::string>& args, const std::string& workingDirectory,
    const std::optional<std::map<std::string, std::string>>& additions, std::uint16_t columns,
    std::uint16_t rows) {
  std::error_code ignored;
  const auto daemonDirectory = std::filesystem::current_path(ignored);
  const char* searchPath = std::getenv("PATH");
  const auto program = ResolveCommand(
      command, searchPath != nullptr ? std::optional<std::string_view>(searchPath) : std::nullopt,
      daemonDirectory);
  if (!program) throw PtySpawnError("command not found: " + command);

  // posix_spawn reports a missing directory as ENOENT, exactly like a missing program.
  struct stat directory {};
  if (::stat(workingDirectory.c_str(), &directory) != 0)
    throw PtySpawnError("working directory " + workingDirectory + ": stat failed: " + ErrorText(errno));
  if (!S_ISDIR(directory.st_mode))
    throw PtySpawnError("working directory " + workingDirectory + ": not a directory");

  const auto environment = BuildEnvironmentBlock(CurrentEnvironment(), additions);
  auto envp = NullTerminated(environment);
  std::vector<std::string> arguments;
  arguments.reserve(args.size() + 1);
  arguments.push_back(program->string());
  arguments.insert(arguments.end(), args.begin(), args.end());
  auto argv = NullTerminated(arguments);

  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) ThrowSpawnError("posix_openpt", errno);
  if (::grantpt(master.get()) != 0) ThrowSpawnError("grantpt", errno);
  if (::unlockpt(master.get()) != 0) ThrowSpawnError("unlockpt", errno);
  char terminal[128];
  if (const int rc = ::ptsname_r(master.get(), terminal, sizeof terminal); rc != 0)
    ThrowSpawnError("ptsname_r", rc);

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

  pid_t pid = 0;
  {
    const SpawnAttributes attributes;
    const SpawnFileActions actions(workingDirectory, terminal);
    // The parent never opens the slave; the child's file actions do. Exec errors come back here, and the
    // failed child is already reaped.
    if (const int rc =
            ::posix_spawn(&pid, argv[0], actions.Get(), attributes.Get(), argv.data(), envp.data());
        rc != 0)
      ThrowSpawnError("posix_spawn", rc);
  }

  UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd) {
    const int error = errno;
    Abandon(pid);
    ThrowSpawnError("pidfd_open", error);
  }
  try {
    auto process =
        std::make_shared<PosixPtyProcess>(PrivateTag{}, loop, timings, master, pidfd, pid, terminal);
    process->WatchExit();
    return process;
  } catch (...) {
    Abandon(pid);
    throw;
  }
}

PosixPtyProcess::PosixPtyProcess(PrivateTag, asio::any_io_executor loop, const PtyTimings& timings,
                                 platform::fs::UniqueFd& master, platform::fs::UniqueFd& pidfd, pid_t pid,
                                 std::string terminalPath)
    : loop_(loop),
      timings_(timings),
      pid_(pid),
      terminalPath_(std::move(terminalPath)),
      master_(loop),
      pidfd_(loop),
      exitObserved_(loop),
      writeLock_(loop, 1) {
  boost::system::error_code error;
  master_.assign(master.get(), error);
  if (error) throw PtySpawnError("registering the terminal failed: " + error.message());
  master.release();
  pidfd_.assign(pidfd.get(), error);
  if (error) throw PtySpawnError("registering the pidfd failed: " + error.message());
  pidfd.release();
}

PosixPtyProcess::~PosixPtyProcess() {
  if (reaped_ || !pidfd_.is_open()) return;
  // Released without DisposeAsync: the program must not outlive its owner. Its pid is still unreaped here, so
  // the group kill cannot reach anyone else.
  const int fd = pidfd_.native_handle();
  if (!HasExited()) PidfdSendSignal(fd, SIGKILL);
  ::kill(-pid_, SIGKILL);
  pollfd dead{fd, POLLIN, 0};
  if (::poll(&dead, 1, 100) > 0) {
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
  }
}

std::optional<std::int32_t> PosixPtyProcess::ExitCode() const {
  if (!HasExited()) return std::nullopt;
  return exitCode_.load(std::memory_order_relaxed);
}

void PosixPtyProcess::WatchExit() {
  pidfd_.async_wait(WaitType::wait_read, [weak = weak_from_this()](const boost::system::error_code& error) {
    // A pidfd becomes readable only once its process has exited, so this runs once. Were the zombie reaped
    // elsewhere (a waitpid(-1) somewhere in the daemon), waitid fails and the exit stays unobserved;
    // re-arming would then spin on a descriptor that stays readable.
    if (auto self = weak.lock(); self && !error) self->CheckExited();
  });
}

void PosixPtyProcess::CheckExited() {
  if (HasExited() || reaped_ || !pidfd_.is_open()) return;
  siginfo_t info{};
  // WNOWAIT: read the status and leave the zombie, so the pid stays ours until DisposeAsync.
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.native_handle()), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return;
  if (info.si_pid == 0) return;
  RecordExit(info.si_code, info.si_status);
}

void PosixPtyProcess::RecordExit(int code, int status) {
  // A death by signal reads as 128 + the signal, as a shell reports it (SIGINT 130, SIGKILL 137).
  exitCode_.store(code == CLD_EXITED ? status : 128 + status, std::memory_order_relaxed);
  exited_.store(true, std::memory_order_release);
  exitObserved_.NotifyAll();
  if (readerWake_) readerWake_->Fire(WaitOutcome::Woken);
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
  outputEnded_ = true;
}

asio::awaitable<PosixPtyProcess::WaitOutcome> PosixPtyProcess::WaitMasterAsync(
    WaitType type, std::optional<std::chrono::steady_clock::duration> timeout,
    const platform::CancellationToken& cancel, bool isReader) {
  auto wake = std::make_shared<Wake>();
  if (isReader) readerWake_ = wake;
  // Runs on the thread that requests the stop: it only posts.
  std::stop_callback onCancel(cancel.StopToken(), [wake, loop = loop_]() noexcept {
    try {
      asio::post(loop, [wake] { wake->Fire(WaitOutcome::Cancelled); });
    } catch (...) {
    }
  });
  auto outer = (co_await asio::this_coro::cancellation_state).slot();
  if (outer.is_connected())
    outer.assign([wake](asio::cancellation_type) { wake->Fire(WaitOutcome::Cancelled); });
  std::optional<asio::steady_timer> timer;
  if (timeout) {
    timer.emplace(loop_, *timeout);
    timer->async_wait([wake](const boost::system::error_code& error) {
      if (!error) wake->Fire(WaitOutcome::TimedOut);
    });
  }
  auto [error] = co_await master_.async_wait(
      type, asio::bind_cancellation_slot(wake->signal.slot(), asio::as_tuple(asio::use_awaitable)));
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
    if (outputEnded_ || disposed_ || cancel.IsCancellationRequested()) co_return std::nullopt;
    if (readsSinceYield_ >= kReadsBeforeYield) {
      // A program that writes without pause must not keep the rest of the loop waiting.
      readsSinceYield_ = 0;
      co_await asio::post(loop_, asio::use_awaitable);
      continue;
    }
    const auto room = readArena_.Reserve(kPtyReadChunkSize);
    const ssize_t n = ::read(master_.native_handle(), room.data(), room.size());
    if (n > 0) {
      ++readsSinceYield_;
      const auto size = static_cast<std::size_t>(n);
      if (draining_ && (drained_ += size) >= timings_.DrainLimit) EndOutput();
      co_return readArena_.Commit(size);
    }
    readsSinceYield_ = 0;
    const int error = n < 0 ? errno : 0;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (draining_) {
        EndOutput();
        continue;
      }
      // Normally the kernel hangs the terminal up when the program exits, and EIO follows. The window is for
      // a terminal that something outside the program's session still holds open.
      const bool exited = HasExited();
      const auto outcome = co_await WaitMasterAsync(
          WaitType::wait_read,
          exited ? std::optional(std::chrono::steady_clock::duration(timings_.QuietWindow)) : std::nullopt,
          cancel, true);
      if (outcome == WaitOutcome::Cancelled) co_return std::nullopt;
      if (outcome == WaitOutcome::TimedOut) draining_ = true;
      if (outcome == WaitOutcome::Failed && !disposed_) EndOutput();
      continue;
    }
    // Linux reports EIO, not 0, once the terminal was hung up or its last holder closed it, after every byte
    // written before has been read. Any other error ends the output too.
    EndOutput();
  }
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
  std::optional<platform::AsyncSemaphore::Permit> permit;
  {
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
  if (HasExited() || reaped_) co_return HasExited();
  platform::TimeoutSource deadline(loop_, limit);
  try {
    while (!HasExited() && !reaped_) co_await exitObserved_.WaitAsync(deadline.Token());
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

asio::awaitable<void> PosixPtyProcess::TerminateCoreAsync(std::chrono::milliseconds timeout) {
  CheckExited();
  if (HasExited() || reaped_) co_return;
  SendInterrupt();
  // Awaited outside the condition: GCC 12 resumes a finished frame when a co_await sits in one.
  const bool exited = co_await WaitExitAsync(timeout);
  if (exited) co_return;
  // A disposal that ran meanwhile has reaped it: its pid may belong to someone else now.
  if (reaped_ || !pidfd_.is_open()) co_return;
  KillProcessTree(pidfd_.native_handle(), pid_, master_.is_open() ? terminalPath_ : std::string());
  // The leader is unreaped, so its group id still names only its own group.
  ::kill(-pid_, SIGKILL);
  co_await WaitExitAsync(timings_.KillObserveWait);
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
  if (!HasExited()) {
    co_await TerminateCoreAsync(timings_.DefaultTimeout);
  }
  // A process that started a session of its own and still holds the terminal would outlive the program (its
  // parent is gone, so the descendant walk no longer finds it). The terminal's number is still ours here.
  if (!reaped_ && pidfd_.is_open()) KillProcessTree(-1, pid_, terminalPath_);
  boost::system::error_code ignored;
  master_.cancel(ignored);
  // The kernel hangs the terminal up: SIGHUP for what is left of the program's session.
  master_.close(ignored);
  if (!reaped_) ::kill(-pid_, SIGKILL);
  co_await ReapAsync();
  exitObserved_.NotifyAll();
}

asio::awaitable<void> PosixPtyProcess::ReapAsync() {
  if (reaped_ || !pidfd_.is_open()) co_return;
  if (!HasExited()) {
    co_await WaitExitAsync(timings_.ReapWait);
  }
  reaped_ = true;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.native_handle()), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0) {
    if (!HasExited()) RecordExit(info.si_code, info.si_status);
    boost::system::error_code ignored;
    pidfd_.close(ignored);
    co_return;
  }
  // Still alive after the kill (stuck in the kernel): the loop reaps it once it dies, so it never stays a
  // zombie. Nothing of this object signals it again.
  auto late = std::make_shared<asio::posix::stream_descriptor>(std::move(pidfd_));
  late->async_wait(WaitType::wait_read, [late](const boost::system::error_code&) {
    siginfo_t status{};
    ::waitid(P_PIDFD, static_cast<id_t>(late->native_handle()), &status, WEXITED | WNOHANG);
  });
}

}  // namespace morvantel::daemon

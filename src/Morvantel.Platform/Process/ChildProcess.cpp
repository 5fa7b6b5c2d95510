#include "Morvantel.Platform/Process/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/Pidfd.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Morvantel.Platform/Process/ProcessWide.h"
#include "Morvantel.Platform/Process/SpawnError.h"

namespace morvantel::platform::process {

namespace {

std::string ErrorText(int error) {
  return std::to_string(error) + " (" + std::system_category().message(error) + ")";
}

[[noreturn]] void ThrowSpawnError(std::string_view call, int error) {
  throw SpawnError(std::string(call) + " failed: " + ErrorText(error));
}

// The pids ChildProcess objects hold, from their start to their reap. Whoever reaps takes the lock, so an
// adopted child is told from a held one without a race: a start holds it from posix_spawn until its pid is
// in, a reap until its pid is out.
struct HeldPids {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;  // guarded by mutex
  int reapPauses = 0;              // guarded by mutex; while above 0 no adopted child is reaped
};

HeldPids& Held() {
  // Never destroyed: a thread may still start or reap a child while the process exits.
  static HeldPids* const held = new HeldPids;
  return *held;
}

// A child that will not become a ChildProcess, with the lock taken (so no one has reaped it: its pid and
// group are still its own): killed, then let go, to be reaped as an adopted child once it has died.
// Waiting for its end here would hold the loop, and every start and reap behind the lock, for as long as
// the kernel takes to end it: for good while a tracer holds back its exit, or in a file system that hangs.
void KillAndLetGoLocked(HeldPids& held, pid_t pid) noexcept {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  siginfo_t info{};
  // At once when it is already gone; else the reaper's SIGCHLD, or the shutdown's sweep, finds it.
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  held.pids.erase(pid);
}

void KillAndLetGo(pid_t pid) noexcept {
  auto& held = Held();
  const std::lock_guard lock(held.mutex);
  KillAndLetGoLocked(held, pid);
}

// The children of this process, of every thread: an orphan goes to one thread of its new parent.
std::vector<pid_t> ChildrenOfThisProcess() {
  std::vector<pid_t> children;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  try {
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
      fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) continue;
      std::string text;
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      // Pids separated by blanks.
      const char* at = text.data();
      const char* const end = at + text.size();
      while (at < end) {
        pid_t pid = 0;
        const auto [next, error] = std::from_chars(at, end, pid);
        if (error == std::errc() && pid > 0) children.push_back(pid);
        at = error == std::errc() ? next : at + 1;
        while (at < end && *at == ' ') ++at;
      }
    }
  } catch (...) {
    // Out of memory: what was found.
  }
  ::closedir(tasks);
  return children;
}

std::vector<pid_t> AdoptedChildrenLocked(const HeldPids& held) {
  auto children = ChildrenOfThisProcess();
  std::erase_if(children, [&](pid_t pid) { return held.pids.contains(pid); });
  return children;
}

// Where morvantel-child-start reports a failure of its steps: two ints, the step (1: the limit, 2: the exec)
// and errno. Closed by its exec of the program when that succeeds.
constexpr int ReportFd = 3;

// Reads the child start program's report, blocking until its exec has succeeded (the end of the pipe) or it
// has failed. Throws SpawnError for a failure, with the failed child reaped.
void AwaitChildStart(fs::UniqueFd report, pid_t pid) {
  int failure[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof failure) {
    const ssize_t n = ::read(report.get(), reinterpret_cast<char*>(failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Less than a report: the program runs (or the starter was killed, which its exit shows).
  if (got < sizeof failure) return;
  // It exits right after its report.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exec failure reads as posix_spawn's own would.
  ThrowSpawnError(failure[0] == 2 ? "posix_spawn" : "setting the descriptor limit in the child", failure[1]);
}

class SpawnAttributes {
 public:
  explicit SpawnAttributes(ChildGrouping grouping) {
    if (const int rc = ::posix_spawnattr_init(&attributes_); rc != 0)
      ThrowSpawnError("posix_spawnattr_init", rc);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    flags |= grouping == ChildGrouping::OwnSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    int rc = ::posix_spawnattr_setflags(&attributes_, flags);
    // Group 0: a new group whose id is the child's pid.
    if (rc == 0 && grouping == ChildGrouping::OwnProcessGroup)
      rc = ::posix_spawnattr_setpgroup(&attributes_, 0);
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
  // `copies` receives the duplicates of our descriptors it needs; keep them open until the spawn is done.
  // `reportFd` (-1: none) becomes the child's descriptor 3, for the child start program's report.
  SpawnFileActions(const SpawnRequest& request, std::vector<fs::UniqueFd>& copies, int reportFd) {
    if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0)
      ThrowSpawnError("posix_spawn_file_actions_init", rc);
    try {
      Check(::posix_spawn_file_actions_addchdir_np(&actions_, request.WorkingDirectory.c_str()));
      for (int target = 0; target < 3; ++target) Add(target, request.Streams[target], copies);
      // Above 2, so no action before this one replaced it.
      if (reportFd >= 0) Check(::posix_spawn_file_actions_adddup2(&actions_, reportFd, ReportFd));
      // Nothing else of the daemon's: an inherited lock file, socket or another agent's terminal would stay
      // open as long as this child runs.
      Check(::posix_spawn_file_actions_addclosefrom_np(&actions_, reportFd >= 0 ? ReportFd + 1 : 3));
    } catch (...) {
      ::posix_spawn_file_actions_destroy(&actions_);
      throw;
    }
  }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  const posix_spawn_file_actions_t* Get() const { return &actions_; }

 private:
  static void Check(int rc) {
    if (rc != 0) ThrowSpawnError("posix_spawn_file_actions", rc);
  }

  void Add(int target, const ChildStream& stream, std::vector<fs::UniqueFd>& copies) {
    if (const auto* opened = std::get_if<OpenedPath>(&stream)) {
      Check(::posix_spawn_file_actions_addopen(&actions_, target, opened->Path.c_str(), opened->Flags, 0));
    } else if (const auto* ours = std::get_if<ParentDescriptor>(&stream)) {
      int source = ours->Fd;
      if (source < 0) throw SpawnError("descriptor " + std::to_string(target) + ": no descriptor given");
      // The actions run in order in the child: one of our 0-2 bound for another number would already have
      // been replaced by the action for its own number. A copy above 2 is still the original there.
      if (source <= 2 && source != target) {
        fs::UniqueFd copy(::fcntl(source, F_DUPFD_CLOEXEC, 3));
        if (!copy) ThrowSpawnError("fcntl(F_DUPFD_CLOEXEC)", errno);
        source = copy.get();
        copies.push_back(std::move(copy));
      }
      // A descriptor duplicated onto its own number has its close-on-exec flag cleared (glibc 2.29+).
      Check(::posix_spawn_file_actions_adddup2(&actions_, source, target));
    } else {
      const int source = std::get<SameAs>(stream).ChildFd;
      if (source < 0 || source >= target)
        throw SpawnError("descriptor " + std::to_string(target) + ": the same as a later descriptor");
      Check(::posix_spawn_file_actions_adddup2(&actions_, source, target));
    }
  }

  posix_spawn_file_actions_t actions_;
};

std::vector<char*> NullTerminated(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

struct ChildProcess::State : std::enable_shared_from_this<State> {
  explicit State(asio::any_io_executor loop) : pidfd(loop), exitObserved(loop) {}

  int Fd() { return pidfd.native_handle(); }

  void Watch() {
    pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& error) {
                       // A pidfd becomes readable only once its process has exited, so this runs once. An
                       // error: the reap closed the descriptor.
                       if (!error) self->OnExited();
                     });
  }

  enum class Peek { Exited, Running, Gone };

  // Reads the exit status without reaping. Gone: someone else reaped it (a waitpid(-1) somewhere in the
  // daemon), or the descriptor failed.
  Peek PeekExit() noexcept {
    if (exitCode) return Peek::Exited;
    if (reaped) return Peek::Gone;
    siginfo_t info{};
    // WNOWAIT: read the status and leave the zombie, so the pid stays ours.
    if (::waitid(P_PIDFD, static_cast<id_t>(Fd()), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno == EAGAIN ? Peek::Running : Peek::Gone;  // EAGAIN: a non-blocking pidfd of a live child
    if (info.si_pid == 0) return Peek::Running;
    // A death by signal reads as 128 + the signal, as a shell reports it (SIGINT 130, SIGKILL 137).
    exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return Peek::Exited;
  }

  bool ReadExit() noexcept { return PeekExit() == Peek::Exited; }

  void OnExited() noexcept {
    switch (PeekExit()) {
      case Peek::Exited:
        break;
      case Peek::Running:
        // Observed: a wait completed while the child still ran, after another descriptor had closed and this
        // one had taken over its reactor state before the loop ran the events already read for the old one.
        // A readiness without an exit is no exit: watch on.
        try {
          Watch();
        } catch (...) {
          // Out of memory: only a direct CheckExited sees the exit now.
        }
        return;
      case Peek::Gone:
        // Re-arming would spin on a descriptor that stays readable.
        return;
    }
    try {
      exitObserved.NotifyAll();
      if (abandoned) {
        Reap();
      } else if (onExit) {
        const auto callback = std::move(onExit);
        callback();
      }
    } catch (...) {
      // The callback must not throw; an exception must not leave the loop's handler either.
    }
  }

  bool Reap() noexcept {
    if (reaped) return true;
    if (walks > 0 || !ReadExit()) return false;
    {
      auto& held = Held();
      const std::lock_guard lock(held.mutex);
      siginfo_t info{};
      // The zombie is there (its status was read), so this does not wait.
      ::waitid(P_PIDFD, static_cast<id_t>(Fd()), &info, WEXITED | WNOHANG);
      held.pids.erase(pid);
    }
    reaped = true;
    boost::system::error_code ignored;
    pidfd.close(ignored);
    return true;
  }

  asio::posix::stream_descriptor pidfd;
  pid_t pid = 0;
  std::function<void()> onExit;
  std::optional<int> exitCode;
  bool reaped = false;
  bool abandoned = false;
  // Tree kills in flight: the pid must stay reserved until they end, or the walk could find the children
  // of a process that reused it.
  int walks = 0;
  AsyncSignal exitObserved;
};

ChildProcess ChildProcess::Spawn(asio::any_io_executor loop, const SpawnRequest& request,
                                 std::function<void()> onExit) {
  // posix_spawn reports a missing directory as ENOENT, exactly like a missing program.
  const std::string directory = request.WorkingDirectory.string();
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0)
    throw SpawnError("working directory " + directory + ": stat failed: " + ErrorText(errno));
  if (!S_ISDIR(info.st_mode)) throw SpawnError("working directory " + directory + ": not a directory");

  // posix_spawn cannot set a limit in the child: when one is due, the child start program sets it and
  // execs the program. Without that program the limit is set once the child has exec'd (posix_spawn returns
  // then), so the program's first steps run under ours.
  const auto limit = LimitForChildren();
  const std::optional<std::string> starter = limit ? ChildStartProgram() : std::nullopt;
  std::vector<std::string> arguments;
  arguments.reserve(request.Arguments.size() + 4);
  if (starter)
    arguments.insert(arguments.end(), {*starter, std::to_string(limit->rlim_cur), request.Program.string()});
  arguments.push_back(request.Program.string());
  arguments.insert(arguments.end(), request.Arguments.begin(), request.Arguments.end());
  const auto argv = NullTerminated(arguments);
  const auto envp = NullTerminated(request.Environment);

  fs::UniqueFd reportRead;
  fs::UniqueFd reportWrite;
  if (starter) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) ThrowSpawnError("pipe2", errno);
    reportRead = fs::UniqueFd(ends[0]);
    reportWrite = fs::UniqueFd(ends[1]);
  }

  pid_t pid = 0;
  {
    std::vector<fs::UniqueFd> copies;
    const SpawnAttributes attributes(request.Grouping);
    const SpawnFileActions actions(request, copies, starter ? reportWrite.get() : -1);
    auto& held = Held();
    const std::lock_guard lock(held.mutex);
    // Exec errors come back here, and the failed child is already reaped.
    if (const int rc =
            ::posix_spawn(&pid, argv[0], actions.Get(), attributes.Get(), argv.data(), envp.data());
        rc != 0)
      ThrowSpawnError("posix_spawn", rc);
    if (starter) {
      reportWrite.reset();
      // Under the lock, so no one reaps a failed start before its report is read.
      AwaitChildStart(std::move(reportRead), pid);
    } else if (limit && ::prlimit(pid, RLIMIT_NOFILE, &*limit, nullptr) != 0 && errno != ESRCH) {
      // ESRCH: it has already ended, and keeps nothing to set.
      const int error = errno;
      KillAndLetGoLocked(held, pid);
      ThrowSpawnError("prlimit", error);
    }
    try {
      held.pids.insert(pid);
    } catch (...) {
      // Still under the lock, so no one else reaps it first.
      KillAndLetGoLocked(held, pid);
      throw;
    }
  }

  // A child that has already exited is a zombie, which a pidfd can still name.
  fs::UniqueFd pidfd(PidfdOpen(pid));
  if (!pidfd) {
    const int error = errno;
    KillAndLetGo(pid);
    ThrowSpawnError("pidfd_open", error);
  }
  std::shared_ptr<State> state;
  try {
    state = std::make_shared<State>(loop);
    state->pid = pid;
    state->onExit = std::move(onExit);
    boost::system::error_code error;
    state->pidfd.assign(pidfd.get(), error);
    if (error) throw SpawnError("registering the pidfd failed: " + error.message());
    pidfd.release();
    state->Watch();
  } catch (...) {
    state.reset();
    KillAndLetGo(pid);
    throw;
  }
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess() noexcept = default;

ChildProcess::ChildProcess(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : state_(std::move(other.state_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  Abandon();
}

pid_t ChildProcess::Pid() const noexcept {
  return state_ ? state_->pid : 0;
}

bool ChildProcess::HoldsPid() const noexcept {
  return state_ && !state_->reaped;
}

bool ChildProcess::HasExited() const noexcept {
  return state_ && state_->exitCode.has_value();
}

std::optional<int> ChildProcess::ExitCode() const noexcept {
  return state_ ? state_->exitCode : std::nullopt;
}

bool ChildProcess::CheckExited() noexcept {
  return state_ && state_->ReadExit();
}

asio::awaitable<bool> ChildProcess::WaitForExitAsync(CancellationToken cancel) {
  const auto state = state_;
  if (!state) co_return false;
  try {
    while (!state->ReadExit()) co_await state->exitObserved.WaitAsync(cancel);
  } catch (...) {
    // Cancelled: the wait is over either way.
  }
  co_return state->exitCode.has_value();
}

void ChildProcess::Signal(int signal) noexcept {
  if (HoldsPid()) PidfdSendSignal(state_->Fd(), signal);
}

void ChildProcess::SignalGroup(int signal) noexcept {
  // Unreaped, the child's pid names no other process, so no other group can carry its number.
  if (HoldsPid()) ::kill(-state_->pid, signal);
}

asio::awaitable<void> ChildProcess::KillTreeAsync(ProcessTreeKiller& killer,
                                                  std::optional<DeviceIdentity> alsoHolding,
                                                  std::string family) {
  const auto state = state_;
  if (!state || state->reaped) co_return;
  {
    // The walk gets a descriptor of its own: this object may be abandoned meanwhile.
    fs::UniqueFd pidfd(::fcntl(state->Fd(), F_DUPFD_CLOEXEC, 3));
    ++state->walks;
    struct WalkScope {
      State& walking;
      ~WalkScope() { --walking.walks; }
    } scope{*state};
    co_await killer.KillAsync(std::move(pidfd), state->pid, alsoHolding, std::move(family));
    ::kill(-state->pid, SIGKILL);
  }
  if (state->abandoned) state->Reap();
}

bool ChildProcess::TryReap() noexcept {
  return state_ && state_->Reap();
}

void ChildProcess::Abandon() noexcept {
  if (!state_) return;
  const auto state = std::move(state_);
  state->abandoned = true;
  state->onExit = nullptr;
  // Now when it has exited; otherwise the exit watch does it, or a tree kill in flight when it ends.
  state->Reap();
}

std::vector<pid_t> AdoptedChildren() noexcept {
  try {
    auto& held = Held();
    const std::lock_guard lock(held.mutex);
    return AdoptedChildrenLocked(held);
  } catch (...) {
    return {};
  }
}

int ReapAdoptedChildren() noexcept {
  try {
    auto& held = Held();
    const std::lock_guard lock(held.mutex);
    if (held.reapPauses > 0) return 0;
    int reaped = 0;
    for (const pid_t pid : AdoptedChildrenLocked(held)) {
      siginfo_t info{};
      // A child still running stays; no ChildProcess holds this one, so no one else waits for its exit.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid)
        ++reaped;
    }
    return reaped;
  } catch (...) {
    return 0;
  }
}

asio::awaitable<void> KillAdoptedChildrenAsync(ProcessTreeKiller& killer, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  auto& held = Held();
  struct PauseReaping {
    HeldPids& pausing;
    explicit PauseReaping(HeldPids& held) : pausing(held) {
      const std::lock_guard lock(pausing.mutex);
      ++pausing.reapPauses;
    }
    ~PauseReaping() {
      const std::lock_guard lock(pausing.mutex);
      --pausing.reapPauses;
    }
  };
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  // No walk yet: the first turn walks.
  auto settled = Clock::time_point::min();
  try {
    // Each turn, after reaping what has ended: nothing adopted is left: done. Past the limit: what is left
    // is killed without a search, and whoever inherits it reaps it. Within 100 ms of the last walk: wait, as
    // what it killed dies at once. Else one walk, with every adopted child a root (those adopted since too:
    // a process the last walk could not find in time, its parent ending between a listing and the stop),
    // and reaping paused so that no root's number is reused under it.
    for (;;) {
      ReapAdoptedChildren();
      const auto adopted = AdoptedChildren();
      if (adopted.empty()) break;
      const auto now = Clock::now();
      if (now >= deadline) {
        for (const pid_t pid : adopted) {
          fs::UniqueFd pidfd(PidfdOpen(pid));
          if (pidfd) PidfdSendSignal(pidfd.get(), SIGKILL);
        }
        ReapAdoptedChildren();
        break;
      }
      if (now < settled) {
        co_await DelayAsync(5ms);
        continue;
      }
      {
        const PauseReaping paused(held);
        KillWalk walk;
        walk.MoreRoots = [] { return AdoptedChildren(); };
        walk.Deadline = deadline;
        co_await killer.KillAsync(walk);
      }
      settled = std::min(deadline, Clock::now() + 100ms);
    }
  } catch (...) {
    // Out of memory or a cancelled delay: what was killed stays killed.
  }
}

}  // namespace morvantel::platform::process

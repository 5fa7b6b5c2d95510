#pragma once
// A child process of the daemon: started with posix_spawn, its exit watched on the loop, always reaped.
//
// The start: in a process group or a session of its own (a Ctrl-C in the daemon's terminal reaches the
// daemon alone), every signal at its default and none blocked (the daemon ignores SIGPIPE, and an ignored
// signal stays ignored across exec), fds 0-2 as the caller says, every other descriptor closed in the child,
// in the given working directory with the given environment, and with the descriptor limit the daemon was
// started with (RaiseOpenFileLimit raises the daemon's own). posix_spawn cannot set that limit in the child,
// so when one is due the child starts as the child start program (ChildStartProgram), which sets it and execs
// the program: one more exec per start. A failure of either step is a SpawnError, as an exec failure is.
// Without that program the limit is set right after the exec, and the program's first steps run under ours.
//
// The exit: a pidfd becomes readable on the loop once the child has exited; no polling, no SIGCHLD handler,
// no waitpid(-1). The status is read with WNOWAIT, so the child stays a zombie and its pid, and with it its
// process group id, stays reserved until TryReap: no signal of this object can reach a process that reused
// the number.
//
// The end: a ChildProcess that is destroyed or abandoned stops caring about its child, and the child is
// still reaped when it ends (at once when it already has), never left a zombie for the daemon's life.
// Nothing signals it then. Only the loop ending first leaves it unreaped, at the daemon's own exit.
//
// Every child the daemon starts is started here, and each one's pid is known from its start to its reap, so
// the daemon, a child subreaper, can reap the processes it adopts (ReapAdoptedChildren) without taking the
// exit of a child that a ChildProcess waits for.
//
// Lives on the loop given to Spawn: call every member on the loop's thread. Move-only; a moved-from or
// abandoned ChildProcess holds no child, and its members do nothing.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Process/ProcessTree.h"

namespace morvantel::platform::process {

class ProcessTreeKiller;

// What one of the child's descriptors 0, 1 and 2 becomes.
//
// A file the child opens for itself, after its new group or session exists: a terminal opened so, without
// O_NOCTTY, by a session leader becomes its controlling terminal.
struct OpenedPath {
  std::string Path = "/dev/null";
  int Flags = O_RDWR;
};
// A descriptor of ours, duplicated into the child; ours stays open and stays ours.
struct ParentDescriptor {
  int Fd = -1;
};
// The same as one of the child's lower descriptors (2 the same as 1, say).
struct SameAs {
  int ChildFd = 0;
};
using ChildStream = std::variant<OpenedPath, ParentDescriptor, SameAs>;

enum class ChildGrouping { OwnProcessGroup, OwnSession };

struct SpawnRequest {
  // The program file: a path, never looked up on PATH (ResolveCommand does that in the daemon).
  std::filesystem::path Program;
  // The arguments after argv[0], which is Program.
  std::vector<std::string> Arguments;
  std::filesystem::path WorkingDirectory;
  // The child's whole environment as "NAME=value" entries (see BuildEnvironmentBlock).
  std::vector<std::string> Environment;
  // Fds 0, 1 and 2, in this order; /dev/null by default.
  std::array<ChildStream, 3> Streams{};
  ChildGrouping Grouping = ChildGrouping::OwnProcessGroup;
};

class ChildProcess {
 public:
  // Starts the child; it is running on return. `onExit` (may be empty) runs on the loop once the exit has
  // been observed, unless this object was destroyed or abandoned first. Throws SpawnError, leaving no
  // descriptor behind; a child that had started is killed and, without waiting for its end, left to be
  // reaped as an adopted child (ReapAdoptedChildren).
  static ChildProcess Spawn(asio::any_io_executor loop, const SpawnRequest& request,
                            std::function<void()> onExit = {});

  ChildProcess() noexcept;
  ChildProcess(ChildProcess&& other) noexcept;
  // Abandons the child held before.
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  // Abandons the child.
  ~ChildProcess();

  pid_t Pid() const noexcept;
  // Whether the pid (and the process group of that number) still names this child: from the start until it
  // is reaped or abandoned.
  bool HoldsPid() const noexcept;
  // Whether the exit has been observed; never reset.
  bool HasExited() const noexcept;
  // Once the exit has been observed: the child's exit status, or 128 + the signal that ended it.
  std::optional<int> ExitCode() const noexcept;

  // Reads the exit now if it has happened, without waiting for the loop to notice. Returns HasExited().
  bool CheckExited() noexcept;
  // Waits until the exit has been observed, `cancel` fires or the awaiting coroutine is cancelled; returns
  // HasExited(). Never throws.
  asio::awaitable<bool> WaitForExitAsync(CancellationToken cancel = {});

  // `signal` to the child (through its pidfd), or to its process group; nothing unless HoldsPid().
  void Signal(int signal) noexcept;
  void SignalGroup(int signal) noexcept;

  // Kills the child with its descendants walked from /proc, the processes holding the device `alsoHolding`
  // open (none: none) and the descendants of this process marked with the environment entry `family`
  // (empty: none; see FindMarked), on `killer`'s worker, then its process group. The child stays unreaped
  // until the walk has ended, even when abandoned meanwhile. Nothing unless HoldsPid(). Never throws.
  asio::awaitable<void> KillTreeAsync(ProcessTreeKiller& killer,
                                      std::optional<DeviceIdentity> alsoHolding = {},
                                      std::string family = {});

  // Reaps an exited child (recording its exit first): true, and HoldsPid() is false from here. False while
  // it runs or a tree kill is in flight.
  bool TryReap() noexcept;
  // Stops caring about the child: see the header's comment. HoldsPid() is false from here.
  void Abandon() noexcept;

 private:
  struct State;
  explicit ChildProcess(std::shared_ptr<State> state) noexcept;

  std::shared_ptr<State> state_;
};

// The children of this process that no ChildProcess holds: with this process a child subreaper
// (BecomeChildSubreaper), the processes it adopted when their parent ended before them, running or not yet
// reaped. Any thread. Never throws.
std::vector<pid_t> AdoptedChildren() noexcept;

// Reaps every adopted child that has exited; never a child a ChildProcess holds, so every such child's exit
// stays its own. Returns how many it reaped. Any thread. Never throws.
int ReapAdoptedChildren() noexcept;

// Kills every adopted child with its descendants and reaps them, within `limit`: one walk on `killer`'s
// worker takes every adopted child as a root, those adopted while it runs too, and is repeated while the
// ends of what it killed hand over more. Past the limit, what is still adopted is killed at once, without a
// walk, and left to be reaped. No adopted child is reaped by anyone else during a walk, so no pid it starts
// from is reused while it runs. Never throws.
asio::awaitable<void> KillAdoptedChildrenAsync(ProcessTreeKiller& killer, std::chrono::milliseconds limit);

}  // namespace morvantel::platform::process

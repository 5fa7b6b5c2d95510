#pragma once
// Finds and kills everything a child started: its descendants through the parent links in /proc (also
// those that left its process group or session, which a group kill misses), and the processes that still
// hold a given device (its terminal) open. Walking /proc takes a while on a busy machine: these run on a
// worker (ProcessTreeKiller), never on the loop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/ProcStat.h"

namespace morvantel::platform::process {

// A device file by what it is, never by its name: the device it opens (st_rdev) and the file system its node
// lives on (st_dev; for a terminal, its devpts instance). A container's own terminal N shows as "/dev/pts/N"
// as ours does, but it lives on another devpts instance.
struct DeviceIdentity {
  dev_t FileSystem = 0;
  dev_t Device = 0;
  bool operator==(const DeviceIdentity&) const = default;
};

// The processes of /proc that this process can see. Never throws.
std::vector<ProcStat> ListProcesses();

// The descendants of `root` among `processes`, parents before children. `root` itself is not included.
std::vector<ProcStat> FindDescendants(pid_t root, const std::vector<ProcStat>& processes);
// The same for every one of `roots` at once, each process once.
std::vector<ProcStat> FindDescendants(std::span<const pid_t> roots, const std::vector<ProcStat>& processes);

// The pids of processes with a descriptor open on the device `file`, a terminal of a devpts instance. Only a
// descriptor whose link text names such a terminal is looked at, and only through its cached attributes: no
// other file system is asked anything, so one that stopped answering cannot hold the search. Never throws.
std::vector<pid_t> FindHolders(const DeviceIdentity& file);

// The descendants of this process whose environment holds the entry `mark` ("NAME=value"), each followed by
// its own descendants (which may have changed their environment). A process of another user, whose
// environment cannot be read, is not marked. Never throws.
std::vector<ProcStat> FindMarked(std::string_view mark, const std::vector<ProcStat>& processes);

// What one round of a kill's search finds: each process with a tag the caller counts it by.
using KillSearch = std::function<std::vector<std::pair<ProcStat, std::size_t>>()>;

// A process that StopThenKill killed: its tag and its pidfd, readable once it has ended.
struct KilledProcess {
  std::size_t Tag = 0;
  fs::UniqueFd Pidfd;
};

// Stops what `search` finds, round after round, until a round stops nothing new, after 16 rounds, or at
// `deadline` (the first round always runs), then kills every process it stopped. A stopped process cannot
// start another one behind our back, so a process cannot escape by starting a child between the search and
// the kill. Every signal goes through a pidfd opened after checking the listed start time, so a reused pid
// is never signalled. Throws only what `search` throws, after killing what was stopped.
std::vector<KilledProcess> StopThenKill(const KillSearch& search,
                                        std::chrono::steady_clock::time_point deadline);

// What one kill walk ends.
struct KillWalk {
  // Signalled through `RootPidfd` (-1: not signalled). `Root` (0: none) must stay unreaped meanwhile: its
  // number names its children only while it is ours.
  int RootPidfd = -1;
  pid_t Root = 0;
  // Asked at every round of the search: more roots, each killed with its descendants (the children this
  // process adopts meanwhile, say). Called on the walk's thread. Empty: none.
  std::function<std::vector<pid_t>()> MoreRoots;
  // The holders of this device (none: no holder is looked for).
  std::optional<DeviceIdentity> AlsoHolding;
  // The processes FindMarked finds for this mark (empty: none).
  std::string_view Family;
  // The search ends here, whatever it has not found yet; what it stopped is killed all the same.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
};

// Kills everything `walk` names. Everything found is stopped before anything is killed, and the search is
// repeated until it finds nothing new (at most 16 rounds, and no round begun past the deadline), so a
// process cannot escape by starting a child between the search and the kill. A round reads only /proc and
// the terminal's own attributes, so none waits on a file system. Every signal goes through a pidfd opened after
// checking the process's start time, so a reused pid is never signalled. Never throws.
void KillProcessTrees(const KillWalk& walk) noexcept;

// KillProcessTrees for one root, its descendants, the holders of `alsoHolding` and the family `family`.
void KillProcessTree(int rootPidfd, pid_t root, std::optional<DeviceIdentity> alsoHolding,
                     std::string_view family = {}) noexcept;

}  // namespace morvantel::platform::process

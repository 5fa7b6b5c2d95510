#pragma once
// Finds and kills everything a program under a pseudo terminal started: its descendants through the parent
// links in /proc (also those that left its process group or session, which a group kill misses), and the
// processes that still hold its terminal open.

#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace morvantel::daemon {

struct ProcessEntry {
  pid_t Pid = 0;
  pid_t ParentPid = 0;
  // Clock ticks after boot; with the pid it names one process even across pid reuse.
  unsigned long long StartTime = 0;
};

// The processes of /proc that this process can see. Never throws.
std::vector<ProcessEntry> ListProcesses();

// The descendants of `root` among `processes`, parents before children. `root` itself is not included.
std::vector<ProcessEntry> FindDescendants(pid_t root, const std::vector<ProcessEntry>& processes);

// The pids of processes with a descriptor open on `terminalPath` (for example "/dev/pts/3"). Never throws.
std::vector<pid_t> FindTerminalHolders(std::string_view terminalPath);

// Kills `root` (through `rootPidfd`), its descendants and the holders of `terminalPath` (empty: none).
// Everything found is stopped before anything is killed, and the search is repeated until it finds nothing
// new, so a process cannot escape by starting a child between the search and the kill. Every signal goes
// through a pidfd opened after checking the process's start time, so a reused pid is never signalled. Never
// throws.
void KillProcessTree(int rootPidfd, pid_t root, std::string_view terminalPath);

}  // namespace morvantel::daemon

#pragma once
// Finds and kills everything a child started: its descendants through the parent links in /proc (also
// those that left its process group or session, which a group kill misses), and the processes that still
// hold a given file (its terminal) open. Walking /proc takes a while on a busy machine: these run on a
// worker (ProcessTreeKiller), never on the loop.

#include <string_view>
#include <vector>

#include <sys/types.h>

#include "Morvantel.Platform/Process/ProcStat.h"

namespace morvantel::platform::process {

// The processes of /proc that this process can see. Never throws.
std::vector<ProcStat> ListProcesses();

// The descendants of `root` among `processes`, parents before children. `root` itself is not included.
std::vector<ProcStat> FindDescendants(pid_t root, const std::vector<ProcStat>& processes);

// The pids of processes with a descriptor open on `path` (for example "/dev/pts/3"). Never throws.
std::vector<pid_t> FindHolders(std::string_view path);

// The descendants of this process whose environment holds the entry `mark` ("NAME=value"), each followed by
// its own descendants (which may have changed their environment). A process of another user, whose
// environment cannot be read, is not marked. Never throws.
std::vector<ProcStat> FindMarked(std::string_view mark, const std::vector<ProcStat>& processes);

// Kills `root` (through `rootPidfd`; -1: not signalled), its descendants, the holders of `alsoHolding`
// (empty: none) and the processes FindMarked finds for `family` (empty: none). Everything found is stopped before anything is killed, and the search is repeated until it
// finds nothing new, so a process cannot escape by starting a child between the search and the kill. Every
// signal goes through a pidfd opened after checking the process's start time, so a reused pid is never
// signalled. `root` must stay unreaped meanwhile: its number names its children only while it is ours.
// Never throws.
void KillProcessTree(int rootPidfd, pid_t root, std::string_view alsoHolding,
                     std::string_view family = {}) noexcept;

}  // namespace morvantel::platform::process

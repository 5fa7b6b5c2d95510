#pragma once
// One process's line of /proc/<pid>/stat: the fields the daemon reads to find a process's parent and group
// and to tell it from a later process that reused its number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace morvantel::platform::process {

struct ProcStat {
  pid_t Pid = 0;
  // The command name (field 2) without its parentheses. A process may set it to anything of up to 15
  // bytes, blanks and ")" included.
  std::string Command;
  // 'R' running, 'S' sleeping, 'Z' a zombie waiting for its parent, ...
  char State = '?';
  pid_t ParentPid = 0;
  pid_t ProcessGroup = 0;
  pid_t Session = 0;
  // Clock ticks after boot (field 22); with the pid it names one process even across pid reuse.
  std::uint64_t StartTime = 0;
};

// Parses one stat line. The fields after the command name are counted from its LAST ")", so a name that
// holds ") " cannot shift them. Nothing when a field up to the start time is missing or malformed. Never
// throws (out of memory: nothing).
std::optional<ProcStat> ParseProcStat(std::string_view line) noexcept;

// Reads and parses /proc/<pid>/stat. Nothing when the process is gone or its line cannot be read or parsed.
// Never throws.
std::optional<ProcStat> ReadProcStat(pid_t pid) noexcept;

// A close-on-exec pidfd of the process `pid` while it is still the one that started at `startTime`, else -1.
// The pidfd is opened first and the start time read after it: while the number still names the listed
// process, so does the pidfd, whatever happens to the number later. Never throws.
int OpenPidfdIfStartedAt(pid_t pid, std::uint64_t startTime) noexcept;

}  // namespace morvantel::platform::process

/*
 * Finds and kills a program's process tree from /proc. Processes are listed by reading
 * /proc/<pid>/stat for each numeric entry of /proc. Descendants come from parent links in that
 * listing, and terminal holders from the /proc/<pid>/fd links. KillProcessTree combines these in
 * up to 16 rounds: each round stops new targets through pidfds from PidfdOpen, and only then is
 * everything stopped sent SIGKILL, with the root last. Nothing is shared between calls but /proc
 * itself.
 */
#include "Morvantel.Cli.Daemon/Pty/Posix/ProcessTree.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include "Morvantel.Cli.Daemon/Pty/Posix/Pidfd.h"

#include "Morvantel.Platform/Fs/UniqueFd.h"

namespace morvantel::daemon {

namespace {

using platform::fs::UniqueFd;

// Only a whole decimal number above zero counts: "123" gives 123, while ".", "self", "12a", "0"
// and "-5" give nullopt, so the other entries of /proc are skipped.
std::optional<pid_t> ParsePid(const char* name) {
  pid_t pid = 0;
  const char* end = name;
  while (*end != '\0') ++end;
  auto [last, error] = std::from_chars(name, end, pid);
  if (error != std::errc() || last != end || pid <= 0) return std::nullopt;
  return pid;
}

// A process that exits between the listing and the open, or whose stat cannot be read, gives
// nullopt. The whole line comes from one read of at most 1023 bytes.
std::optional<ProcessEntry> ReadProcessEntry(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buffer, static_cast<std::size_t>(n));
  // The command name in parentheses may itself contain ") ", so the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  stat.remove_prefix(close + 1);
  // Fields after the name: 3 state, 4 ppid, ... 22 starttime.
  ProcessEntry entry;
  entry.Pid = pid;
  // `field` is the number of the field just parsed. It starts at the name's field, 2, so the first
  // token after ')' is 3 (state). For " S 1 ...", "S" is 3 and "1" is 4, the ppid.
  int field = 2;
  while (!stat.empty() && field < 22) {
    while (!stat.empty() && stat.front() == ' ') stat.remove_prefix(1);
    const auto end = stat.find(' ');
    const std::string_view value = stat.substr(0, end);
    ++field;
    // A ppid that fails to parse is not an error: ParentPid stays 0.
    if (field == 4) std::from_chars(value.data(), value.data() + value.size(), entry.ParentPid);
    if (field == 22) {
      if (std::from_chars(value.data(), value.data() + value.size(), entry.StartTime).ec != std::errc())
        return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    stat.remove_prefix(end);
  }
  // A line that ends before field 22 has no start time, so it yields nothing.
  if (field < 22) return std::nullopt;
  return entry;
}

template <class F>
void ForEachProcessId(F&& visit) {
  DIR* proc = ::opendir("/proc");
  // If /proc cannot be opened, nothing is visited and the callers return empty lists.
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    if (auto pid = ParsePid(entry->d_name)) visit(*pid);
  }
  ::closedir(proc);
}

void SendSignal(int pidfd, int signal) {
  PidfdSendSignal(pidfd, signal);
}

}  // namespace

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> processes;
  try {
    ForEachProcessId([&](pid_t pid) {
      if (auto entry = ReadProcessEntry(pid)) processes.push_back(*entry);
    });
  } catch (...) {
    // Out of memory while listing: what was found is still worth killing.
  }
  return processes;
}

// Depth-first walk over a parent-to-children index. `seen` starts with root, so root is never
// reported and no pid is visited twice. For root 10 with 11 (ppid 10) and 12 (ppid 11), pending
// [10] yields 11, then [11] yields 12.
std::vector<ProcessEntry> FindDescendants(pid_t root, const std::vector<ProcessEntry>& processes) {
  std::unordered_multimap<pid_t, const ProcessEntry*> children;
  for (const auto& process : processes) children.emplace(process.ParentPid, &process);
  std::vector<ProcessEntry> found;
  std::vector<pid_t> pending{root};
  std::set<pid_t> seen{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (!seen.insert(it->second->Pid).second) continue;
      found.push_back(*it->second);
      pending.push_back(it->second->Pid);
    }
  }
  return found;
}

// Processes whose fd directory cannot be opened, such as another user's or one that has exited,
// are skipped. Each process is reported once, at its first matching descriptor.
std::vector<pid_t> FindTerminalHolders(std::string_view terminalPath) {
  std::vector<pid_t> holders;
  if (terminalPath.empty()) return holders;
  try {
    ForEachProcessId([&](pid_t pid) {
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
      DIR* fds = ::opendir(path);
      if (fds == nullptr) return;
      while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        char target[256];
        // readlink does not NUL-terminate, so only the first n bytes are compared. A target longer
        // than 256 bytes is cut short and never matches.
        const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
        if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == terminalPath) {
          holders.push_back(pid);
          break;
        }
      }
      ::closedir(fds);
    });
  } catch (...) {
  }
  return holders;
}

void KillProcessTree(int rootPidfd, pid_t root, std::string_view terminalPath) {
  try {
    // A stopped process cannot start another one behind our back.
    if (rootPidfd >= 0) SendSignal(rootPidfd, SIGSTOP);
    // The daemon is never a target, even when it shows up as a descendant or a holder.
    const pid_t self = ::getpid();
    std::map<pid_t, UniqueFd> stopped;
    // Each round stops what it found; a round that finds nothing new ends the search.
    for (int round = 0; round < 16; ++round) {
      const auto processes = ListProcesses();
      auto targets = FindDescendants(root, processes);
      // A holder is taken only from this round's listing, which supplies its start time. A holder
      // missing from the listing is dropped, and one that is also a descendant is skipped the
      // second time by `stopped`.
      for (pid_t holder : FindTerminalHolders(terminalPath)) {
        for (const auto& process : processes) {
          if (process.Pid == holder) targets.push_back(process);
        }
      }
      bool foundNew = false;
      for (const auto& target : targets) {
        // The root is signalled only through rootPidfd. With rootPidfd below 0 it is neither
        // stopped nor killed, only its tree.
        if (target.Pid == root || target.Pid == self || stopped.contains(target.Pid)) continue;
        UniqueFd pidfd(PidfdOpen(target.Pid));
        if (!pidfd) continue;
        // The pidfd was opened first: if the number still names the process that was listed, the pidfd is
        // that process, whatever happens to the number later.
        auto now = ReadProcessEntry(target.Pid);
        if (!now || now->StartTime != target.StartTime) continue;
        SendSignal(pidfd.get(), SIGSTOP);
        stopped.emplace(target.Pid, std::move(pidfd));
        foundNew = true;
      }
      if (!foundNew) break;
    }
    // The kill comes only after the search has stopped everything it could find.
    for (const auto& [pid, pidfd] : stopped) SendSignal(pidfd.get(), SIGKILL);
    if (rootPidfd >= 0) SendSignal(rootPidfd, SIGKILL);
  } catch (...) {
    if (rootPidfd >= 0) SendSignal(rootPidfd, SIGKILL);
  }
}

}  // namespace morvantel::daemon

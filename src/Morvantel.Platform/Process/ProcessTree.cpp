#include "Morvantel.Platform/Process/ProcessTree.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/Pidfd.h"

namespace morvantel::platform::process {

namespace {

std::optional<pid_t> ParsePid(const char* name) {
  pid_t pid = 0;
  const char* end = name;
  while (*end != '\0') ++end;
  auto [last, error] = std::from_chars(name, end, pid);
  if (error != std::errc() || last != end || pid <= 0) return std::nullopt;
  return pid;
}

template <class F>
void ForEachProcessId(F&& visit) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  try {
    while (const dirent* entry = ::readdir(proc)) {
      if (auto pid = ParsePid(entry->d_name)) visit(*pid);
    }
  } catch (...) {
    ::closedir(proc);
    throw;
  }
  ::closedir(proc);
}

}  // namespace

std::vector<ProcStat> ListProcesses() {
  std::vector<ProcStat> processes;
  try {
    ForEachProcessId([&](pid_t pid) {
      if (auto entry = ReadProcStat(pid)) processes.push_back(std::move(*entry));
    });
  } catch (...) {
    // Out of memory while listing: what was found is still worth killing.
  }
  return processes;
}

std::vector<ProcStat> FindDescendants(pid_t root, const std::vector<ProcStat>& processes) {
  return FindDescendants(std::span<const pid_t>(&root, 1), processes);
}

std::vector<ProcStat> FindDescendants(std::span<const pid_t> roots, const std::vector<ProcStat>& processes) {
  std::unordered_multimap<pid_t, const ProcStat*> children;
  for (const auto& process : processes) children.emplace(process.ParentPid, &process);
  std::vector<ProcStat> found;
  std::vector<pid_t> pending(roots.begin(), roots.end());
  std::unordered_set<pid_t> seen(roots.begin(), roots.end());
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

namespace {

// Whether a descriptor's link text can name a terminal of a devpts instance ("/dev/pts/N", in whatever mount
// namespace the holder opened it). The text is the kernel's own record of the path, read without asking the
// file's file system; a stat does ask it, and one that stopped answering (a share whose server is gone, a
// FUSE mount that hangs) would hold the walk for as long as that lasts.
bool MayNameATerminal(std::string_view text) {
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == text.size()) return false;
  if (text.substr(slash + 1).find_first_not_of("0123456789") != std::string_view::npos) return false;
  return text.substr(0, slash).ends_with("/pts");
}

// The device the descriptor `name` of the /proc/PID/fd folder `fds` opens, asked only of the file's file
// system's cached attributes (a devpts node keeps none elsewhere).
std::optional<DeviceIdentity> DeviceOf(int fds, const char* name) {
  char text[256];
  const ssize_t length = ::readlinkat(fds, name, text, sizeof text);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text ||
      !MayNameATerminal(std::string_view(text, static_cast<std::size_t>(length))))
    return std::nullopt;
  // Followed, the link is the open file itself, wherever it was opened: its text would only name a path in
  // the holder's own mount namespace, and another devpts instance has its own terminal of the same number.
  struct statx opened {};
  if (::statx(fds, name, AT_STATX_DONT_SYNC, STATX_TYPE, &opened) != 0 || !S_ISCHR(opened.stx_mode))
    return std::nullopt;
  return DeviceIdentity{makedev(opened.stx_dev_major, opened.stx_dev_minor),
                        makedev(opened.stx_rdev_major, opened.stx_rdev_minor)};
}

}  // namespace

std::vector<pid_t> FindHolders(const DeviceIdentity& file) {
  std::vector<pid_t> holders;
  try {
    ForEachProcessId([&](pid_t pid) {
      char folder[64];
      std::snprintf(folder, sizeof folder, "/proc/%d/fd", static_cast<int>(pid));
      DIR* fds = ::opendir(folder);
      if (fds == nullptr) return;
      while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        if (DeviceOf(::dirfd(fds), entry->d_name) == file) {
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

namespace {

bool EnvironmentHolds(pid_t pid, std::string_view entry) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  fs::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // The entries as the process was started with them, each ended by a NUL.
  std::string text(1, '\0');
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::string wanted(1, '\0');
  wanted.append(entry);
  wanted.push_back('\0');
  return text.find(wanted) != std::string::npos;
}

}  // namespace

std::vector<ProcStat> FindMarked(std::string_view mark, const std::vector<ProcStat>& processes) {
  std::vector<ProcStat> found;
  if (mark.empty()) return found;
  try {
    std::vector<pid_t> marked;
    for (const auto& process : FindDescendants(::getpid(), processes)) {
      if (!EnvironmentHolds(process.Pid, mark)) continue;
      marked.push_back(process.Pid);
      found.push_back(process);
    }
    for (auto& below : FindDescendants(marked, processes)) found.push_back(std::move(below));
  } catch (...) {
    // Out of memory: what was found is still worth killing.
  }
  return found;
}

std::vector<KilledProcess> StopThenKill(const KillSearch& search,
                                        std::chrono::steady_clock::time_point deadline) {
  std::unordered_map<pid_t, KilledProcess> stopped;
  const auto killAll = [&] {
    for (const auto& [pid, process] : stopped) PidfdSendSignal(process.Pidfd.get(), SIGKILL);
  };
  try {
    for (int round = 0; round < 16; ++round) {
      if (round > 0 && std::chrono::steady_clock::now() >= deadline) break;
      bool foundNew = false;
      for (const auto& [target, tag] : search()) {
        if (stopped.contains(target.Pid)) continue;
        fs::UniqueFd pidfd(OpenPidfdIfStartedAt(target.Pid, target.StartTime));
        if (!pidfd) continue;
        PidfdSendSignal(pidfd.get(), SIGSTOP);
        stopped.emplace(target.Pid, KilledProcess{tag, std::move(pidfd)});
        foundNew = true;
      }
      if (!foundNew) break;
    }
  } catch (...) {
    killAll();
    throw;
  }
  killAll();
  std::vector<KilledProcess> killed;
  killed.reserve(stopped.size());
  for (auto& [pid, process] : stopped) killed.push_back(std::move(process));
  return killed;
}

void KillProcessTrees(const KillWalk& walk) noexcept {
  try {
    // Stopped first, so that it starts nothing while the search runs.
    if (walk.RootPidfd >= 0) PidfdSendSignal(walk.RootPidfd, SIGSTOP);
    const pid_t self = ::getpid();
    StopThenKill(
        [&] {
          std::vector<pid_t> roots;
          if (walk.Root > 0) roots.push_back(walk.Root);
          // Asked before the listing, so each root that exists by then is in it.
          if (walk.MoreRoots) {
            for (const pid_t more : walk.MoreRoots()) roots.push_back(more);
          }
          const auto processes = ListProcesses();
          std::unordered_map<pid_t, const ProcStat*> listed;
          for (const auto& process : processes) listed.emplace(process.Pid, &process);
          std::vector<std::pair<ProcStat, std::size_t>> targets;
          const auto add = [&](const ProcStat& process) {
            if (process.Pid != walk.Root && process.Pid != self) targets.emplace_back(process, 0);
          };
          const auto addListed = [&](pid_t pid) {
            if (auto it = listed.find(pid); it != listed.end()) add(*it->second);
          };
          for (const pid_t root : roots) addListed(root);
          for (const auto& below : FindDescendants(roots, processes)) add(below);
          for (const auto& marked : FindMarked(walk.Family, processes)) add(marked);
          if (walk.AlsoHolding) {
            for (const pid_t holder : FindHolders(*walk.AlsoHolding)) addListed(holder);
          }
          return targets;
        },
        walk.Deadline);
    if (walk.RootPidfd >= 0) PidfdSendSignal(walk.RootPidfd, SIGKILL);
  } catch (...) {
    if (walk.RootPidfd >= 0) PidfdSendSignal(walk.RootPidfd, SIGKILL);
  }
}

void KillProcessTree(int rootPidfd, pid_t root, std::optional<DeviceIdentity> alsoHolding,
                     std::string_view family) noexcept {
  KillWalk walk;
  walk.RootPidfd = rootPidfd;
  walk.Root = root;
  walk.AlsoHolding = alsoHolding;
  walk.Family = family;
  KillProcessTrees(walk);
}

}  // namespace morvantel::platform::process

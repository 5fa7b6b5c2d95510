#include "Morvantel.Platform/Process/MarkedProcesses.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/Pidfd.h"
#include "Morvantel.Platform/Process/ProcessTree.h"

namespace morvantel::platform::process {
namespace {

// An environment is at most a few MiB (the kernel's argument limit); one bigger than this is not read whole.
constexpr std::size_t kMaxEnvironmentBytes = 8 * 1024 * 1024;
constexpr int kMaxRounds = 16;

fs::UniqueFd OpenProcessFolder(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  return fs::UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A file of the process, through its folder's descriptor; nothing once the process has died.
std::optional<std::string> ReadAt(int folder, const char* name, std::size_t limit) {
  fs::UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[16384];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// The folder of the process listed as `listed`, when it is still that process (same start time).
fs::UniqueFd OpenListed(const ProcStat& listed) {
  fs::UniqueFd folder = OpenProcessFolder(listed.Pid);
  if (!folder) return folder;
  const auto line = ReadAt(folder.get(), "stat", 4096);
  const auto now = line ? ParseProcStat(*line) : std::nullopt;
  if (!now || now->StartTime != listed.StartTime) return fs::UniqueFd();
  return folder;
}

// Whether the "Uid:" line of the process's status gives `uid` as its real and its effective user id.
bool OfUser(int folder, uid_t uid) {
  const auto status = ReadAt(folder, "status", 64 * 1024);
  if (!status) return false;
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(*status).substr(at + 5);
  for (int field = 0; field < 2; ++field) {
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    uid_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || value != uid) return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  return true;
}

bool HoldsEvery(int folder, const std::vector<std::string>& marks) {
  const auto environment = ReadAt(folder, "environ", kMaxEnvironmentBytes);
  if (!environment || environment->empty()) return false;
  // Entries end with a NUL; a leading one lets the first entry match like the others.
  std::string entries(1, '\0');
  entries += *environment;
  if (entries.back() != '\0') entries.push_back('\0');
  for (const auto& mark : marks) {
    std::string wanted(1, '\0');
    wanted += mark;
    wanted.push_back('\0');
    if (entries.find(wanted) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::vector<ProcStat> FindMarkedProcesses(const std::vector<std::string>& marks) {
  std::vector<ProcStat> found;
  if (marks.empty()) return found;
  try {
    const auto processes = ListProcesses();
    const uid_t uid = ::getuid();
    std::set<pid_t> skipped{::getpid()};
    for (const auto& own : FindDescendants(::getpid(), processes)) skipped.insert(own.Pid);
    std::set<pid_t> seen;
    const auto take = [&](const ProcStat& process, bool needsMarks) {
      if (process.State == 'Z' || skipped.contains(process.Pid) || seen.contains(process.Pid)) return false;
      const fs::UniqueFd folder = OpenListed(process);
      if (!folder || !OfUser(folder.get(), uid)) return false;
      if (needsMarks && !HoldsEvery(folder.get(), marks)) return false;
      seen.insert(process.Pid);
      found.push_back(process);
      return true;
    };
    for (const auto& process : processes) {
      if (!take(process, true)) continue;
      for (const auto& below : FindDescendants(process.Pid, processes)) take(below, false);
    }
  } catch (...) {
    // Out of memory: what was found is still worth ending.
  }
  return found;
}

std::size_t KillMarkedProcesses(const std::vector<std::string>& marks,
                                std::chrono::milliseconds waitForExit) {
  std::map<pid_t, fs::UniqueFd> stopped;
  try {
    for (int round = 0; round < kMaxRounds; ++round) {
      bool foundNew = false;
      for (const auto& target : FindMarkedProcesses(marks)) {
        if (stopped.contains(target.Pid)) continue;
        fs::UniqueFd pidfd(OpenPidfdIfStartedAt(target.Pid, target.StartTime));
        if (!pidfd) continue;
        // A stopped process cannot start another one behind our back.
        PidfdSendSignal(pidfd.get(), SIGSTOP);
        stopped.emplace(target.Pid, std::move(pidfd));
        foundNew = true;
      }
      if (!foundNew) break;
    }
    for (const auto& [pid, pidfd] : stopped) PidfdSendSignal(pidfd.get(), SIGKILL);

    // A pidfd becomes readable once its process has ended.
    std::vector<pollfd> waiting;
    for (const auto& [pid, pidfd] : stopped) waiting.push_back(pollfd{pidfd.get(), POLLIN, 0});
    const auto deadline = std::chrono::steady_clock::now() + waitForExit;
    while (!waiting.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) break;
      std::erase_if(waiting, [](const pollfd& entry) { return entry.revents != 0; });
    }
  } catch (...) {
    for (const auto& [pid, pidfd] : stopped) PidfdSendSignal(pidfd.get(), SIGKILL);
  }
  return stopped.size();
}

}  // namespace morvantel::platform::process

#include "Morvantel.Platform/Process/MarkedProcesses.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/ProcessTree.h"

namespace morvantel::platform::process {
namespace {

// An environment is at most a few MiB (the kernel's argument limit); one bigger than this is not read whole.
constexpr std::size_t kMaxEnvironmentBytes = 8 * 1024 * 1024;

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

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// The sets of marks, indexed by their first mark, so that a process's environment is read once whatever
// their number.
class MarkIndex {
 public:
  explicit MarkIndex(const std::vector<std::vector<std::string>>& sets) : sets_(sets) {
    for (std::size_t i = 0; i < sets.size(); ++i)
      if (!sets[i].empty()) byFirst_[sets[i].front()].push_back(i);
  }
  bool Empty() const noexcept { return byFirst_.empty(); }

  // The first set whose every mark the process's environment holds.
  std::optional<std::size_t> Match(int folder) const {
    const auto environment = ReadAt(folder, "environ", kMaxEnvironmentBytes);
    if (!environment || environment->empty()) return std::nullopt;
    std::unordered_set<std::string_view> entries;
    std::optional<std::size_t> first;
    std::string_view rest(*environment);
    std::vector<std::size_t> candidates;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\0'), rest.size());
      const std::string_view entry = rest.substr(0, end);
      entries.insert(entry);
      if (const auto found = byFirst_.find(entry); found != byFirst_.end())
        candidates.insert(candidates.end(), found->second.begin(), found->second.end());
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    for (const std::size_t set : candidates) {
      const auto& marks = sets_[set];
      const bool holds = std::all_of(marks.begin() + 1, marks.end(),
                                     [&](const std::string& mark) { return entries.contains(mark); });
      if (holds && (!first || set < *first)) first = set;
    }
    return first;
  }

 private:
  const std::vector<std::vector<std::string>>& sets_;
  std::unordered_map<std::string, std::vector<std::size_t>, StringHash, std::equal_to<>> byFirst_;
};

// Each marked process with the set it matched, followed by its descendants (counted for that set).
std::vector<std::pair<ProcStat, std::size_t>> FindMarked(const MarkIndex& index) {
  std::vector<std::pair<ProcStat, std::size_t>> found;
  if (index.Empty()) return found;
  try {
    const auto processes = ListProcesses();
    const uid_t uid = ::getuid();
    std::set<pid_t> skipped{::getpid()};
    for (const auto& own : FindDescendants(::getpid(), processes)) skipped.insert(own.Pid);
    std::set<pid_t> seen;
    // The set a process matched; a descendant is taken for `set` whatever its environment.
    const auto take = [&](const ProcStat& process,
                          std::optional<std::size_t> set) -> std::optional<std::size_t> {
      if (process.State == 'Z' || skipped.contains(process.Pid) || seen.contains(process.Pid))
        return std::nullopt;
      const fs::UniqueFd folder = OpenListed(process);
      if (!folder || !OfUser(folder.get(), uid)) return std::nullopt;
      if (!set) set = index.Match(folder.get());
      if (!set) return std::nullopt;
      seen.insert(process.Pid);
      found.emplace_back(process, *set);
      return set;
    };
    for (const auto& process : processes) {
      const auto set = take(process, std::nullopt);
      if (!set) continue;
      for (const auto& below : FindDescendants(process.Pid, processes)) take(below, set);
    }
  } catch (...) {
    // Out of memory: what was found is still worth ending.
  }
  return found;
}

}  // namespace

std::vector<ProcStat> FindMarkedProcesses(const std::vector<std::string>& marks) {
  const std::vector<std::vector<std::string>> sets{marks};
  std::vector<ProcStat> found;
  for (auto& [process, set] : FindMarked(MarkIndex(sets))) found.push_back(process);
  return found;
}

std::size_t KillMarkedProcesses(const std::vector<std::string>& marks,
                                std::chrono::milliseconds waitForExit) {
  return KillMarkedProcesses(std::vector<std::vector<std::string>>{marks}, waitForExit).front();
}

std::vector<std::size_t> KillMarkedProcesses(const std::vector<std::vector<std::string>>& markSets,
                                             std::chrono::milliseconds waitForExit) {
  std::vector<std::size_t> killed(markSets.size(), 0);
  const MarkIndex index(markSets);
  try {
    const auto ended =
        StopThenKill([&] { return FindMarked(index); }, std::chrono::steady_clock::time_point::max());
    // A pidfd becomes readable once its process has ended.
    std::vector<pollfd> waiting;
    for (const auto& process : ended) {
      ++killed[process.Tag];
      waiting.push_back(pollfd{process.Pidfd.get(), POLLIN, 0});
    }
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
    // Out of memory: what was stopped is killed all the same.
  }
  return killed;
}

}  // namespace morvantel::platform::process

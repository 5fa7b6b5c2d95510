/*
 * Gathers the process-wide setup calls: ignoring SIGPIPE, becoming a subreaper, fixing the malloc
 * mapping threshold, raising the descriptor limit, finding the child-start helper and marking
 * descriptors close-on-exec. The only state they share is the two starting-limit atomics.
 * RaiseOpenFileLimit writes them once it has actually raised the soft limit, and LimitForChildren
 * reads them, so the children's limit is known only after RaiseOpenFileLimit has run.
 * ChildStartProgram caches its lookup in a function-local static.
 */
#include "Morvantel.Platform/Process/ProcessWide.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "Morvantel.Platform/Core/IoErrors.h"

namespace morvantel::platform::process {
namespace {

// Set once, before any child starts; read by every start. Zero: unchanged.
std::atomic<rlim_t> startingSoftLimit{0};
// Stored before the soft limit, which acts as the "set" flag; zero in both means
// RaiseOpenFileLimit changed nothing.
std::atomic<rlim_t> startingHardLimit{0};

// Above fs.nr_open the kernel refuses RLIMIT_NOFILE, and an unlimited hard limit is always above it.
rlim_t KernelCeiling() noexcept {
  // If the file cannot be opened or holds no number, `ceiling` stays 0 and the fallback 1024 *
  // 1024 = 1048576 is returned.
  rlim_t ceiling = 0;
  try {
    std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
  } catch (...) {
  }
  return ceiling > 0 ? ceiling : 1024 * 1024;
}

// Reads the flags first and writes only when FD_CLOEXEC is missing, so an already-marked
// descriptor counts as success; a descriptor that is not open fails the first fcntl with errno
// set.
bool MarkCloseOnExec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if ((flags & FD_CLOEXEC) != 0) return true;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace

// No flags and an empty mask; the previous action is discarded, so calling it again only repeats
// the same setting.
void IgnoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) ThrowIoError("Cannot ignore SIGPIPE", errno);
}

void BecomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0)
    ThrowIoError("Cannot become a child subreaper", errno);
}

// mallopt's result is ignored: if the threshold cannot be set, allocation simply keeps the
// library's default behaviour.
void ReturnLargeBlocksToTheSystem() noexcept {
  constexpr int Threshold = 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, Threshold);
}

// Example: soft 1024, hard 524288, fs.nr_open 1048576 gives target 524288, so the soft limit
// becomes 524288 and {1024, 524288} is kept for children; the hard limit itself is never changed.
void RaiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlimit started = limit;
  const rlim_t ceiling = KernelCeiling();
  // RLIM_INFINITY is the largest value, so an unlimited hard limit gives the ceiling too.
  const rlim_t target = std::min(limit.rlim_max, ceiling);
  // Nothing to raise: the atomics stay zero and LimitForChildren returns none.
  if (target <= limit.rlim_cur) return;
  limit.rlim_cur = target;
  // A refused raise also leaves the atomics zero, since the children then inherit the unchanged
  // limit anyway.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  startingHardLimit.store(started.rlim_max, std::memory_order_relaxed);
  // The release store pairs with the acquire load in LimitForChildren: a reader that sees a
  // non-zero soft limit also sees the hard limit stored above.
  startingSoftLimit.store(started.rlim_cur, std::memory_order_release);
}

std::optional<rlimit> LimitForChildren() noexcept {
  const rlim_t soft = startingSoftLimit.load(std::memory_order_acquire);
  // Zero soft means the limit was never raised; a real starting soft limit of zero would read the
  // same way.
  if (soft == 0) return std::nullopt;
  return rlimit{soft, startingHardLimit.load(std::memory_order_relaxed)};
}

// The lambda runs once, on the first call, under C++'s thread-safe static initialisation; a
// missing helper is cached as none just as a found one is.
const std::optional<std::string>& ChildStartProgram() noexcept {
  static const std::optional<std::string> program = []() -> std::optional<std::string> {
    try {
      std::error_code error;
      const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
      if (error) return std::nullopt;
      // The name its CMake target builds beside the daemon.
      auto path = (self.parent_path() / "morvantel-child-start").string();
      // access() checks execute permission with the real user and group ids.
      if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
      return path;
    } catch (...) {
      return std::nullopt;
    }
  }();
  return program;
}

void SetCloseOnExec(int fd) {
  if (!MarkCloseOnExec(fd))
    ThrowIoError("Cannot mark descriptor " + std::to_string(fd) + " close-on-exec", errno);
}

int MarkAllDescriptorsCloseOnExec() noexcept {
  int marked = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory != nullptr) {
    // The stream's own descriptor appears in the listing; it is skipped because closedir closes it
    // below.
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
      const std::string_view name = entry->d_name;
      int fd = -1;
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
      if (error != std::errc() || end != name.data() + name.size()) continue;  // "." and ".."
      if (fd <= 2 || fd == own) continue;
      if (MarkCloseOnExec(fd)) ++marked;  // a descriptor closed meanwhile is simply skipped
    }
    ::closedir(directory);
    return marked;
  }
  // No /proc (a bare chroot): try every number up to the descriptor limit.
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = 3; fd < limit; ++fd) {
    if (MarkCloseOnExec(fd)) ++marked;
  }
  return marked;
}

}  // namespace morvantel::platform::process

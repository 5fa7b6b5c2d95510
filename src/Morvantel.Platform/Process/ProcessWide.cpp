#include "Morvantel.Platform/Process/ProcessWide.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "Morvantel.Platform/Fs/IoErrors.h"

namespace morvantel::platform::process {
namespace {

bool MarkCloseOnExec(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if ((flags & FD_CLOEXEC) != 0) return true;
  return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace

void IgnoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGPIPE, &action, nullptr) != 0) fs::ThrowIoError("Cannot ignore SIGPIPE", errno);
}

void BecomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0)
    fs::ThrowIoError("Cannot become a child subreaper", errno);
}

void ReturnLargeBlocksToTheSystem() noexcept {
  constexpr int Threshold = 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, Threshold);
}

void SetCloseOnExec(int fd) {
  if (!MarkCloseOnExec(fd))
    fs::ThrowIoError("Cannot mark descriptor " + std::to_string(fd) + " close-on-exec", errno);
}

int MarkAllDescriptorsCloseOnExec() noexcept {
  int marked = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory != nullptr) {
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

#pragma once
// What a test can see of this process's descriptors and children.

#include <cstdlib>
#include <set>
#include <vector>

#include <dirent.h>
#include <sys/wait.h>

#include "Morvantel.Platform/Process/ProcStat.h"

namespace morvantel::testing {

// The descriptors of this process (the listing's own left out).
inline std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) fds.insert(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  return fds;
}

// The descriptors open now that were not in `before`. Compared as sets, not counted: a runtime thread of
// the test process can hold a short-lived pipe while `before` is taken.
inline std::vector<int> DescriptorsOpenedSince(const std::set<int>& before) {
  std::vector<int> opened;
  for (const int fd : OpenDescriptors()) {
    if (!before.contains(fd)) opened.push_back(fd);
  }
  return opened;
}

// Whether `pid` runs (a zombie does not).
inline bool IsRunning(pid_t pid) {
  const auto stat = platform::process::ReadProcStat(pid);
  return stat && stat->State != 'Z';
}

// Neither running nor a zombie waiting for its parent.
inline bool IsGone(pid_t pid) {
  return !platform::process::ReadProcStat(pid).has_value();
}

// True when this process has a child that has exited but was not reaped.
inline bool HasZombieChild() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

}  // namespace morvantel::testing

#pragma once
// What a test can see of this process's descriptors and children.

#include <dirent.h>
#include <sys/wait.h>

namespace morvantel::testing {

inline int OpenDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] == '.' ? 0 : 1;
  ::closedir(dir);
  return count;
}

// True when this process has a child that has exited but was not reaped.
inline bool HasZombieChild() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

}  // namespace morvantel::testing

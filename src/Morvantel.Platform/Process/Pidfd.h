#pragma once
// Process file descriptors (Linux 5.3+): a pidfd names one process for its whole life, so a signal sent
// through it can never reach another process that reused the pid. glibc 2.36's <sys/pidfd.h> lacks C linkage
// for C++, so these go to the system calls directly.

#include <csignal>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace morvantel::platform::process {

// A close-on-exec pidfd for `pid`, or -1 with errno set.
inline int PidfdOpen(pid_t pid) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

// 0, or -1 with errno set (ESRCH once the process has died).
inline int PidfdSendSignal(int pidfd, int signal) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

}  // namespace morvantel::platform::process

// Starts a program under a lower soft limit of open files, for a parent that cannot set it between its
// fork and the exec (posix_spawn has no such attribute):
//
//   morvantel-child-start <soft limit> <program> <argv[0]> <argv[1]> ...
//
// Sets the soft limit, then execs the program with the arguments that follow and this environment. Either
// step's failure is written to descriptor 3 as two ints (the step, 1 for the limit and 2 for the exec, and
// errno) before exiting 127; on success the exec closes descriptor 3, so the program starts with 0-2 alone.
// Plain system calls only, and no project library: it runs before every program the daemon starts.

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int ReportFd = 3;

[[noreturn]] void Fail(int step) {
  const int report[2] = {step, errno};
  [[maybe_unused]] const auto written = ::write(ReportFd, report, sizeof report);
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  ::fcntl(ReportFd, F_SETFD, FD_CLOEXEC);
  if (argc < 4) {
    errno = EINVAL;
    Fail(1);
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long soft = std::strtoull(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0') {
    errno = EINVAL;
    Fail(1);
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) Fail(1);
  limit.rlim_cur = static_cast<rlim_t>(soft);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) Fail(1);
  ::execve(argv[2], argv + 3, environ);
  Fail(2);
}

// Stands in for a program the daemon starts (link it as `<folder>/<name>`): its first act reads its soft
// limit of open files and appends it as a line to `<folder>/<name>.first-limits`; then it execs
// `/usr/bin/<name>` with the same arguments and environment. Built bare (no sanitizer runtime, linked
// statically), so that the read comes as soon after the exec as it can.

#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char** argv) {
  rlimit limit{};
  const int got = ::getrlimit(RLIMIT_NOFILE, &limit);
  if (argc < 1) return 127;
  const std::string self = argv[0];
  const auto slash = self.rfind('/');
  const std::string name = slash == std::string::npos ? self : self.substr(slash + 1);
  const std::string line = (got == 0 ? std::to_string(limit.rlim_cur) : "error") + "\n";
  const int log = ::open((self + ".first-limits").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) {
    [[maybe_unused]] const auto written = ::write(log, line.data(), line.size());
    ::close(log);
  }
  const std::string real = "/usr/bin/" + name;
  ::execv(real.c_str(), argv);
  std::perror(real.c_str());
  return 127;
}

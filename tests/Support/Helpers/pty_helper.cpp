// A small program that tests run under a pseudo terminal, standing in for an agent. The first argument picks
// what it does:
//   print N [CODE]              raw mode, N bytes of PatternByte(0..N-1), then exit with CODE (default 0)
//   bursts COUNT SIZE MS        raw mode, the pattern in COUNT bursts of SIZE bytes, MS milliseconds apart
//   exit CODE                   exit with CODE at once
//   size [--winch]              print "size ROWS COLS"; with --winch again after every SIGWINCH, until killed
//   env NAME...                 print "NAME=value" or "NAME unset" for each name
//   pwd                         print the working directory
//   hex-echo COUNT              raw mode, print "ready", then each byte received as two hex digits; exit
//   after
//                               COUNT bytes
//   reads                       raw mode, print "ready", then each read as "[" hex digits "]", until killed
//   echo                        raw mode, print "ready", then write back every byte received, until killed
//   raw-idle                    raw mode, print "ready", then wait until killed without reading anything
//   sleep                       print "ready", then wait until a signal ends it (Ctrl-C does in cooked mode)
//   ignore-int                  ignore SIGINT, print "ready", then wait until killed
//   close-stdio MS              close fds 0-2, then sleep MS milliseconds and exit 0
//   grandchild [--setsid] [--ignore-int] FILE
//                               start a child (in a session of its own with --setsid) that waits forever,
//                               write its pid to FILE, print "ready", then wait until killed; with
//                               --ignore-int both ignore SIGINT
//   holder MS                   give up the controlling terminal, leave a child holding it for MS
//   milliseconds,
//                               print "detached" and the child's pid, and exit 0
//   escapees FILE               start three processes that wait forever with their streams on /dev/null and
//                               SIGHUP, SIGINT and SIGTERM ignored: one in a session of its own, one in a
//                               process group of its own, one a daemon (forked twice, its first parent gone);
//                               write their pids to FILE, one a line; print "ready"; exit 0 at the first line
//                               read
//   stranger PTMX N             open terminals of the devpts instance whose ptmx is PTMX until the Nth, hold
//                               that one's slave open (as a container's program holds its own terminal N), print
//                               "holding", then wait until killed
//   leftover TAG                wait forever with SIGHUP, SIGINT and SIGTERM ignored (TAG only names it)
//   inherited                   print the open fds, SIGPIPE's disposition, the blocked signals, whether the
//                               terminal is the controlling terminal and whether it leads its session

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t resized = 0;

unsigned char PatternByte(std::size_t i) {
  return static_cast<unsigned char>((i * 31 + 7) & 0xFF);
}

void WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(90);
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void Print(const std::string& line) {
  WriteAll(1, line.data(), line.size());
}

void MakeRaw(bool echo) {
  termios modes{};
  if (::tcgetattr(0, &modes) != 0) std::_Exit(91);
  ::cfmakeraw(&modes);
  if (echo) modes.c_lflag |= ECHO;
  if (::tcsetattr(0, TCSANOW, &modes) != 0) std::_Exit(92);
}

[[noreturn]] void WaitForever() {
  for (;;) ::pause();
}

void PrintSize() {
  winsize size{};
  ::ioctl(0, TIOCGWINSZ, &size);
  Print("size " + std::to_string(size.ws_row) + " " + std::to_string(size.ws_col) + "\n");
}

int PrintPattern(std::size_t count, int code) {
  MakeRaw(false);
  // The pattern repeats every 256 bytes, so one block serves a count of any size, endless floods too.
  std::vector<unsigned char> block(64 * 1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = PatternByte(i);
  for (std::size_t written = 0; written < count;) {
    const std::size_t n = std::min(block.size(), count - written);
    WriteAll(1, block.data(), n);
    written += n;
  }
  return code;
}

int PrintBursts(int count, std::size_t size, int pauseMs) {
  MakeRaw(false);
  std::vector<unsigned char> burst(size);
  std::size_t offset = 0;
  for (int b = 0; b < count; ++b) {
    if (b > 0) ::usleep(static_cast<useconds_t>(pauseMs) * 1000);
    for (std::size_t i = 0; i < size; ++i) burst[i] = PatternByte(offset + i);
    WriteAll(1, burst.data(), size);
    offset += size;
  }
  return 0;
}

int Size(bool winch) {
  // SIGWINCH stays blocked outside sigsuspend, so a resize between the check and the wait still wakes it.
  sigset_t blocked, waiting;
  if (winch) {
    struct sigaction action {};
    action.sa_handler = [](int) { resized = 1; };
    ::sigaction(SIGWINCH, &action, nullptr);
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGWINCH);
    ::sigprocmask(SIG_BLOCK, &blocked, &waiting);
    ::sigdelset(&waiting, SIGWINCH);
  }
  PrintSize();
  if (!winch) return 0;
  for (;;) {
    ::sigsuspend(&waiting);
    if (resized != 0) {
      resized = 0;
      PrintSize();
    }
  }
}

int HexEcho(long count) {
  MakeRaw(false);
  Print("ready\n");
  static const char digits[] = "0123456789abcdef";
  long received = 0;
  while (received < count) {
    unsigned char buffer[4096];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 93;
    std::string hex;
    for (ssize_t i = 0; i < n; ++i) {
      hex.push_back(digits[buffer[i] >> 4]);
      hex.push_back(digits[buffer[i] & 0xF]);
    }
    WriteAll(1, hex.data(), hex.size());
    received += n;
  }
  return 0;
}

// One bracketed group per read() shows how the input was split into writes.
int Reads() {
  MakeRaw(false);
  Print("ready\n");
  static const char digits[] = "0123456789abcdef";
  for (;;) {
    unsigned char buffer[4096];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    std::string group = "[";
    for (ssize_t i = 0; i < n; ++i) {
      group.push_back(digits[buffer[i] >> 4]);
      group.push_back(digits[buffer[i] & 0xF]);
    }
    group.push_back(']');
    WriteAll(1, group.data(), group.size());
  }
}

int Echo() {
  MakeRaw(false);
  Print("ready\n");
  for (;;) {
    char buffer[4096];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    WriteAll(1, buffer, static_cast<std::size_t>(n));
  }
}

// Writes `text` to `pidFile` whole (through a temporary file and a rename, so a reader never sees half of
// it): 0, or the exit code of the failure.
int WritePidFile(const char* pidFile, const std::string& text) {
  const std::string temporary = std::string(pidFile) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 95;
  WriteAll(fd, text.data(), text.size());
  ::close(fd);
  return ::rename(temporary.c_str(), pidFile) == 0 ? 0 : 96;
}

int Grandchild(bool ownSession, const char* pidFile) {
  // "ready" only once the child has left the group, or a test could see it still inside.
  int started[2];
  if (::pipe(started) != 0) return 94;
  const pid_t child = ::fork();
  if (child < 0) return 94;
  if (child == 0) {
    if (ownSession) ::setsid();
    ::close(started[0]);
    ::close(started[1]);
    WaitForever();
  }
  ::close(started[1]);
  char ignored;
  while (::read(started[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  if (const int failed = WritePidFile(pidFile, std::to_string(child)); failed != 0) return failed;
  Print("ready\n");
  WaitForever();
}

// One process that has left this one's group or session, as `how` says ("setsid", "setpgid", "daemon"); its
// pid, or -1.
pid_t StartEscapee(std::string_view how) {
  int started[2];
  if (::pipe(started) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(started[0]);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, SIG_IGN);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    if (how == "setpgid") ::setpgid(0, 0);
    if (how != "setpgid") ::setsid();
    pid_t self = ::getpid();
    if (how == "daemon") {
      self = ::fork();
      if (self < 0) std::_Exit(94);
      if (self > 0) {
        WriteAll(started[1], &self, sizeof self);
        std::_Exit(0);
      }
    } else {
      WriteAll(started[1], &self, sizeof self);
    }
    ::close(started[1]);
    WaitForever();
  }
  ::close(started[1]);
  pid_t escapee = -1;
  while (::read(started[0], &escapee, sizeof escapee) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  // The daemon's first parent is gone by now; it is no zombie of ours.
  if (how == "daemon") ::waitpid(child, nullptr, 0);
  return escapee;
}

int Escapees(const char* pidFile) {
  std::string text;
  for (const char* how : {"setsid", "setpgid", "daemon"}) {
    const pid_t pid = StartEscapee(how);
    if (pid <= 0) return 94;
    text += std::to_string(pid) + "\n";
  }
  if (const int failed = WritePidFile(pidFile, text); failed != 0) return failed;
  Print("ready\n");
  char c = 0;
  while (::read(0, &c, 1) == 1 && c != '\n') {
  }
  return 0;
}

int Stranger(const char* ptmx, int number) {
  const std::string folder = std::filesystem::path(ptmx).parent_path().string();
  for (;;) {
    // Kept open: a closed master frees its number.
    const int master = ::open(ptmx, O_RDWR | O_NOCTTY);
    if (master < 0 || ::unlockpt(master) != 0) return 94;
    unsigned int index = 0;
    if (::ioctl(master, TIOCGPTN, &index) != 0) return 94;
    if (static_cast<int>(index) > number) return 95;
    if (static_cast<int>(index) < number) continue;
    if (::open((folder + "/" + std::to_string(index)).c_str(), O_RDWR | O_NOCTTY) < 0) return 96;
    Print("holding\n");
    WaitForever();
  }
}

int Holder(int milliseconds) {
  // Giving up the terminal as session leader sends SIGHUP to the foreground group, that is to this process.
  ::signal(SIGHUP, SIG_IGN);
  if (::ioctl(0, TIOCNOTTY) != 0) return 97;
  const pid_t child = ::fork();
  if (child < 0) return 98;
  if (child == 0) {
    ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
    std::_Exit(0);
  }
  Print("detached " + std::to_string(child) + "\n");
  return 0;
}

int Inherited() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 99;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string line = "fds:";
  for (int fd : fds) line += " " + std::to_string(fd);
  Print(line + "\n");

  struct sigaction pipe {};
  ::sigaction(SIGPIPE, nullptr, &pipe);
  Print(std::string("sigpipe: ") + (pipe.sa_handler == SIG_DFL ? "default" : "changed") + "\n");

  sigset_t blocked;
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  int count = 0;
  for (int sig = 1; sig < NSIG; ++sig) count += sigismember(&blocked, sig) == 1 ? 1 : 0;
  Print("blocked: " + std::to_string(count) + "\n");

  Print(std::string("ctty: ") + (::tcgetpgrp(0) == ::getpgrp() ? "yes" : "no") + "\n");
  Print(std::string("session-leader: ") + (::getsid(0) == ::getpid() ? "yes" : "no") + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  if (mode == "print" && argc >= 3)
    return PrintPattern(std::strtoull(argv[2], nullptr, 10), argc >= 4 ? std::atoi(argv[3]) : 0);
  if (mode == "bursts" && argc >= 5)
    return PrintBursts(std::atoi(argv[2]), std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
  if (mode == "exit" && argc >= 3) return std::atoi(argv[2]);
  if (mode == "size") return Size(argc >= 3 && std::string_view(argv[2]) == "--winch");
  if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      Print(std::string(argv[i]) + (value != nullptr ? std::string("=") + value : std::string(" unset")) +
            "\n");
    }
    return 0;
  }
  if (mode == "pwd") {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return 3;
    Print(std::string(buffer) + "\n");
    return 0;
  }
  if (mode == "reads") return Reads();
  if (mode == "echo") return Echo();
  if (mode == "hex-echo" && argc >= 3) return HexEcho(std::atol(argv[2]));
  if (mode == "raw-idle") {
    MakeRaw(false);
    Print("ready\n");
    WaitForever();
  }
  if (mode == "sleep") {
    Print("ready\n");
    WaitForever();
  }
  if (mode == "ignore-int") {
    ::signal(SIGINT, SIG_IGN);
    Print("ready\n");
    WaitForever();
  }
  if (mode == "close-stdio" && argc >= 3) {
    ::close(0);
    ::close(1);
    ::close(2);
    ::usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
    return 0;
  }
  if (mode == "grandchild") {
    bool ownSession = false;
    int i = 2;
    for (; i < argc && argv[i][0] == '-'; ++i) {
      if (std::string_view(argv[i]) == "--setsid") ownSession = true;
      if (std::string_view(argv[i]) == "--ignore-int") ::signal(SIGINT, SIG_IGN);
    }
    if (i >= argc) return 2;
    return Grandchild(ownSession, argv[i]);
  }
  if (mode == "holder" && argc >= 3) return Holder(std::atoi(argv[2]));
  if (mode == "escapees" && argc >= 3) return Escapees(argv[2]);
  if (mode == "stranger" && argc >= 4) return Stranger(argv[2], std::atoi(argv[3]));
  if (mode == "leftover") {
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, SIG_IGN);
    WaitForever();
  }
  if (mode == "inherited") return Inherited();
  return 2;
}

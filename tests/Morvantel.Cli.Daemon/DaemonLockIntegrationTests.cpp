#include "Morvantel.Cli.Daemon/DaemonLock.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Support/TempDir.h"

extern char** environ;

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using morvantel::testing::TempDir;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::int64_t NowTicks() {
  using namespace std::chrono;
  return 621'355'968'000'000'000 +
         duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

// Reads what a child writes before closing its end; a generous deadline only guards against a hang.
std::string ReadFromChild(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 60'000) <= 0) return text;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) return text;
  }
}

// A forked process that takes the lock of `name`, reports its instance id (or "none") on a pipe and then
// waits to be killed.
class LockHolder {
 public:
  LockHolder(const std::string& name, const fs::path& folder) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string report = "none\n";
      try {
        if (auto lock = DaemonLock::TryAcquire(name, folder)) {
          report = lock->InstanceId() + "\n";
          (void)!::write(fds[1], report.data(), report.size());
          for (;;) ::pause();  // holds the lock until killed
        }
      } catch (...) {
        report = "error\n";
      }
      (void)!::write(fds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    report_ = ReadFromChild(fds[0]);
    ::close(fds[0]);
    if (!report_.empty()) report_.pop_back();
  }
  ~LockHolder() { Kill(); }

  const std::string& Report() const { return report_; }
  pid_t Pid() const { return pid_; }

  // Ends the child the hard way: no destructor, no release; only the kernel lets go of the lock.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string report_;
};

TEST(DaemonLockIntegrationTest, AnotherProcessHoldingTheNameKeepsUsOutUntilItDies) {
  TempDir temp;
  const fs::path folder = temp.Path() / "daemons";
  LockHolder holder("Laptop", folder);
  ASSERT_EQ(holder.Report().size(), 32u) << holder.Report();

  EXPECT_FALSE(DaemonLock::TryAcquire("laptop", folder).has_value());
  EXPECT_FALSE(DaemonLock::TryAcquire(" LAPTOP", folder).has_value());
  // Our attempts opened the file but did not truncate it: it still holds the holder's id.
  EXPECT_EQ(ReadAll(folder / "laptop.lock"), holder.Report() + "\n");
  EXPECT_EQ(ReadAll(folder / "laptop.pid").substr(0, std::to_string(holder.Pid()).size() + 1),
            std::to_string(holder.Pid()) + "\n");

  holder.Kill();
  auto lock = DaemonLock::TryAcquire("laptop", folder);
  ASSERT_TRUE(lock.has_value());
  EXPECT_NE(lock->InstanceId(), holder.Report());
  EXPECT_EQ(ReadAll(folder / "laptop.lock"), lock->InstanceId() + "\n");
  EXPECT_EQ(fs::file_size(folder / "laptop.lock"), 33u);
  EXPECT_TRUE(DaemonLock::PidFileMatchesCurrentProcess(folder / "laptop.pid"));  // the dead one's replaced
}

TEST(DaemonLockIntegrationTest, OurLockKeepsAnotherProcessOut) {
  TempDir temp;
  const fs::path folder = temp.Path() / "daemons";
  auto lock = DaemonLock::TryAcquire("my laptop", folder);
  ASSERT_TRUE(lock);
  {
    LockHolder other("my-laptop", folder);
    EXPECT_EQ(other.Report(), "none");
  }
  EXPECT_EQ(ReadAll(folder / "my-laptop.lock"), lock->InstanceId() + "\n");
  lock.reset();
  LockHolder after("my-laptop", folder);
  EXPECT_EQ(after.Report().size(), 32u) << after.Report();
}

// A child started while the lock is held (as an agent or git would be) must not carry the lock with it.
TEST(DaemonLockIntegrationTest, AChildStartedWhileHeldDoesNotKeepTheLock) {
  TempDir temp;
  const fs::path folder = temp.Path() / "daemons";
  auto lock = DaemonLock::TryAcquire("laptop", folder);
  ASSERT_TRUE(lock);

  pid_t sleeper = -1;
  char sleep[] = "sleep";
  char seconds[] = "60";
  char* argv[] = {sleep, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);

  lock.reset();
  LockHolder next("laptop", folder);
  EXPECT_EQ(next.Report().size(), 32u) << "the lock stayed with the child: " << next.Report();

  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// The start time is computed from /proc: boot time plus the process's start in clock ticks. A command
// name with blanks and ")" must not shift the fields.
TEST(DaemonLockIntegrationTest, PidFileHoldsTheChildsIdAndStartTime) {
  TempDir temp;
  const fs::path pidPath = temp.Path() / "child.pid";
  const std::int64_t before = NowTicks();
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "a) b (c) 1 2", 0, 0, 0);
    try {
      DaemonLock::WritePidFile(pidPath);
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(DaemonLock::PidFileMatchesCurrentProcess(pidPath) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::int64_t after = NowTicks();

  const std::string content = ReadAll(pidPath);
  const auto lineEnd = content.find('\n');
  ASSERT_NE(lineEnd, std::string::npos) << content;
  EXPECT_EQ(content.substr(0, lineEnd), std::to_string(child));
  EXPECT_FALSE(DaemonLock::PidFileMatchesCurrentProcess(pidPath));
  const std::int64_t ticks = std::stoll(content.substr(lineEnd + 1));
  // The boot time has whole seconds and the start 10 ms steps: allow two seconds either way.
  EXPECT_GE(ticks, before - 20'000'000);
  EXPECT_LE(ticks, after + 20'000'000);
}

}  // namespace
}  // namespace morvantel::daemon

#include "Morvantel.Platform/Process/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/ProcStat.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Morvantel.Platform/Process/ProcessWide.h"
#include "Morvantel.Platform/Process/SpawnError.h"
#include "Support/ProcessProbes.h"
#include "Support/TempDir.h"
#include "Support/TestPaths.h"

namespace morvantel::platform::process {
namespace {

using morvantel::testing::DescriptorsOpenedSince;
using morvantel::testing::HasZombieChild;
using morvantel::testing::IsRunning;
using morvantel::testing::OpenDescriptors;

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
  }
  fs::UniqueFd read;
  fs::UniqueFd write;
};

// Everything until end of file.
std::string ReadToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Reaped: not even a zombie is left, and it is no child of ours any more.
bool IsReaped(pid_t pid) {
  siginfo_t info{};
  return !ReadProcStat(pid) &&
         ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  SpawnRequest Shell(std::string script) {
    SpawnRequest request;
    request.Program = "/bin/sh";
    request.Arguments = {"-c", std::move(script)};
    request.WorkingDirectory = temp_.Path();
    return request;
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    return BlockOn(io_, std::move(task));
  }

  // Runs the loop until `pid` has been reaped; answers whether it was. The limit only guards against a hang.
  bool LoopReaps(pid_t pid) {
    for (int i = 0; i < 2000 && !IsReaped(pid); ++i) {
      io_.restart();
      io_.poll();
      std::this_thread::sleep_for(10ms);
    }
    return IsReaped(pid);
  }

  asio::io_context io_;
  morvantel::testing::TempDir temp_;
  WorkerPool workers_{1};
  ProcessTreeKiller killer_{workers_};
};

TEST_F(ChildProcessTest, TheChildGetsItsOwnGroupDefaultSignalsAndOnlyTheGivenDescriptors) {
  // What a daemon typically has when it starts a child: a descriptor without close-on-exec (a library's, or
  // the lock file's), SIGPIPE ignored, and a blocked signal on the calling thread.
  struct Case {
    ChildGrouping grouping;
    const char* sessionLeader;
  };
  for (const auto c : {Case{ChildGrouping::OwnProcessGroup, "no"}, Case{ChildGrouping::OwnSession, "yes"}}) {
    Pipe output;
    SpawnRequest request;
    request.Program = testing::kPtyHelper;
    request.Arguments = {"inherited"};
    request.WorkingDirectory = temp_.Path();
    request.Streams = {OpenedPath{}, ParentDescriptor{output.write.get()}, SameAs{1}};
    request.Grouping = c.grouping;

    const fs::UniqueFd leaked(::open("/dev/null", O_RDONLY));
    auto* previousPipe = ::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigset_t previousMask;
    ::pthread_sigmask(SIG_BLOCK, &block, &previousMask);
    auto child = ChildProcess::Spawn(io_.get_executor(), request);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::signal(SIGPIPE, previousPipe);
    output.write.reset();

    EXPECT_EQ(ReadToEnd(output.read.get()),
              std::string("fds: 0 1 2\nsigpipe: default\nblocked: 0\nctty: no\n") +
                  "session-leader: " + c.sessionLeader + "\n");
    EXPECT_TRUE(Run(child.WaitForExitAsync()));
    // The zombie keeps its group and session.
    const auto stat = ReadProcStat(child.Pid());
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->ProcessGroup, child.Pid());
    EXPECT_EQ(stat->Session == child.Pid(), c.grouping == ChildGrouping::OwnSession);
    EXPECT_EQ(child.ExitCode(), 0);
  }
}

TEST_F(ChildProcessTest, TheChildRunsInTheGivenDirectoryWithExactlyTheGivenEnvironment) {
  const auto directory = temp_.Path() / "work tree";
  std::filesystem::create_directories(directory);
  Pipe output;
  auto request = Shell("pwd; echo \"$A\"; echo \"${HOME-unset}\"");
  request.WorkingDirectory = directory;
  request.Environment = {"A=1 2"};
  request.Streams = {OpenedPath{}, ParentDescriptor{output.write.get()},
                     ParentDescriptor{output.write.get()}};
  auto child = ChildProcess::Spawn(io_.get_executor(), request);
  output.write.reset();
  EXPECT_EQ(ReadToEnd(output.read.get()), std::filesystem::canonical(directory).string() + "\n1 2\nunset\n");
  EXPECT_TRUE(Run(child.WaitForExitAsync()));
}

TEST_F(ChildProcessTest, ADescriptorOfOursAmongZeroToTwoReachesTheChildThoughAnEarlierStreamTakesItsNumber) {
  // Stdin is opened on /dev/null in the child first; our fd 0 must still be what becomes its stdout.
  Pipe output;
  const fs::UniqueFd saved(::fcntl(0, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved);
  ASSERT_EQ(::dup2(output.write.get(), 0), 0);
  auto request = Shell("echo out; echo err >&2");
  request.Streams = {OpenedPath{"/dev/null", O_RDONLY}, ParentDescriptor{0}, SameAs{1}};
  std::optional<ChildProcess> child;
  try {
    child.emplace(ChildProcess::Spawn(io_.get_executor(), request));
  } catch (...) {
  }
  ::dup2(saved.get(), 0);
  ASSERT_TRUE(child.has_value());
  output.write.reset();
  EXPECT_EQ(ReadToEnd(output.read.get()), "out\nerr\n");
  EXPECT_TRUE(Run(child->WaitForExitAsync()));
}

TEST_F(ChildProcessTest, TheExitCodeIsTheStatusOr128PlusTheSignalAndTheZombieWaitsForTheReap) {
  struct Case {
    const char* script;
    int exitCode;
  };
  for (const auto c : {Case{"exit 3", 3}, Case{"kill -TERM $$", 143}, Case{"kill -KILL $$", 137}}) {
    std::optional<int> seenByCallback;
    std::optional<ChildProcess> child;
    child.emplace(ChildProcess::Spawn(io_.get_executor(), Shell(c.script),
                                      [&] { seenByCallback = child->ExitCode(); }));
    EXPECT_TRUE(Run(child->WaitForExitAsync())) << c.script;
    io_.restart();
    io_.poll();
    EXPECT_EQ(child->ExitCode(), c.exitCode) << c.script;
    EXPECT_EQ(seenByCallback, c.exitCode) << c.script;
    // Until the reap the number stays ours: a zombie.
    const auto stat = ReadProcStat(child->Pid());
    ASSERT_TRUE(stat.has_value()) << c.script;
    EXPECT_EQ(stat->State, 'Z') << c.script;
    EXPECT_TRUE(child->HoldsPid());
    EXPECT_TRUE(child->TryReap()) << c.script;
    EXPECT_FALSE(child->HoldsPid());
    EXPECT_TRUE(IsReaped(child->Pid())) << c.script;
    EXPECT_EQ(child->ExitCode(), c.exitCode) << "kept after the reap";
  }
}

TEST_F(ChildProcessTest, AWakeLeftOverFromAClosedDescriptorIsNoExit) {
  // Regression: the exit watch took any completion of its wait for the exit, and never watched again. The
  // loop had already read a readiness of another descriptor, which was then closed; the pidfd took over its
  // reactor state before the loop ran that readiness, and the running child counted as exited.
  Pipe other;
  ASSERT_EQ(::write(other.write.get(), "x", 1), 1);
  asio::posix::stream_descriptor closedSoon(io_, other.read.release());
  asio::post(io_, [] {});
  io_.run_one();  // the reactor reads the readiness, the posted handler runs, the readiness stays queued
  closedSoon.close();

  Pipe input;
  auto request = Shell("read line");
  request.Streams = {ParentDescriptor{input.read.get()}, OpenedPath{}, SameAs{1}};
  int exits = 0;
  auto child = ChildProcess::Spawn(io_.get_executor(), request, [&] { ++exits; });
  input.read.reset();
  io_.restart();
  io_.poll();
  EXPECT_EQ(exits, 0);
  EXPECT_FALSE(child.HasExited());

  input.write.reset();
  platform::TimeoutSource guard(io_.get_executor(), 30s);
  EXPECT_TRUE(Run(child.WaitForExitAsync(guard.Token())));
  io_.restart();
  io_.poll();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(child.ExitCode(), 1) << "read at end of input fails";
}

TEST_F(ChildProcessTest, AFailedStartSaysWhyAndLeavesNothingBehind) {
  const auto plainFile = temp_.Write("plain", "not a program");
  const std::string here = temp_.Path().string();
  struct Case {
    std::string program;
    std::string directory;
    ChildStream stderrStream;
    std::string message;
  };
  const Case cases[] = {
      {"/nonexistent/program", here, SameAs{1}, "posix_spawn failed: 2 "},
      {plainFile.string(), here, SameAs{1}, "posix_spawn failed: 13 "},
      {"/bin/sh", here + "/missing", SameAs{1}, "working directory " + here + "/missing: stat failed: 2 "},
      {"/bin/sh", plainFile.string(), SameAs{1},
       "working directory " + plainFile.string() + ": not a directory"},
      {"/bin/sh", here, SameAs{2}, "descriptor 2: the same as a later descriptor"},
      {"/bin/sh", here, ParentDescriptor{}, "descriptor 2: no descriptor given"},
  };
  for (const auto& c : cases) {
    const auto descriptors = OpenDescriptors();
    SpawnRequest request;
    request.Program = c.program;
    request.WorkingDirectory = c.directory;
    request.Streams = {OpenedPath{}, OpenedPath{}, c.stderrStream};
    try {
      ChildProcess::Spawn(io_.get_executor(), request);
      ADD_FAILURE() << c.program << " started";
    } catch (const SpawnError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_EQ(DescriptorsOpenedSince(descriptors), std::vector<int>{}) << c.message;
    EXPECT_FALSE(HasZombieChild()) << c.message;
  }
}

// What a start under a raised limit gets wrong (empty: nothing), for a process that raised its limit from
// 256: the program's first step sees 256, only 0-2 reach it (the report's descriptor closes with its exec),
// in a session of its own, and a failed exec reads as posix_spawn's own and leaves nothing behind.
std::string ProblemsOfStartsUnderARaisedLimit(const std::filesystem::path& folder) {
  std::string problems;
  const auto expect = [&](bool holds, const std::string& what) {
    if (!holds) problems += what + "\n";
  };
  asio::io_context io;
  const auto plainFile = folder / "plain";
  std::ofstream(plainFile) << "not a program";
  for (const auto& [program, message] :
       {std::pair<std::string, std::string>{"/nonexistent/program", "posix_spawn failed: 2 "},
        {plainFile.string(), "posix_spawn failed: 13 "}}) {
    const auto descriptors = OpenDescriptors();
    SpawnRequest request;
    request.Program = program;
    request.WorkingDirectory = folder;
    try {
      ChildProcess::Spawn(io.get_executor(), request);
      expect(false, program + " started");
    } catch (const SpawnError& error) {
      expect(std::string(error.what()).find(message) != std::string::npos, error.what());
    }
    expect(DescriptorsOpenedSince(descriptors).empty(), program + ": a descriptor is left open");
    expect(!HasZombieChild(), program + ": a zombie is left");
  }

  const auto observer = folder / "true";
  std::filesystem::create_symlink(morvantel::testing::TestHelpersDir() + "/first_soft_limit", observer);
  SpawnRequest first;
  first.Program = observer;
  first.WorkingDirectory = folder;
  auto observed = ChildProcess::Spawn(io.get_executor(), first);
  expect(BlockOn(io, observed.WaitForExitAsync()) && observed.ExitCode() == 0, "the observer failed");
  std::ifstream firstLimits(observer.string() + ".first-limits");
  const std::string seen(std::istreambuf_iterator<char>(firstLimits), {});
  expect(seen == "256\n", "the first step saw " + seen);

  Pipe output;
  SpawnRequest inherited;
  inherited.Program = testing::kPtyHelper;
  inherited.Arguments = {"inherited"};
  inherited.WorkingDirectory = folder;
  inherited.Streams = {OpenedPath{}, ParentDescriptor{output.write.get()}, SameAs{1}};
  inherited.Grouping = ChildGrouping::OwnSession;
  auto child = ChildProcess::Spawn(io.get_executor(), inherited);
  output.write.reset();
  const std::string got = ReadToEnd(output.read.get());
  expect(got == "fds: 0 1 2\nsigpipe: default\nblocked: 0\nctty: no\nsession-leader: yes\n", got);
  expect(BlockOn(io, child.WaitForExitAsync()) && child.ExitCode() == 0, "the helper failed");
  return problems;
}

// A process that raised its own limit starts each child through the child start program, which puts the
// limit back before the child's program runs; the start is otherwise the same as a direct one. The raised
// limit stays for the process that raised it: a child of this test, so that no later test inherits it.
TEST_F(ChildProcessTest, UnderARaisedLimitAChildStartsWithTheStartingLimitAndOtherwiseAsADirectStart) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= 256)
    GTEST_SKIP() << "the hard limit of descriptors is " << limit.rlim_max;
  ASSERT_TRUE(ChildStartProgram().has_value()) << "morvantel-child-start is not beside the test program";
  Pipe report;
  const pid_t tester = ::fork();
  if (tester == 0) {
    std::string problems;
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) problems = "cannot lower the limit";
    RaiseOpenFileLimit();
    if (!LimitForChildren()) problems = "the limit was not raised";
    try {
      if (problems.empty()) problems = ProblemsOfStartsUnderARaisedLimit(temp_.Path());
    } catch (const std::exception& error) {
      problems = error.what();
    }
    [[maybe_unused]] const auto written = ::write(report.write.get(), problems.data(), problems.size());
    ::_exit(0);
  }
  ASSERT_GT(tester, 0);
  report.write.reset();
  EXPECT_EQ(ReadToEnd(report.read.get()), "");
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A start that fails once the child exists (here the pidfd: no descriptor is left) must not wait for the
// child's end on the loop. This test holds that end back for good: it traces the starting process, so the
// child it starts is traced too, and a traced child's exit reaches its parent only once the tracer has
// taken it.
TEST(ChildProcessStartTest, AStartThatFailsOnceTheChildExistsDoesNotWaitForTheChildsEnd) {
  Pipe go;
  Pipe result;
  const pid_t starter = ::fork();
  if (starter == 0) {
    char byte = 0;
    if (::read(go.read.get(), &byte, 1) != 1) ::_exit(2);
    asio::io_context io;
    const int lowestFree = ::dup(2);
    ::close(lowestFree);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit limit = saved;
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    SpawnRequest request;
    request.Program = "/bin/sleep";
    request.Arguments = {"30"};
    request.WorkingDirectory = "/";
    request.Streams = {ParentDescriptor{0}, ParentDescriptor{1}, ParentDescriptor{2}};
    std::string outcome = "started";
    try {
      ChildProcess::Spawn(io.get_executor(), request);
      ::setrlimit(RLIMIT_NOFILE, &saved);
    } catch (const std::exception& error) {
      // The sanitizers' own checks need a descriptor.
      ::setrlimit(RLIMIT_NOFILE, &saved);
      outcome = error.what();
    }
    [[maybe_unused]] const auto written = ::write(result.write.get(), outcome.data(), outcome.size());
    ::_exit(0);
  }
  ASSERT_GT(starter, 0);
  result.write.reset();
  if (::ptrace(PTRACE_SEIZE, starter, nullptr,
               PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE) != 0) {
    ::kill(starter, SIGKILL);
    ::waitpid(starter, nullptr, 0);
    GTEST_SKIP() << "no ptrace here: " << std::strerror(errno);
  }
  ASSERT_EQ(::write(go.write.get(), "g", 1), 1);

  // Every stop of the starter and of its child is let go on; the child's exit is never taken.
  pid_t started = 0;
  bool starterEnded = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!starterEnded && std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    while (::waitid(P_ALL, 0, &info, WSTOPPED | WNOHANG | __WALL) == 0 && info.si_pid != 0) {
      if (info.si_pid != starter) started = info.si_pid;
      ::ptrace(PTRACE_CONT, info.si_pid, nullptr, nullptr);
      info = {};
    }
    info = {};
    starterEnded = ::waitid(P_PID, static_cast<id_t>(starter), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   info.si_pid == starter;
    if (!starterEnded) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(starterEnded) << "the start waited for the end of the child it had killed";
  ASSERT_GT(started, 0);
  // Taking the child's exit passes it on to its parent, which then ends in either case.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(started), &info, WEXITED | __WALL);
  int status = 0;
  while (::waitpid(starter, &status, __WALL) == starter && WIFSTOPPED(status))
    ::ptrace(PTRACE_CONT, starter, nullptr, nullptr);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_THAT(ReadToEnd(result.read.get()), ::testing::HasSubstr("pidfd_open failed: 24 "));
}

TEST_F(ChildProcessTest, AnAbandonedChildIsReapedWhenItFinallyEnds) {
  for (const bool endedBefore : {true, false}) {
    Pipe input;
    Pipe output;
    // Ignores the polite signals and lives until its input ends.
    auto request = Shell("trap '' HUP TERM; echo ready; read line; exit 0");
    request.Streams = {ParentDescriptor{input.read.get()}, ParentDescriptor{output.write.get()}, SameAs{1}};
    auto child = ChildProcess::Spawn(io_.get_executor(), request);
    const pid_t pid = child.Pid();
    input.read.reset();
    output.write.reset();
    ASSERT_EQ(ReadLine(output.read.get()), "ready");
    if (endedBefore) {
      input.write.reset();
      EXPECT_TRUE(Run(child.WaitForExitAsync()));
      child.Abandon();
      EXPECT_TRUE(IsReaped(pid)) << "an exited child is reaped at once";
      continue;
    }
    platform::TimeoutSource soon(io_.get_executor(), 50ms);
    EXPECT_FALSE(Run(child.WaitForExitAsync(soon.Token())));
    child.Abandon();
    EXPECT_FALSE(child.HoldsPid());
    ::kill(pid, SIGHUP);
    ::kill(pid, SIGTERM);
    io_.restart();
    io_.poll();
    EXPECT_TRUE(IsRunning(pid)) << "abandoning is no kill";
    input.write.reset();
    EXPECT_TRUE(LoopReaps(pid));
  }
}

TEST_F(ChildProcessTest, TheTreeKillReachesAGrandchildThatLeftTheGroupAndTheSession) {
  Pipe output;
  const auto pidFile = temp_.Path() / "grandchild.pid";
  SpawnRequest request;
  request.Program = testing::kPtyHelper;
  request.Arguments = {"grandchild", "--setsid", pidFile.string()};
  request.WorkingDirectory = temp_.Path();
  request.Streams = {OpenedPath{}, ParentDescriptor{output.write.get()}, SameAs{1}};
  auto child = ChildProcess::Spawn(io_.get_executor(), request);
  output.write.reset();
  ASSERT_EQ(ReadLine(output.read.get()), "ready");
  const pid_t grandchild = std::stoi(temp_.Read("grandchild.pid"));
  ASSERT_TRUE(IsRunning(grandchild));
  EXPECT_NE(ReadProcStat(grandchild)->ProcessGroup, child.Pid()) << "out of reach of a group kill";

  const auto walksBefore = killer_.Walks();
  Run(child.KillTreeAsync(killer_));
  EXPECT_EQ(killer_.Walks() - walksBefore, 1u);
  EXPECT_TRUE(Run(child.WaitForExitAsync()));
  EXPECT_EQ(child.ExitCode(), 137);
  bool grandchildGone = false;
  for (int i = 0; i < 2000 && !grandchildGone; ++i) {
    grandchildGone = !IsRunning(grandchild);
    if (!grandchildGone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(grandchildGone);

  EXPECT_TRUE(child.TryReap());
  Run(child.KillTreeAsync(killer_));
  EXPECT_EQ(killer_.Walks() - walksBefore, 1u) << "a reaped child is not walked";
}

}  // namespace
}  // namespace morvantel::platform::process

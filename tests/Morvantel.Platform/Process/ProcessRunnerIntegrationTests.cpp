/*
 * Integration tests for ProcessRunner, using real shells and a helper program. The fixture owns an
 * io_context, a temp folder, a one-thread WorkerPool, a ProcessTreeKiller on that pool, and the
 * runner built on both. Run blocks until RunAsync gives its result. LoopUntil and WaitForFileAsync
 * let a test turn the loop in steps while it watches files. The cases cover large two-way pipes,
 * exit codes, environment, descriptors, output bounds, UTF-8 repair, pieced input, failed starts,
 * timeouts, cancellation and detached runs, and most also check that no zombie is left.
 */
#include "Morvantel.Platform/Process/ProcessRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Process/ProcStat.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Morvantel.Platform/Process/SpawnError.h"
#include "Support/AsyncTesting.h"
#include "Support/ChildProcess.h"
#include "Support/ProcessProbes.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"
#include "Support/TestPaths.h"

namespace morvantel::platform::process {
namespace {

using morvantel::testing::DescriptorsOpenedSince;
using morvantel::testing::FailureOf;
using morvantel::testing::HasZombieChild;
using morvantel::testing::Holds;
using morvantel::testing::IsGone;
using morvantel::testing::IsRunning;
using morvantel::testing::OpenDescriptors;
using morvantel::testing::PollUntil;

using namespace std::chrono_literals;

// A text in which a shifted or dropped block shows.
std::string Pattern(std::size_t size) {
  // The i / 4096 term shifts each 4096-byte block by one letter. Byte 0 is 'a' and byte 1 is 'h'.
  // Byte 4096 is 'v' ((28672 + 1) % 26 = 21), where i * 7 alone would give 'u'.
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  static ProcessRunRequest Shell(std::string script) {
    ProcessRunRequest request;
    request.Command = "sh";
    request.Arguments = {"-c", std::move(script)};
    return request;
  }

  ProcessRunRequest Helper(std::vector<std::string> arguments) const {
    ProcessRunRequest request;
    // The helper always runs in the temp folder; the arguments choose what it does.
    request.Command = testing::kPtyHelper;
    request.Arguments = std::move(arguments);
    request.WorkingDirectory = temp_.Path();
    return request;
  }

  ProcessRunResult Run(ProcessRunRequest request, CancellationToken cancel = {}) {
    // Blocks on io_ until the run completes, so a test reads the result as a plain value.
    return BlockOn(io_, runner_.RunAsync(std::move(request), std::move(cancel)));
  }

  // Runs the loop until `condition` holds; the limit only guards against a hang.
  bool LoopUntil(const std::function<bool()>& condition) {
    // 2000 rounds of 10 ms cap the wait at about 20 s. restart is needed because poll leaves the
    // context stopped once it runs out of work, and a stopped context runs nothing more.
    for (int i = 0; i < 2000 && !condition(); ++i) {
      io_.restart();
      io_.poll();
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  // Completes once `path` exists, keeping the loop free meanwhile.
  asio::awaitable<void> WaitForFileAsync(std::filesystem::path path) {
    // Checks every 10 ms on a timer instead of sleeping, so other coroutines on io_ keep running
    // between checks.
    asio::steady_timer timer(io_);
    while (!std::filesystem::exists(path)) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::io_context io_;
  morvantel::testing::TempDir temp_;
  // Members are built in order of declaration: killer_ needs workers_, and runner_ needs io_ and
  // killer_. Reordering them would hand a constructor an object that is not built yet.
  WorkerPool workers_{1};
  ProcessTreeKiller killer_{workers_};
  ProcessRunner runner_{io_.get_executor(), killer_};
};

TEST_F(ProcessRunnerTest, AChildWritingMoreThanAPipeHoldsToBothStreamsBeforeReadingItsInputNeverBlocks) {
  // Each 1 MiB output is more than a pipe holds, and the child writes both before it reads any
  // input. The runner must drain stdout and stderr while it feeds stdin, or child and runner would
  // wait on each other forever.
  const std::size_t size = 1024 * 1024;
  const auto input = Pattern(size);
  auto request = Shell("head -c " + std::to_string(size) + " /dev/zero | tr '\\0' o; head -c " +
                       std::to_string(size) + " /dev/zero | tr '\\0' e >&2; cat > copy; echo done");
  request.WorkingDirectory = temp_.Path();
  request.StandardInput = input;
  const auto result = Run(std::move(request));
  EXPECT_EQ(result.ExitCode, 0);
  EXPECT_EQ(result.StandardOutput, std::string(size, 'o') + "done\n");
  EXPECT_EQ(result.StandardError, std::string(size, 'e'));
  EXPECT_FALSE(result.StandardOutputTruncated);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_TRUE(temp_.Read("copy") == input) << "the input arrived changed";
}

TEST_F(ProcessRunnerTest, TheExitCodeIsTheStatusOr128PlusTheSignal) {
  struct Case {
    const char* script;
    int exitCode;
  };
  // kill -KILL $$ ends the shell by signal 9, so the expected code is 128 + 9 = 137.
  for (const auto c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -KILL $$", 137}}) {
    auto request = Shell(c.script);
    // Never read: the write ends in EPIPE, which is no failure of the run (and no SIGPIPE for us).
    request.StandardInput = std::string(1024 * 1024, 'i');
    const auto result = Run(std::move(request));
    EXPECT_EQ(result.ExitCode, c.exitCode) << c.script;
    EXPECT_FALSE(result.TimedOut) << c.script;
    EXPECT_FALSE(HasZombieChild()) << c.script;
  }
}

TEST_F(ProcessRunnerTest, TheChildGetsTheChangedEnvironmentTheFolderAndNoInputOfOurs) {
  const morvantel::testing::ScopedEnvironment removed("MORVANTEL_RUNNER_REMOVED", "x");
  const morvantel::testing::ScopedEnvironment kept("MORVANTEL_RUNNER_KEPT", "kept");
  const morvantel::testing::ScopedEnvironment replaced("MORVANTEL_RUNNER_REPLACED", "old");
  const auto folder = temp_.Path() / "work tree";
  std::filesystem::create_directories(folder);
  // ${VAR-unset} prints "unset" only when the variable is absent, which tells a removed variable
  // apart from an empty one. readlink on fd 0 shows where the child's input points; no
  // StandardInput is set, so it must be /dev/null.
  auto request = Shell(
      "echo \"${MORVANTEL_RUNNER_REMOVED-unset} $MORVANTEL_RUNNER_KEPT $MORVANTEL_RUNNER_REPLACED $NEW\"; "
      "pwd; readlink /proc/$$/fd/0");
  request.WorkingDirectory = folder;
  request.RemovedEnvironment = {"MORVANTEL_RUNNER_REMOVED"};
  request.SetEnvironment = {{"MORVANTEL_RUNNER_REPLACED", "new"}, {"NEW", "1 2"}};
  const auto result = Run(std::move(request));
  EXPECT_EQ(result.StandardOutput,
            "unset kept new 1 2\n" + std::filesystem::canonical(folder).string() + "\n/dev/null\n");
  EXPECT_EQ(result.StandardError, "");
  EXPECT_EQ(result.ExitCode, 0);
}

TEST_F(ProcessRunnerTest, NoDescriptorOfTheDaemonReachesTheChild) {
  // The file and the listening socket are opened without close-on-exec. They stand in for the
  // daemon's own descriptors, which the helper must not see.
  const fs::UniqueFd file(::open((temp_.Path() / "lock").c_str(), O_RDWR | O_CREAT, 0600));
  const fs::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file);
  ASSERT_TRUE(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // The daemon ignores SIGPIPE (the runner's constructor made sure); the child must not.
  const auto result = Run(Helper({"inherited"}));
  // The helper reports that only 0 to 2 reached it, that SIGPIPE is at its default, that no signal
  // is blocked, and that it has no controlling terminal and does not lead a session.
  EXPECT_EQ(result.StandardOutput,
            "fds: 0 1 2\nsigpipe: default\nblocked: 0\nctty: no\nsession-leader: no\n");
  EXPECT_EQ(result.ExitCode, 0);
}

TEST_F(ProcessRunnerTest, CapturedOutputStopsAtTheBoundAndTheRestIsReadAndDropped) {
  struct Case {
    std::size_t written;
    std::optional<std::size_t> errorBound;
  };
  // 1000 and 1001 sit on either side of the 1000-byte bound. The last two cases give stderr its
  // own bound of 10. Writing exactly 10 bytes fits that bound, so nothing is marked truncated.
  const Case cases[] = {{1000, {}}, {1001, {}}, {1024 * 1024, {}}, {1000, 10}, {10, 10}};
  for (const auto& c : cases) {
    const std::string count = std::to_string(c.written);
    // Exiting 7 after the writes shows the child was not blocked nor killed by the bound.
    auto request = Shell("head -c " + count + " /dev/zero | tr '\\0' o; head -c " + count +
                         " /dev/zero | tr '\\0' e >&2; exit 7");
    request.MaxCapturedBytes = 1000;
    request.MaxCapturedErrorBytes = c.errorBound;
    const auto result = Run(std::move(request));
    // With no bound of its own, stderr is expected to share the stdout bound of 1000.
    const std::size_t errorBound = c.errorBound.value_or(1000);
    EXPECT_EQ(result.ExitCode, 7) << count;
    EXPECT_EQ(result.StandardOutput, std::string(std::min<std::size_t>(c.written, 1000), 'o')) << count;
    EXPECT_EQ(result.StandardOutputTruncated, c.written > 1000) << count;
    EXPECT_EQ(result.StandardError, std::string(std::min(c.written, errorBound), 'e')) << count;
    EXPECT_EQ(result.StandardErrorTruncated, c.written > errorBound) << count;
  }
}

TEST_F(ProcessRunnerTest, OutputPastTheBoundEndsTheRunAndKillsTheTreeWhenAsked) {
  const auto pidFile = temp_.Path() / "sleeper.pid";
  // Without the end at the bound this would run for 300 s.
  auto request =
      Shell("sleep 300 & echo $! > '" + pidFile.string() + "'; head -c 5000 /dev/zero | tr '\\0' o; wait");
  request.MaxCapturedBytes = 1000;
  request.EndAtOutputLimit = true;
  const auto result = Run(std::move(request));
  EXPECT_TRUE(result.OutputLimitReached);
  EXPECT_FALSE(result.TimedOut);
  EXPECT_EQ(result.StandardOutput, std::string(1000, 'o'));
  EXPECT_FALSE(HasZombieChild());
  ASSERT_TRUE(std::filesystem::exists(pidFile));
  const pid_t sleeper = std::stoi(temp_.Read("sleeper.pid"));
  // Polled, so the sleeper has time to die after Run returns.
  EXPECT_TRUE(PollUntil([&] { return !IsRunning(sleeper); }));

  // At the bound exactly, the run is the child's own.
  auto exact = Shell("head -c 1000 /dev/zero | tr '\\0' o; exit 4");
  exact.MaxCapturedBytes = 1000;
  exact.EndAtOutputLimit = true;
  const auto whole = Run(std::move(exact));
  // Exactly 1000 bytes reach the bound but do not pass it. The run is not ended, and exit code 4
  // comes from the child.
  EXPECT_FALSE(whole.OutputLimitReached);
  EXPECT_EQ(whole.ExitCode, 4);
}

TEST_F(ProcessRunnerTest, RepairedOutputIsValidUtf8EvenWhereASequenceIsSplitBetweenReads) {
  // printf pauses between its writes, so the reads end inside sequences: "é" split after its first byte,
  // a four-byte emoji split after two, a lone lead byte at the very end, a stray continuation byte.
  const auto result = [&] {
    auto request = Shell(
        "printf 'a\\303'; sleep 0.2; printf '\\251b\\360\\237'; sleep 0.2; printf '\\230\\200c\\200d\\342'");
    request.RepairUtf8 = true;
    return Run(std::move(request));
  }();
  // The split é (C3 A9) and the split emoji (F0 9F 98 80) are joined across reads and come out
  // whole. The stray 80 after c and the lone E2 at the end each become U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(result.StandardOutput,
            "a\xC3\xA9"
            "b\xF0\x9F\x98\x80"
            "c\xEF\xBF\xBD"
            "d\xEF\xBF\xBD");

  // A cut at the bound never splits a character.
  auto request = Shell("printf 'ab\\303\\251c'");
  request.RepairUtf8 = true;
  request.MaxCapturedBytes = 3;
  // With a bound of 3, "ab" plus the first byte of é (C3) would fill it. The cut backs off to 2
  // bytes instead of keeping half a character.
  EXPECT_EQ(Run(std::move(request)).StandardOutput, "ab");
}

TEST_F(ProcessRunnerTest, InputInPiecesArrivesJoinedAndOneSharedPieceServesManyChildren) {
  const auto shared = std::make_shared<const std::string>(Pattern(256 * 1024));
  // The same shared buffer is appended twice around a plain string, so the child must get four
  // pieces joined in order.
  text::SharedText input("head:");
  input.Append(shared);
  input.Append(std::string(":middle:"));
  input.Append(shared);
  auto request = Shell("cat > copy");
  request.WorkingDirectory = temp_.Path();
  request.StandardInput = input;
  EXPECT_EQ(Run(std::move(request)).ExitCode, 0);
  EXPECT_TRUE(temp_.Read("copy") == "head:" + *shared + ":middle:" + *shared) << "the input arrived changed";
  // The runs only read the pieces: the shared buffer is the one it was.
  EXPECT_EQ(input.Pieces()[1].data(), shared->data());
}

TEST_F(ProcessRunnerTest, AStartThatFailsSaysWhyAndLeavesNothingBehind) {
  const auto plainFile = temp_.Write("plain", "not a program");
  struct Case {
    std::string command;
    std::string directory;
    std::string message;
  };
  // Messages are matched as substrings. 2 and 13 are the errno values for a missing file and a
  // file without execute permission.
  const Case cases[] = {
      {"morvantel-no-such-program", "", "command not found on PATH: morvantel-no-such-program"},
      {"", "", "no command given"},
      {"/nonexistent/program", "", "cannot start /nonexistent/program: posix_spawn failed: 2 "},
      {plainFile.string(), "", "posix_spawn failed: 13 "},
      {"sh", (temp_.Path() / "missing").string(), "working directory " + (temp_.Path() / "missing").string()},
  };
  // The loop's own descriptors (its reactor) open with the first run.
  Run(Shell("exit 0"));
  for (const auto& c : cases) {
    // A snapshot taken before each failed start. Any descriptor left open afterward, such as a
    // pipe end, shows up in DescriptorsOpenedSince.
    const auto descriptors = OpenDescriptors();
    ProcessRunRequest request;
    request.Command = c.command;
    request.WorkingDirectory = c.directory;
    request.StandardInput = "input";
    const auto failure = BlockOn(io_, FailureOf(runner_.RunAsync(std::move(request))));
    ASSERT_TRUE(Holds<SpawnError>(failure)) << c.command;
    try {
      std::rethrow_exception(failure);
    } catch (const SpawnError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_EQ(DescriptorsOpenedSince(descriptors), std::vector<int>{}) << c.command;
    EXPECT_FALSE(HasZombieChild()) << c.command;
  }
}

TEST_F(ProcessRunnerTest, ATimeOutKillsTheWholeTreeAGrandchildInItsOwnSessionToo) {
  const auto pidFile = temp_.Path() / "grandchild.pid";
  auto request = Helper({"grandchild", "--setsid", pidFile.string()});
  // Long enough for a loaded machine to start both and write the pid file first.
  request.Timeout = 3s;
  const auto result = Run(std::move(request));
  EXPECT_TRUE(result.TimedOut);
  // 137 is 128 plus SIGKILL's 9, which shows the child was killed rather than exiting by itself.
  EXPECT_EQ(result.ExitCode, 137);
  EXPECT_EQ(result.StandardOutput, "ready\n");
  EXPECT_FALSE(HasZombieChild());
  ASSERT_TRUE(std::filesystem::exists(pidFile));
  const pid_t grandchild = std::stoi(temp_.Read("grandchild.pid"));
  // --setsid gives the grandchild its own session and process group. Signalling the child's group
  // would miss it, so its death shows the kill followed the whole tree.
  EXPECT_TRUE(PollUntil([&] { return !IsRunning(grandchild); }));
}

TEST_F(ProcessRunnerTest, AGrandchildHoldingThePipesAfterTheChildEndedDoesNotHoldTheRun) {
  // A background job keeps the inherited output, or the input it never reads; the child itself is done.
  struct Case {
    const char* name;
    const char* background;
  };
  // In the input case, the sleeper holds stdin's read end and never reads it, so the 1 MiB write
  // cannot complete. The run must still end when the shell exits.
  for (const auto c : {Case{"output", "sleep 60 &"}, Case{"input", "sleep 60 <&0 >/dev/null 2>&1 &"}}) {
    auto request = Shell(std::string("echo before; ") + c.background + " echo $! > sleeper; echo after >&2");
    request.WorkingDirectory = temp_.Path();
    // More than a pipe holds, so the write cannot finish while the sleeper holds the input.
    request.StandardInput = std::string(1024 * 1024, 'i');
    const auto result = Run(std::move(request));
    EXPECT_EQ(result.ExitCode, 0) << c.name;
    EXPECT_FALSE(result.TimedOut) << c.name;
    EXPECT_EQ(result.StandardOutput, "before\n") << c.name;
    EXPECT_EQ(result.StandardError, "after\n") << c.name;
    const pid_t sleeper = std::stoi(temp_.Read("sleeper"));
    EXPECT_TRUE(IsRunning(sleeper)) << c.name << ": a job that outlives its parent is left alone";
    ::kill(sleeper, SIGKILL);
  }
}

TEST_F(ProcessRunnerTest, ACancellationMidRunKillsTheTreeAndReapsItBeforeTheCallEnds) {
  // Cancels once through the StopSource token given to RunAsync, and once through an asio
  // cancellation slot bound to the completion handler. Both happen as soon as the grandchild has
  // written its pid.
  for (const bool byToken : {true, false}) {
    const auto pidFile = temp_.Path() / (byToken ? "token.pid" : "awaiter.pid");
    StopSource stop;
    asio::cancellation_signal awaiter;
    std::exception_ptr failure;
    bool ended = false;
    pid_t child = 0;
    pid_t grandchild = 0;
    bool childGoneAtTheEnd = false;
    asio::co_spawn(
        io_, runner_.RunAsync(Helper({"grandchild", pidFile.string()}), stop.Token()),
        asio::bind_cancellation_slot(awaiter.slot(), [&](std::exception_ptr error, ProcessRunResult) {
          failure = error;
          // Checked inside the completion handler, this shows the child was reaped before the call
          // ended, not some time later.
          childGoneAtTheEnd = IsGone(child);
          ended = true;
        }));
    asio::co_spawn(io_, WaitForFileAsync(pidFile), [&](std::exception_ptr) {
      grandchild = std::stoi(temp_.Read(pidFile.filename().string()));
      // The child's pid is read as the grandchild's parent while the child is still alive.
      child = ReadProcStat(grandchild)->ParentPid;
      if (byToken) {
        stop.RequestStop();
      } else {
        awaiter.emit(asio::cancellation_type::terminal);
      }
    });
    ASSERT_TRUE(LoopUntil([&] { return ended; }));
    EXPECT_TRUE(Holds<OperationCanceledError>(failure)) << byToken;
    ASSERT_NE(child, 0);
    EXPECT_TRUE(childGoneAtTheEnd) << byToken << ": the call ended before the child was reaped";
    EXPECT_TRUE(PollUntil([&] { return !IsRunning(grandchild); })) << byToken;
  }
}

TEST_F(ProcessRunnerTest, ADetachedChildGetsNothingOfOursAndIsReapedWhenItEnds) {
  // Each file is written under a temporary name and then renamed, so a reader that sees the file
  // also sees its whole content.
  ProcessRunRequest request = Shell(
      // Read in a subshell: a redirection would change the shell's own descriptors first.
      "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$fds\" > fds.tmp; mv fds.tmp fds; "
      "echo $$ > pid.tmp; mv pid.tmp pid; sleep 0.2");
  request.WorkingDirectory = temp_.Path();
  request.StandardInput = "ignored";
  request.Timeout = 1ms;
  runner_.StartDetached(request);
  ASSERT_TRUE(LoopUntil([&] { return std::filesystem::exists(temp_.Path() / "pid"); }));
  const pid_t pid = std::stoi(temp_.Read("pid"));
  EXPECT_EQ(temp_.Read("fds"), "/dev/null\n/dev/null\n/dev/null\n");
  // IsGone rather than "not running": a zombie still exists, so this holds only once the runner
  // has reaped it.
  EXPECT_TRUE(LoopUntil([&] { return IsGone(pid); })) << "left a zombie";
  EXPECT_FALSE(HasZombieChild());
}

}  // namespace
}  // namespace morvantel::platform::process

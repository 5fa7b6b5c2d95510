#include "Morvantel.Cli.Daemon/Pty/Posix/PosixPtyProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Daemon/Pty/Posix/PosixPtyProcessFactory.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Process/ProcStat.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Support/AsyncTesting.h"
#include "Support/ProcessProbes.h"
#include "Support/TempDir.h"
#include "Support/TestPaths.h"

namespace morvantel::daemon {
namespace {

using morvantel::testing::DescriptorsOpenedSince;
using morvantel::testing::HasZombieChild;
using morvantel::testing::OpenDescriptors;

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using platform::BlockOn;
using platform::CancellationToken;
using platform::DelayAsync;
using platform::StopSource;
using platform::TimeoutSource;

unsigned char PatternByte(std::size_t i) {
  return static_cast<unsigned char>((i * 31 + 7) & 0xFF);
}

std::string Pattern(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(PatternByte(i));
  return bytes;
}

std::string WithoutCarriageReturns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Gone, or a zombie waiting for a reaper that is not us.
bool IsGone(pid_t pid) {
  const auto stat = platform::process::ReadProcStat(pid);
  return !stat || stat->State == 'Z';
}

// Reaped: not even a zombie is left, and it is no child of ours any more.
bool IsReaped(pid_t pid) {
  siginfo_t info{};
  return !platform::process::ReadProcStat(pid) &&
         ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

bool BecomesGone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (IsGone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct Output {
  std::string bytes;
  std::vector<std::size_t> chunkSizes;
};

class PtyProcessTest : public ::testing::Test {
 protected:
  static PtyTimings TestTimings() {
    PtyTimings timings;
    timings.DefaultTimeout = 2s;
    timings.WriteTimeout = 10s;
    // Only hang guards: the waits end as soon as the exit is seen.
    timings.KillObserveWait = 10s;
    timings.ReapWait = 10s;
    return timings;
  }

  std::shared_ptr<IPtyProcess> Start(
      const std::vector<std::string>& args,
      std::optional<std::map<std::string, std::string>> additions = std::nullopt,
      std::optional<std::string> directory = std::nullopt) {
    return factory_->Spawn(testing::kPtyHelper, args, directory.value_or(temp_.Path().string()), additions,
                           120, 40);
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    return BlockOn(io_, std::move(task));
  }

  // Everything up to the end of the output. The guard only keeps a broken reader from hanging the suite.
  asio::awaitable<Output> ReadAll(IPtyProcess& process) {
    TimeoutSource guard(io_.get_executor(), 60s);
    Output output;
    while (auto chunk = co_await process.ReadOutputAsync(guard.Token())) {
      output.bytes.append(chunk->Chars());
      output.chunkSizes.push_back(chunk->Size());
    }
    EXPECT_FALSE(guard.TimedOut()) << "the output did not end";
    co_return output;
  }

  // Reads until `text` has appeared in `seen`, which keeps what was read.
  asio::awaitable<void> ReadUntil(IPtyProcess& process, std::string& seen, std::string_view text) {
    TimeoutSource guard(io_.get_executor(), 60s);
    while (seen.find(text) == std::string::npos) {
      auto chunk = co_await process.ReadOutputAsync(guard.Token());
      if (!chunk) break;
      seen.append(chunk->Chars());
    }
    EXPECT_NE(seen.find(text), std::string::npos) << "never saw \"" << text << "\" in \"" << seen << "\"";
  }

  std::string RunToEnd(const std::vector<std::string>& args,
                       std::optional<std::map<std::string, std::string>> additions = std::nullopt,
                       std::optional<std::string> directory = std::nullopt) {
    auto process = Start(args, std::move(additions), std::move(directory));
    return Run([&]() -> asio::awaitable<std::string> {
      auto output = co_await ReadAll(*process);
      co_await process->DisposeAsync();
      co_return WithoutCarriageReturns(output.bytes);
    }());
  }

  // Runs the loop (which reaps what was left to it) until `pid` has been reaped; answers whether it was. The
  // limit only guards against a hang.
  bool LoopReaps(pid_t pid) {
    for (int i = 0; i < 1000 && !IsReaped(pid); ++i) {
      io_.restart();
      io_.poll();
      std::this_thread::sleep_for(10ms);
    }
    return IsReaped(pid);
  }

  asio::io_context io_;
  testing::TempDir temp_;
  platform::WorkerPool workers_{1};
  std::shared_ptr<platform::process::ProcessTreeKiller> killer_ =
      std::make_shared<platform::process::ProcessTreeKiller>(workers_);
  std::shared_ptr<IPtyProcessFactory> factory_ =
      std::make_shared<PosixPtyProcessFactory>(io_.get_executor(), killer_, TestTimings());
};

TEST_F(PtyProcessTest, StartsWithTheGivenSizeInTheGivenDirectoryWithTheTerminalAsControllingTerminal) {
  EXPECT_EQ(RunToEnd({"size"}), "size 40 120\n");
  const auto directory = temp_.Path() / "work tree";
  std::filesystem::create_directories(directory);
  EXPECT_EQ(RunToEnd({"pwd"}, std::nullopt, directory.string()),
            std::filesystem::canonical(directory).string() + "\n");
}

TEST_F(PtyProcessTest, ARelativeCommandIsFoundFromTheDaemonsDirectoryNotTheChilds) {
  const auto relative = std::filesystem::relative(testing::kPtyHelper, std::filesystem::current_path());
  ASSERT_NE(relative.string().find('/'), std::string::npos);
  auto process =
      factory_->Spawn(relative.string(), {"exit", "4"}, temp_.Path().string(), std::nullopt, 80, 24);
  Run([&]() -> asio::awaitable<void> {
    co_await ReadAll(*process);
    co_await process->WaitForExitAsync(30s);
    co_await process->DisposeAsync();
  }());
  EXPECT_EQ(process->ExitCode(), 4);
}

// Sets variables of this process for one test and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::map<std::string, std::string> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(PtyProcessTest, TheChildGetsTheAgentEnvironment) {
  const ScopedEnvironment inherited(
      {{"TERM", "vt100"}, {"CLAUDE_CODE_ENTRYPOINT", "cli"}, {"ANTHROPIC_API_KEY", "secret"}});
  const auto output =
      RunToEnd({"env", "TERM", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "ANTHROPIC_API_KEY", "term",
                "MORVANTEL_AGENT_ID"},
               std::map<std::string, std::string>{{"CLAUDECODE", "x"}, {"MORVANTEL_AGENT_ID", "a1"}});
  EXPECT_EQ(output,
            "TERM=xterm-256color\nCLAUDECODE=x\nCLAUDE_CODE_ENTRYPOINT unset\nANTHROPIC_API_KEY unset\n"
            "term unset\nMORVANTEL_AGENT_ID=a1\n");
}

TEST_F(PtyProcessTest, TheChildInheritsOnlyTheTerminalAndDefaultSignals) {
  // What a daemon typically has when it starts an agent: a descriptor without close-on-exec (a library's,
  // or the lock file's), SIGPIPE ignored, and a blocked signal on the calling thread.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto* previousPipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigset_t previousMask;
  ::pthread_sigmask(SIG_BLOCK, &block, &previousMask);
  auto process = Start({"inherited"});
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::signal(SIGPIPE, previousPipe);
  ::close(leaked);
  const auto output = Run([&]() -> asio::awaitable<std::string> {
    auto all = co_await ReadAll(*process);
    co_await process->DisposeAsync();
    co_return WithoutCarriageReturns(all.bytes);
  }());
  EXPECT_EQ(output, "fds: 0 1 2\nsigpipe: default\nblocked: 0\nctty: yes\nsession-leader: yes\n");
}

TEST_F(PtyProcessTest, AFailedStartSaysWhyAndLeavesNothingBehind) {
  const auto plainFile = temp_.Write("plain", "not a program");
  struct Case {
    std::string command;
    std::string directory;
    std::string message;
  };
  const std::string here = temp_.Path().string();
  const Case cases[] = {
      {"no-such-program-anywhere", here, "command not found: no-such-program-anywhere"},
      {"/nonexistent/program", here, "posix_spawn failed: 2 "},
      {plainFile.string(), here, "posix_spawn failed: 13 "},
      {testing::kPtyHelper, here + "/missing", "working directory " + here + "/missing: stat failed: 2 "},
      {testing::kPtyHelper, plainFile.string(),
       "working directory " + plainFile.string() + ": not a directory"},
  };
  for (const auto& c : cases) {
    const auto descriptors = OpenDescriptors();
    try {
      factory_->Spawn(c.command, {"exit", "0"}, c.directory, std::nullopt, 120, 40);
      ADD_FAILURE() << c.command << " started";
    } catch (const PtySpawnError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_EQ(DescriptorsOpenedSince(descriptors), std::vector<int>{}) << c.command;
    EXPECT_FALSE(HasZombieChild()) << c.command;
  }
}

TEST_F(PtyProcessTest, OutputArrivesWholeInOrderInChunksOfAtMost4096Bytes) {
  struct Case {
    std::size_t bytes;
    int exitCode;
  };
  for (const auto c : {Case{1024 * 1024, 3}, Case{0, 0}}) {
    auto process = Start({"print", std::to_string(c.bytes), std::to_string(c.exitCode)});
    const auto output = Run([&]() -> asio::awaitable<Output> {
      auto all = co_await ReadAll(*process);
      co_await process->WaitForExitAsync(30s);
      co_await process->DisposeAsync();
      co_return all;
    }());
    EXPECT_TRUE(output.bytes == Pattern(c.bytes)) << "received " << output.bytes.size() << " of " << c.bytes;
    EXPECT_EQ(std::count_if(output.chunkSizes.begin(), output.chunkSizes.end(),
                            [](std::size_t size) { return size == 0 || size > kPtyReadChunkSize; }),
              0);
    EXPECT_EQ(process->ExitCode(), c.exitCode);
  }
}

TEST_F(PtyProcessTest, OutputWrittenJustBeforeTheExitReachesALateReader) {
  // Regression: one last read after the exit delivered only the first 4096 bytes of what was buffered. The
  // terminal and the read-ahead hold about 76 KiB without a reader, so the first case has all of its output
  // pending at the exit; the second blocks until the late reader starts and exits while it reads.
  struct Case {
    std::size_t bytes;
    bool exitsBeforeReading;
  };
  for (const auto c : {Case{10000, true}, Case{256 * 1024, false}}) {
    auto process = Start({"print", std::to_string(c.bytes), "0"});
    const auto output = Run([&]() -> asio::awaitable<Output> {
      if (c.exitsBeforeReading) {
        co_await process->WaitForExitAsync(30s);
        EXPECT_TRUE(process->HasExited());
      }
      co_await DelayAsync(500ms);
      auto all = co_await ReadAll(*process);
      co_await process->DisposeAsync();
      co_return all;
    }());
    EXPECT_EQ(output.bytes.size(), c.bytes);
    EXPECT_TRUE(output.bytes == Pattern(c.bytes));
  }
}

TEST_F(PtyProcessTest, StreamingOutputThatNobodyTakesHoldsTheProgramBackAndNothingIsLost) {
  // Streaming output is read ahead of the reader, but only so far: a program whose output is not taken
  // blocks on its terminal instead of filling the daemon's memory.
  constexpr std::size_t kBytes = 2 * 1024 * 1024;
  auto process = Start({"print", std::to_string(kBytes), "0"});
  const auto output = Run([&]() -> asio::awaitable<Output> {
    Output first;
    TimeoutSource guard(io_.get_executor(), 60s);
    while (first.bytes.size() < 256 * 1024) {
      auto chunk = co_await process->ReadOutputAsync(guard.Token());
      if (!chunk) break;
      first.bytes.append(chunk->Chars());
    }
    co_await DelayAsync(1s);
    EXPECT_FALSE(process->HasExited()) << "the output was taken without a reader";
    auto rest = co_await ReadAll(*process);
    co_await process->DisposeAsync();
    first.bytes += rest.bytes;
    co_return first;
  }());
  EXPECT_TRUE(output.bytes == Pattern(kBytes)) << "received " << output.bytes.size() << " of " << kBytes;
  EXPECT_EQ(process->ExitCode(), 0);
}

TEST_F(PtyProcessTest, OutputInBurstsWithPausesArrivesWholeAndInOrder) {
  // Each burst streams (the reads move off the loop) and each pause is long enough for them to move back.
  constexpr int kBursts = 6;
  constexpr std::size_t kBurst = 100 * 1024;
  auto process = Start({"bursts", std::to_string(kBursts), std::to_string(kBurst), "30"});
  const auto output = Run([&]() -> asio::awaitable<Output> {
    auto all = co_await ReadAll(*process);
    co_await process->DisposeAsync();
    co_return all;
  }());
  EXPECT_TRUE(output.bytes == Pattern(kBursts * kBurst))
      << "received " << output.bytes.size() << " of " << kBursts * kBurst;
  EXPECT_EQ(process->ExitCode(), 0);
}

TEST_F(PtyProcessTest, TheOutputEndsWhenTheProgramClosesItsTerminalEvenThoughItStillRuns) {
  auto process = Start({"close-stdio", "60000"});
  Run([&]() -> asio::awaitable<void> {
    co_await ReadAll(*process);
    EXPECT_FALSE(process->HasExited());
    co_await process->DisposeAsync();
  }());
  EXPECT_TRUE(process->HasExited());
}

TEST_F(PtyProcessTest, AfterTheExitAQuietTerminalEndsTheOutputThoughSomethingStillHoldsIt) {
  // The program gives up its controlling terminal, so its exit hangs nothing up, and leaves a child holding
  // the terminal open: only the quiet window after the exit ends the output. The disposal ends the child,
  // found as a holder of the terminal.
  auto process = Start({"holder", "60000"});
  const auto output = Run([&]() -> asio::awaitable<Output> {
    auto all = co_await ReadAll(*process);
    co_await process->WaitForExitAsync(30s);
    co_await process->DisposeAsync();
    co_return all;
  }());
  const std::string text = WithoutCarriageReturns(output.bytes);
  ASSERT_TRUE(text.starts_with("detached ")) << text;
  EXPECT_TRUE(BecomesGone(std::stoi(text.substr(9))));
  EXPECT_EQ(process->ExitCode(), 0);
}

TEST_F(PtyProcessTest, ACancelledReadEndsWithoutErrorAndTheTerminalStaysUsable) {
  auto process = Start({"sleep"});
  Run([&]() -> asio::awaitable<void> {
    std::string seen;
    co_await ReadUntil(*process, seen, "ready\r\n");
    TimeoutSource soon(co_await asio::this_coro::executor, 50ms);
    const auto cancelled = co_await process->ReadOutputAsync(soon.Token());
    EXPECT_EQ(cancelled, std::nullopt);
    EXPECT_FALSE(process->HasExited());
    // Cooked mode echoes the input: the reader continues and sees it.
    std::string typed = "typed";
    co_await process->WriteAsync(typed);
    co_await ReadUntil(*process, seen, "typed");
    co_await process->DisposeAsync();
  }());
}

TEST_F(PtyProcessTest, DisposingEndsAPendingReadWithoutError) {
  auto process = Start({"sleep"});
  Run([&]() -> asio::awaitable<void> {
    std::string seen;
    co_await ReadUntil(*process, seen, "ready");
    auto reader = [&]() -> asio::awaitable<void> {
      while (co_await process->ReadOutputAsync({})) {
      }
    };
    co_await (reader() && process->DisposeAsync());
  }());
  EXPECT_EQ(process->ExitCode(), 130);
}

TEST_F(PtyProcessTest, WritesArriveExactlyAndConcurrentWritesDoNotInterleave) {
  {
    auto process = Start({"hex-echo", "6"});
    EXPECT_EQ(Run([&]() -> asio::awaitable<std::string> {
                std::string seen;
                co_await ReadUntil(*process, seen, "ready\n");
                std::string text = "h\xC3\xA9llo";
                co_await process->WriteAsync(text);
                auto all = co_await ReadAll(*process);
                co_await process->DisposeAsync();
                co_return all.bytes;
              }()),
              "68c3a96c6c6f");
  }
  constexpr std::size_t kEach = 10 * 1024;
  auto process = Start({"hex-echo", std::to_string(2 * kEach)});
  const auto hex = Run([&]() -> asio::awaitable<std::string> {
    std::string seen;
    co_await ReadUntil(*process, seen, "ready\n");
    std::vector<std::byte> bytes(kEach, std::byte{'B'});
    // More than the terminal's input buffer holds, so each write has to wait part of the way.
    auto output = co_await (ReadAll(*process) &&
                            (process->WriteAsync(std::string(kEach, 'A')) && process->WriteAsync(bytes)));
    co_await process->DisposeAsync();
    co_return output.bytes;
  }());
  const auto received = FromHex(hex);
  ASSERT_EQ(received.size(), 2 * kEach);
  const auto firstRun = received.find_first_not_of(received.front());
  EXPECT_EQ(firstRun, kEach) << "the writes interleaved";
  EXPECT_EQ(received.find_first_not_of(received.back(), kEach), std::string::npos);
}

TEST_F(PtyProcessTest, AProgramThatReadsNothingNeitherHangsAWriteNorTheTerminate) {
  PtyTimings timings = TestTimings();
  timings.WriteTimeout = 300ms;
  // Raw mode: the line discipline neither drops what does not fit a line nor turns Ctrl-C into a signal.
  auto process = PosixPtyProcess::Spawn(io_.get_executor(), killer_, timings, testing::kPtyHelper,
                                        {"raw-idle"}, temp_.Path().string(), std::nullopt, 120, 40);
  Run([&]() -> asio::awaitable<void> {
    std::string seen;
    co_await ReadUntil(*process, seen, "ready");
    std::string tooMuch(64 * 1024, 'x');
    const auto writeFailure = co_await morvantel::testing::FailureOf(process->WriteAsync(tooMuch));
    EXPECT_TRUE(morvantel::testing::Holds<platform::TimeoutError>(writeFailure));
    co_await process->TerminateAsync(300ms);
    EXPECT_TRUE(process->HasExited());
    co_await process->DisposeAsync();
  }());
  EXPECT_EQ(process->ExitCode(), 137);
}

TEST_F(PtyProcessTest, TheProgramSeesAResize) {
  auto process = Start({"size", "--winch"});
  Run([&]() -> asio::awaitable<void> {
    std::string seen;
    co_await ReadUntil(*process, seen, "size 40 120\r\n");
    // A zero size is ignored rather than shown to the program.
    process->Resize(0, 0);
    process->Resize(200, 50);
    co_await ReadUntil(*process, seen, "size 50 200\r\n");
    EXPECT_EQ(seen, "size 40 120\r\nsize 50 200\r\n");
    co_await process->DisposeAsync();
  }());
}

TEST_F(PtyProcessTest, TerminateInterruptsFirstAndKillsWhatIgnoresTheInterrupt) {
  struct Case {
    const char* mode;
    int exitCode;
  };
  for (const auto c : {Case{"sleep", 130}, Case{"ignore-int", 137}}) {
    auto process = Start({c.mode});
    Run([&]() -> asio::awaitable<void> {
      std::string seen;
      co_await ReadUntil(*process, seen, "ready");
      co_await process->WaitForExitAsync(200ms);
      EXPECT_FALSE(process->HasExited());
      EXPECT_EQ(process->ExitCode(), std::nullopt);
      co_await process->TerminateAsync(300ms);
      EXPECT_TRUE(process->HasExited()) << c.mode;
      co_await process->TerminateAsync();
      co_await process->DisposeAsync();
    }());
    EXPECT_EQ(process->ExitCode(), c.exitCode) << c.mode;
  }
}

TEST_F(PtyProcessTest, TerminateAndDisposeLeaveNothingOfTheTreeRunning) {
  struct Case {
    bool ownSession;
    bool ignoresInterrupt;
  };
  for (const auto c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    const auto pidFile = temp_.Path() / "grandchild.pid";
    std::filesystem::remove(pidFile);
    std::vector<std::string> args = {"grandchild"};
    if (c.ownSession) args.push_back("--setsid");
    if (c.ignoresInterrupt) args.push_back("--ignore-int");
    args.push_back(pidFile.string());
    auto process = Start(args);
    pid_t grandchild = 0;
    Run([&]() -> asio::awaitable<void> {
      std::string seen;
      co_await ReadUntil(*process, seen, "ready");
      grandchild = std::stoi(temp_.Read("grandchild.pid"));
      co_await process->TerminateAsync(300ms);
      EXPECT_TRUE(process->HasExited());
      // A program that ignored the interrupt was killed with its whole tree.
      if (c.ignoresInterrupt) {
        EXPECT_TRUE(BecomesGone(grandchild)) << "after terminate, own session " << c.ownSession;
      }
      co_await process->DisposeAsync();
    }());
    EXPECT_TRUE(BecomesGone(grandchild))
        << "own session " << c.ownSession << ", ignores " << c.ignoresInterrupt;
  }
}

TEST_F(PtyProcessTest, DisposeKillsAProgramThatIgnoresTheInterruptAndCanBeRepeated) {
  auto process = Start({"ignore-int"});
  Run([&]() -> asio::awaitable<void> {
    std::string seen;
    co_await ReadUntil(*process, seen, "ready");
    co_await process->DisposeAsync();
    EXPECT_EQ(process->ExitCode(), 137);
    EXPECT_FALSE(HasZombieChild());
    co_await process->DisposeAsync();
    const auto afterDispose = co_await process->ReadOutputAsync({});
    EXPECT_EQ(afterDispose, std::nullopt);
    std::string late = "x";
    const auto writeFailure = co_await morvantel::testing::FailureOf(process->WriteAsync(late));
    EXPECT_TRUE(morvantel::testing::Holds<platform::IoError>(writeFailure));
    process->Resize(100, 30);
    co_await process->TerminateAsync();
    co_await process->WaitForExitAsync();
  }());
  EXPECT_EQ(process->ExitCode(), 137);
}

TEST_F(PtyProcessTest, DisposalWalksTheProcessTreeOnlyWhenSomethingIsLeftToKill) {
  // Regression: every disposal walked /proc on the loop, a clean exit too.
  struct Case {
    std::vector<std::string> args;
    bool terminateFirst;
    std::uint64_t walks;
    const char* why;
  };
  const Case cases[] = {
      {{"exit", "0"}, false, 0, "a clean exit leaves nothing"},
      {{"holder", "60000"}, false, 1, "something outside the session holds the terminal after the exit"},
      {{"ignore-int"}, true, 1, "the terminate's walk killed everything; the disposal has nothing left"},
  };
  for (const auto& c : cases) {
    const auto before = killer_->Walks();
    auto process = Start(c.args);
    Run([&]() -> asio::awaitable<void> {
      if (c.terminateFirst) {
        std::string seen;
        co_await ReadUntil(*process, seen, "ready");
        co_await process->TerminateAsync(300ms);
      } else {
        co_await ReadAll(*process);
      }
      co_await process->WaitForExitAsync(30s);
      co_await process->DisposeAsync();
    }());
    EXPECT_TRUE(process->HasExited()) << c.why;
    EXPECT_EQ(killer_->Walks() - before, c.walks) << c.why;
  }
}

TEST_F(PtyProcessTest, AProgramStillDyingWhenItIsLeftIsReapedOnceItHasDied) {
  // Regression: a program not dead 100 ms after its release lost its pidfd unreaped, a zombie for the
  // daemon's life; the wait itself held up the loop.
  PtyTimings noWaits = TestTimings();
  noWaits.DefaultTimeout = 200ms;
  noWaits.KillObserveWait = 0ms;
  noWaits.ReapWait = 0ms;
  for (const bool dispose : {false, true}) {
    auto process = PosixPtyProcess::Spawn(io_.get_executor(), killer_, noWaits, testing::kPtyHelper,
                                          {"ignore-int"}, temp_.Path().string(), std::nullopt, 120, 40);
    const pid_t pid = process->Pid();
    Run([&]() -> asio::awaitable<void> {
      std::string seen;
      co_await ReadUntil(*process, seen, "ready");
      if (dispose) co_await process->DisposeAsync();
    }());
    process.reset();
    EXPECT_TRUE(LoopReaps(pid)) << (dispose ? "disposed" : "released");
  }
}

TEST_F(PtyProcessTest, TheTerminalOutlivesAKillWalkThatMatchesItsHoldersThoughTheDisposalCameFirst) {
  // Regression: a disposal released the terminal while a terminate's walk still matched its holders, and the
  // next terminal, given the same number, lost its program to that walk.
  // The one worker is held, so the walk waits where a slow walk over /proc would.
  std::promise<void> release;
  bool released = false;
  const auto releaseWorker = [&] {
    if (!released) release.set_value();
    released = true;
  };
  struct Guard {
    const std::function<void()> run;
    ~Guard() { run(); }
  } guard{releaseWorker};
  asio::post(workers_.Executor(), [held = release.get_future().share()] { held.wait(); });
  // Each program names its terminal first.
  const auto start = [&](const char* mode) {
    return factory_->Spawn("/bin/sh", {"-c", "tty; exec \"$0\" \"$1\"", testing::kPtyHelper, mode},
                           temp_.Path().string(), std::nullopt, 120, 40);
  };
  const auto terminalOf = [](const std::string& seen) { return seen.substr(0, seen.find('\r')); };
  auto first = start("ignore-int");
  std::shared_ptr<IPtyProcess> second;
  // Terminals given lower numbers that others freed meanwhile; held, so the next one gets the number wanted.
  std::vector<std::shared_ptr<IPtyProcess>> others;
  std::string firstSeen;
  std::string secondSeen;
  Run([&]() -> asio::awaitable<void> {
    co_await ReadUntil(*first, firstSeen, "ready");
    // The next terminal with the first one's number, or none after many tries (another process took it).
    const auto startOnTheSameNumber = [&]() -> asio::awaitable<void> {
      for (int attempt = 0; attempt < 64 && !second; ++attempt) {
        auto next = start("sleep");
        std::string seen;
        co_await ReadUntil(*next, seen, "ready");
        if (terminalOf(seen) == terminalOf(firstSeen)) {
          second = std::move(next);
          secondSeen = seen;
        } else {
          others.push_back(std::move(next));
        }
      }
    };
    bool terminated = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await first->TerminateAsync(100ms);
          terminated = true;
        },
        asio::detached);
    // Past its grace, the terminate's walk waits for the worker; the program then dies by another hand.
    co_await DelayAsync(400ms);
    ::kill(first->Pid(), SIGKILL);
    co_await first->WaitForExitAsync(10s);
    bool disposed = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await first->DisposeAsync();
          disposed = true;
        },
        asio::detached);
    co_await DelayAsync(400ms);
    // Disposed already, its terminal's number is free: the next terminal takes it while the walk still waits.
    if (disposed) co_await startOnTheSameNumber();
    releaseWorker();
    for (int i = 0; i < 1000 && !(disposed && terminated); ++i) co_await DelayAsync(10ms);
    EXPECT_TRUE(disposed);
    EXPECT_TRUE(terminated);
    if (!second) co_await startOnTheSameNumber();
    if (second) co_await second->WaitForExitAsync(500ms);
    for (auto& other : others) co_await other->DisposeAsync();
  }());
  ASSERT_TRUE(terminalOf(firstSeen).starts_with("/dev/pts/")) << firstSeen;
  if (!second) GTEST_SKIP() << "another process took the number of " << terminalOf(firstSeen);
  EXPECT_FALSE(second->HasExited());
  Run(second->DisposeAsync());
}

TEST_F(PtyProcessTest, ReleasingTheLastPointerWithoutDisposeKillsTheProgram) {
  pid_t pid = 0;
  {
    auto process = Start({"sleep"});
    pid = process->Pid();
    Run([&]() -> asio::awaitable<void> {
      std::string seen;
      co_await ReadUntil(*process, seen, "ready");
    }());
  }
  EXPECT_TRUE(BecomesGone(pid));
  ::waitpid(pid, nullptr, WNOHANG);
}

}  // namespace
}  // namespace morvantel::daemon

// The judge runner against a stand-in `claude` (tests/Fixtures/Judge/claude) run as a real child: what it is
// given, what it prints, and how runs end.
#include "Morvantel.Cli.Core/Eval/ClaudeCliRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Cli.Core/Eval/EvalText.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Process/ProcStat.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Morvantel.Platform/Process/SpawnError.h"
#include "Morvantel.Platform/Text/Utf8.h"
#include "Support/AsyncTesting.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"
#include "Support/TestPaths.h"

namespace morvantel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvantel::testing::FailureOf;
using morvantel::testing::Holds;

// Path of the scripted program that every run in this file starts as its child, unless a test
// replaces Program.
const std::string kStandIn = testing::TestsSourceDir() + "/Fixtures/Judge/claude";

// Reads a file whole in binary mode, so NULs and newlines survive. A file that is missing gives an
// empty string, which the polling checks on "grandchild_pid" rely on.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A process whose stat cannot be read has been reaped, and state 'Z' means it has exited but is
// not yet reaped; either counts as ended.
bool IsGoneOrZombie(pid_t pid) {
  const auto stat = platform::process::ReadProcStat(pid);
  return !stat || stat->State == 'Z';
}

// The order of the members matters. temp_ is declared before both ScopedEnvironment members, so
// their initializers can build paths from it. workers_, killer_ and processes_ each depend on the
// one before them, and io_ is declared ahead of processes_.
class ClaudeCliRunnerRun : public ::testing::Test {
 protected:
  // Scenario and record folders of the stand-in, scratch folders under a temporary folder of this test.
  ClaudeCliRunnerRun()
      : scenarioEnv_("FAKE_CLAUDE_SCENARIO_DIR", (temp_ / "scenario").string()),
        recordEnv_("FAKE_CLAUDE_RECORD_DIR", (temp_ / "record").string()) {
    // The child reads its behaviour from "scenario" and writes what it saw into "record". "tmp" is
    // the runner's TemporaryDirectory, and tests check it is empty afterwards. "projects" is
    // searched for session transcripts.
    fs::create_directories(temp_ / "scenario");
    fs::create_directories(temp_ / "record");
    fs::create_directories(temp_ / "tmp");
    fs::create_directories(temp_ / "projects");
  }

  // Writing a scenario file switches on one behaviour of the child; the reading overload returns
  // what the child wrote back, such as its pid, or an empty string if nothing was written yet.
  void Scenario(const std::string& name, const std::string& content) const {
    std::ofstream(temp_ / "scenario" / name, std::ios::binary) << content;
  }
  std::string Scenario(const std::string& name) const { return ReadFile(temp_ / "scenario" / name); }

  ClaudeCliRunnerSettings Settings() const {
    return {
        .Program = kStandIn, .TemporaryDirectory = temp_ / "tmp", .ProjectsDirectory = temp_ / "projects"};
  }

  // Log appends to log_, so tests compare the runner's exact log lines; the schema is "S" unless a
  // test passes another one or nullopt.
  ClaudeCliRunOptions Options(std::optional<std::string> schema = "S") {
    return {.Prompt = "the prompt",
            .Timeout = 60s,
            .Log = [this](const std::string& line) { log_.push_back(line); },
            .Model = "m",
            .MaxTurns = 3,
            .JsonSchema = std::move(schema)};
  }

  // BlockOn drives io_ until the run's coroutine completes and returns its result.
  std::optional<ClaudeCliResult> Run(ClaudeCliRunOptions options, platform::CancellationToken cancel = {}) {
    const ClaudeCliRunner runner(processes_, Settings());
    return platform::BlockOn(io_, runner.RunAsync(std::move(options), std::move(cancel)));
  }

  // FailureOf turns the run's exception into a value, so tests can inspect the error without the
  // run throwing. It takes explicit settings for tests that change Program.
  std::exception_ptr RunFailure(ClaudeCliRunOptions options, ClaudeCliRunnerSettings settings,
                                platform::CancellationToken cancel = {}) {
    const ClaudeCliRunner runner(processes_, std::move(settings));
    return platform::BlockOn(io_, FailureOf(runner.RunAsync(std::move(options), std::move(cancel))));
  }

  // The stand-in's records, one per run.
  std::vector<fs::path> Records() const {
    // Each run leaves one record folder. Iteration order is unspecified, so callers only count the
    // folders or compare them as a set.
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(temp_ / "record")) runs.push_back(entry.path());
    return runs;
  }

  // Anything listed here is a per-run working folder that the runner failed to remove.
  std::vector<fs::path> ScratchFolders() const {
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(temp_ / "tmp")) left.push_back(entry.path());
    return left;
  }

  boost::asio::io_context io_;
  testing::TempDir temp_;
  testing::ScopedEnvironment scenarioEnv_;
  testing::ScopedEnvironment recordEnv_;
  platform::WorkerPool workers_{1};
  platform::process::ProcessTreeKiller killer_{workers_};
  platform::process::ProcessRunner processes_{io_.get_executor(), killer_};
  std::vector<std::string> log_;
};

TEST_F(ClaudeCliRunnerRun, WhatEachEndOfTheProgramGivesAndLogs) {
  const std::string verdict =
      R"({"category":"c","question_id":"q","score":4,"verdict":"pass","finding":"f"})";
  // 250 characters of stderr, of which the log keeps only the first 200.
  const std::string longError = std::string(250, 'E');
  struct Case {
    const char* what;
    int exitCode;
    std::string stdoutText;
    std::string stderrText;
    bool schema;
    std::optional<std::string> result;
    std::vector<std::string> log;
  };
  // Each row fixes the child's exit code, its stdout and stderr, and whether a schema is passed.
  // It then expects a result and the exact log lines. For example, exit 1 with a JSON "result" of
  // "R" still yields "R", after three lines: truncated stderr, full stdout, and the recovery
  // notice.
  const Case cases[] = {
      {"structured answer",
       0,
       R"({"is_error":false,"structured_output": )" + verdict + R"(,"num_turns":3})",
       "",
       true,
       verdict,
       {}},
      {"non-zero exit with a JSON answer is recovered",
       1,
       R"({"subtype":"error_max_turns","result":"R","num_turns":16})",
       longError,
       true,
       "R",
       {"Claude exited with code 1, stderr: " + std::string(200, 'E'),
        R"(Claude stdout (exit 1): {"subtype":"error_max_turns","result":"R","num_turns":16})",
        "Recovered result from stdout despite non-zero exit code"}},
      {"non-zero exit without an answer, schema required",
       2,
       R"({"is_error":true,"num_turns":2})",
       "boom",
       true,
       std::nullopt,
       {"Claude exited with code 2, stderr: boom",
        R"(Claude stdout (exit 2): {"is_error":true,"num_turns":2})",
        "Skipping transcript fallback: --json-schema was required and not satisfied"}},
      {"non-zero exit with plain text",
       1,
       "not json at all",
       "",
       false,
       std::nullopt,
       {"Claude exited with code 1, stderr: ", "Claude stdout (exit 1): not json at all",
        "Transcript fallback failed: " /* the parser's message follows */}},
      {"exit 0 reporting an error",
       0,
       R"({"is_error":true,"result":"Credit balance is too low"})",
       "",
       true,
       std::nullopt,
       {"Skipping transcript fallback: --json-schema was required and not satisfied"}},
      {"blank answer, transcript used without a schema",
       0,
       R"({"result":"   ","session_id":"sid-1"})",
       "",
       false,
       "LAST",
       {"Recovered result from session transcript (fallback)"}},
      {"blank answer with a schema: no fallback",
       0,
       R"({"result":"   ","session_id":"sid-1"})",
       "",
       true,
       std::nullopt,
       {"Skipping transcript fallback: --json-schema was required and not satisfied"}},
      {"plain text without a schema", 0, "  plain answer \n", "", false, "plain answer", {}},
      {"garbage", 0, "{{{\x01\x02", "", false, std::nullopt, {"Transcript fallback failed: "}},
  };
  // Session "sid-1" matches the rows whose output names that session, so the blank-answer row
  // without a schema recovers "LAST" from this transcript.
  temp_.Write("projects/-work-x/sid-1.jsonl",
              R"({"type":"assistant","message":{"content":[{"type":"text","text":"LAST"}]}})");
  for (const auto& c : cases) {
    log_.clear();
    // All three scenario files are rewritten on every row, so no row inherits the exit code or
    // output of the row before it.
    Scenario("exit_code", std::to_string(c.exitCode));
    Scenario("stdout", c.stdoutText);
    Scenario("stderr", c.stderrText);
    // The schema flag decides whether the transcript fallback may run: with a schema, an
    // unsatisfied answer is never replaced by transcript text.
    const auto result = Run(Options(c.schema ? std::optional<std::string>("S") : std::nullopt));
    EXPECT_EQ(result ? std::optional(result->Result) : std::nullopt, c.result) << c.what;
    ASSERT_EQ(log_.size(), c.log.size()) << c.what << ": " << (log_.empty() ? "" : log_.back());
    for (std::size_t i = 0; i < log_.size(); ++i) {
      // A line that reads "Transcript…: " is followed by the parser's own message, so only its
      // prefix is compared.
      if (c.log[i].ends_with(": ") && c.log[i].starts_with("Transcript")) {
        EXPECT_TRUE(log_[i].starts_with(c.log[i])) << c.what << ": " << log_[i];
      } else {
        EXPECT_EQ(log_[i], c.log[i]) << c.what;
      }
    }
  }
  EXPECT_TRUE(ScratchFolders().empty());
}

TEST_F(ClaudeCliRunnerRun, TheChildGetsTheCommandLineEnvironmentFolderAndPromptWhileItsOutputIsDrained) {
  // The runner must clear these two variables in the child and override MORVANTEL_SKIP, as the
  // expected "env" record shows.
  testing::ScopedEnvironment nested("CLAUDECODE", "1");
  testing::ScopedEnvironment entry("CLAUDE_CODE_ENTRYPOINT", "cli");
  testing::ScopedEnvironment skip("MORVANTEL_SKIP", "0");
  // More than a pipe holds on both streams before the prompt is read, then a prompt far larger than a pipe.
  Scenario("big_output", std::to_string(8 * 1024 * 1024));
  Scenario("stdout", R"({"result":"done"})");
  std::string prompt(20 * 1024 * 1024, 'p');
  // A changing letter every 4099 bytes means a chunk that is lost, repeated or reordered alters
  // the bytes compared at the end. Because 4099 is odd, the marks fall at shifting offsets within
  // any power-of-two buffer.
  for (std::size_t i = 0; i < prompt.size(); i += 4099) prompt[i] = static_cast<char>('a' + i % 26);
  auto options = Options();
  options.Prompt = prompt;
  options.McpConfigJson = R"({"mcpServers":{"s":{"command":"morvantel"}}})";
  options.AllowedTools = std::vector<std::string>{"mcp__s__a", "mcp__s__b"};
  // The expected argv is built by the same static function, so this test checks delivery of the
  // arguments, not their content.
  const auto expectedArgs = ClaudeCliRunner::BuildArguments(options);

  const auto result = Run(options);
  ASSERT_TRUE(result.has_value());
  // The big output came first on standard output, so the answer is not JSON: no schema would take it.
  EXPECT_TRUE(result->Result.ends_with(R"({"result":"done"})"));
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  const std::string argv = ReadFile(records[0] / "argv");
  std::vector<std::string> args;
  // The child records each argument followed by a NUL; this loop splits at each NUL and stops when
  // no NUL is left.
  for (std::size_t start = 0, end; (end = argv.find('\0', start)) != std::string::npos; start = end + 1) {
    args.push_back(argv.substr(start, end - start));
  }
  EXPECT_EQ(args, expectedArgs);
  EXPECT_EQ(ReadFile(records[0] / "env"),
            "MORVANTEL_SKIP=1\nCLAUDECODE=<unset>\nCLAUDE_CODE_ENTRYPOINT=<unset>\n");
  // The recorded working folder ends in a newline, which is cut off here.
  const fs::path cwd = ReadFile(records[0] / "cwd").substr(0, ReadFile(records[0] / "cwd").size() - 1);
  // The child reports a resolved path, so the parent folder is compared in canonical form.
  EXPECT_EQ(cwd.parent_path(), fs::canonical(temp_ / "tmp"));
  EXPECT_TRUE(cwd.filename().string().starts_with("morvantel-claude-")) << cwd;
  // After the fixed prefix come exactly 32 name characters.
  EXPECT_EQ(cwd.filename().string().size(), std::string("morvantel-claude-").size() + 32);
  // The working folder is removed once the run ends.
  EXPECT_FALSE(fs::exists(cwd));
  EXPECT_TRUE(ReadFile(records[0] / "stdin") == prompt) << "the prompt arrived changed";
}

TEST_F(ClaudeCliRunnerRun, ATimeOutKillsTheWholeTreeAndGivesNothing) {
  Scenario("sleep_s", "30");
  Scenario("spawn_grandchild", "");
  Scenario("stdout", R"({"result":"too late"})");
  // The time-out runs from the start: on a busy machine it can end the stand-in before it has started its
  // grandchild, and then the run shows nothing of the tree. Such a run is tried again with twice the time.
  auto options = Options();
  // Tries timeouts of 1, 2, 4, 8, 16 and 32 seconds, so at most six runs are made.
  for (options.Timeout = 1s; options.Timeout <= 32s; options.Timeout *= 2) {
    log_.clear();
    // Removing the old pid files keeps a previous try's grandchild from counting as started.
    fs::remove(temp_ / "scenario" / "pid");
    fs::remove(temp_ / "scenario" / "grandchild_pid");
    EXPECT_EQ(Run(options), std::nullopt);
    // The trailing newline shows the grandchild's pid was written completely, not caught halfway.
    if (Scenario("grandchild_pid").ends_with('\n')) break;
  }
  ASSERT_TRUE(Scenario("grandchild_pid").ends_with('\n')) << "the stand-in never started its grandchild";
  // The log reports whole seconds of the timeout that succeeded; for example, 4s gives "4".
  const std::string seconds = std::to_string(options.Timeout / 1s);
  EXPECT_EQ(log_, std::vector<std::string>{"Claude process timed out (" + seconds + "s), killing"});
  const auto child = std::stoi(Scenario("pid"));
  const auto grandchild = std::stoi(Scenario("grandchild_pid"));
  // Polls for at most 3000 × 10 ms = 30 s, because the tree kill can finish after the run returns.
  for (int i = 0; i < 3000 && !IsGoneOrZombie(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(IsGoneOrZombie(child));
  EXPECT_TRUE(IsGoneOrZombie(grandchild)) << "the grandchild that held the pipes still runs";
  EXPECT_TRUE(ScratchFolders().empty());
}

TEST_F(ClaudeCliRunnerRun, OutputPastTheCapEndsTheWholeTreeThereAndTellsWhy) {
  // It would sleep for 30 s after printing, with a grandchild holding the pipes.
  Scenario("big_output", "1001");
  Scenario("sleep_s", "30");
  Scenario("spawn_grandchild", "");
  auto settings = Settings();
  // The child prints 1001 bytes, one more than this cap, and would then sleep for 30 s.
  settings.MaxOutputBytes = 1000;
  const ClaudeCliRunner runner(processes_, settings);
  // Unlike RunAsync, RunWithOutcomeAsync also reports why the run ended.
  const auto outcome = platform::BlockOn(io_, runner.RunWithOutcomeAsync(Options(), {}));
  EXPECT_EQ(outcome.Result, std::nullopt);
  EXPECT_EQ(outcome.End, ClaudeCliEnd::OutputTooLarge);
  EXPECT_EQ(log_, std::vector<std::string>{"Claude stdout passed 1000 bytes, killing"});
  const auto child = std::stoi(Scenario("pid"));
  const auto grandchild = std::stoi(Scenario("grandchild_pid"));
  for (int i = 0; i < 3000 && !IsGoneOrZombie(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(IsGoneOrZombie(child));
  EXPECT_TRUE(IsGoneOrZombie(grandchild));
  EXPECT_TRUE(ScratchFolders().empty());
}

TEST_F(ClaudeCliRunnerRun, TheCallersCancellationPropagatesAfterTheTreeIsKilled) {
  Scenario("sleep_s", "30");
  Scenario("spawn_grandchild", "");
  platform::StopSource stop;
  // A coroutine on the same io_ polls every 10 ms until the grandchild has written its pid, then
  // cancels. The stop therefore arrives only once the whole tree exists.
  boost::asio::co_spawn(
      io_,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(io_);
        while (!fs::exists(temp_ / "scenario" / "grandchild_pid")) {
          timer.expires_after(10ms);
          co_await timer.async_wait(boost::asio::use_awaitable);
        }
        stop.RequestStop();
      },
      boost::asio::detached);
  const auto failure = RunFailure(Options(), Settings(), stop.Token());
  // Cancellation is raised as OperationCanceledError rather than returned as an empty result, and
  // it writes no log line.
  EXPECT_TRUE(Holds<platform::OperationCanceledError>(failure));
  const auto grandchild = std::stoi(Scenario("grandchild_pid"));
  for (int i = 0; i < 3000 && !IsGoneOrZombie(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(IsGoneOrZombie(grandchild));
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(ScratchFolders().empty());
}

TEST_F(ClaudeCliRunnerRun, RunsThatCannotStartFailBeforeOrWithoutLeavingAFolder) {
  auto settings = Settings();
  // A program that does not exist fails with SpawnError, and no scratch folder is left behind.
  settings.Program = (temp_ / "no-such-claude").string();
  EXPECT_TRUE(Holds<platform::process::SpawnError>(RunFailure(Options(), settings)));
  EXPECT_TRUE(ScratchFolders().empty());

  auto options = Options();
  options.McpConfigJson = "";
  // Once McpConfigJson is set, even to "", both an absent and an empty tool list are rejected with
  // the same argument error.
  for (const auto& tools :
       {std::optional<std::vector<std::string>>{}, std::optional(std::vector<std::string>{})}) {
    options.AllowedTools = tools;
    const auto failure = RunFailure(options, Settings());
    ASSERT_TRUE(Holds<platform::ArgumentError>(failure));
    try {
      std::rethrow_exception(failure);
    } catch (const platform::ArgumentError& e) {
      EXPECT_STREQ(e.what(), "allowedTools must be a non-empty list when mcpConfigJson is supplied");
      EXPECT_EQ(e.ParamName(), "allowedTools");
    }
  }
  // Neither rejected run reached the child, so no record exists.
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(ScratchFolders().empty());
}

TEST_F(ClaudeCliRunnerRun, AFolderThatCannotBeCreatedFallsBackToTheTemporaryFolderWhichIsKept) {
  // A temporary folder whose path is so long that no name fits beneath it (ENAMETOOLONG even for root).
  fs::path deep = temp_ / "tmp";
  // The path is built in pieces of at most 200 characters, each under the usual 255-byte name
  // limit, up to 4050 characters. Adding "/morvantel-claude-" and 32 more characters gives 4100,
  // past the 4096-byte path limit.
  while (deep.string().size() < 4050)
    deep /= std::string(std::min<std::size_t>(200, 4050 - deep.string().size()), 'd');
  std::error_code error;
  fs::create_directories(deep, error);
  ASSERT_FALSE(error) << error.message();
  auto settings = Settings();
  settings.TemporaryDirectory = deep;
  Scenario("stdout", R"({"result":"R"})");
  const ClaudeCliRunner runner(processes_, settings);
  const auto result = platform::BlockOn(io_, runner.RunAsync(Options(), {}));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].starts_with("Failed to create isolated working directory: ")) << log_[0];
  ASSERT_TRUE(result.has_value());
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  // After failing to create its own folder, the run used the temporary folder itself as the
  // working folder.
  EXPECT_EQ(ReadFile(records[0] / "cwd"), deep.string() + "\n");
  // A folder the runner did not create must survive the cleanup.
  EXPECT_TRUE(fs::is_directory(deep));
}

TEST_F(ClaudeCliRunnerRun, LinksTheJudgeLeavesInItsFolderAreRemovedNotFollowed) {
  temp_.Write("precious/keep.txt", "keep");
  // The child makes a link inside its working folder that points at "precious"; cleanup must
  // delete the link without descending into its target.
  Scenario("link_out", (temp_ / "precious").string());
  Scenario("stdout", R"({"result":"R"})");
  EXPECT_TRUE(Run(Options()).has_value());
  EXPECT_EQ(temp_.Read("precious/keep.txt"), "keep");
  EXPECT_TRUE(ScratchFolders().empty());
}

TEST_F(ClaudeCliRunnerRun, BrokenUtf8OnStderrIsRepairedAndCutAtACharacterBoundary) {
  // 199 units, then a 3-byte character straddling the 200-unit cut would be kept whole at 200.
  const std::string euro = "\xE2\x82\xAC";
  Scenario("exit_code", "1");
  // The two invalid bytes each become U+FFFD, one UTF-16 unit each. With 197 x's that makes 199
  // units; the first euro brings the count to 200, and the second is dropped.
  Scenario("stderr", "\xFF\xFE" + std::string(197, 'x') + euro + euro + "tail");
  EXPECT_EQ(Run(Options()), std::nullopt);
  ASSERT_FALSE(log_.empty());
  EXPECT_TRUE(platform::text::IsValidUtf8(log_[0]));
  const std::string cut = log_[0].substr(std::string("Claude exited with code 1, stderr: ").size());
  // Utf16Length counts UTF-16 code units, the unit in which the 200 limit is measured.
  EXPECT_EQ(Utf16Length(cut), 200u);
  EXPECT_EQ(cut, "\uFFFD\uFFFD" + std::string(197, 'x') + euro);
}

TEST_F(ClaudeCliRunnerRun, AJudgeThatNeverReadsItsPromptStillAnswers) {
  // The child exits without reading stdin, while the 5 MiB prompt is larger than the pipe can
  // hold. Writing must stop without blocking and without the broken pipe ending this process.
  Scenario("skip_stdin", "");
  Scenario("stdout", R"({"result":"R"})");
  auto options = Options();
  options.Prompt = std::string(5 * 1024 * 1024, 'p');
  const auto result = Run(options);
  ASSERT_TRUE(result.has_value());  // and this process did not die of SIGPIPE
  EXPECT_EQ(result->Result, "R");
}

TEST_F(ClaudeCliRunnerRun, ConcurrentRunsEachHaveTheirOwnFolder) {
  Scenario("stdout", R"({"result":"R"})");
  Scenario("sleep_s", "0.2");
  const ClaudeCliRunner runner(processes_, Settings());
  int answered = 0;
  // Eight runs share one runner and one io_, and each run sleeps 0.2 s, so they overlap.
  for (int i = 0; i < 8; ++i) {
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          auto options = Options();
          const auto result = co_await runner.RunAsync(std::move(options), {});
          // Only the thread inside io_.run() touches answered, so the counter needs no lock.
          if (result && result->Result == "R") ++answered;
        },
        boost::asio::detached);
  }
  io_.run();
  EXPECT_EQ(answered, 8);
  std::set<std::string> folders;
  for (const auto& record : Records()) folders.insert(ReadFile(record / "cwd"));
  // Eight distinct recorded working folders show that no two concurrent runs shared a folder.
  EXPECT_EQ(folders.size(), 8u);
  EXPECT_TRUE(ScratchFolders().empty());
}

}  // namespace
}  // namespace morvantel::core

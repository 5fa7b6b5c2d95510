/*
 * Checks that a judge hanging past its time-out is reported as a failed question. The fixture sets
 * up a real loop, a ServerConnection and EvalRunner. The judge is a ClaudeCliRunner launching the
 * fixture script under Fixtures/Eval, found through FAKE_JUDGE_DIR. It also starts a
 * TestHttpServer answering the runner's server calls. A run is prepared first, then a question is
 * asked against the cached context.
 */
#include "Morvantel.Cli.Daemon/Eval/EvalRunner.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Support/HubLinkFixture.h"
#include "Support/TestHttpServer.h"
#include "Support/TestPaths.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
namespace mt = morvantel::testing;
using namespace std::chrono_literals;

// Returned for every request except /auth/config: a session with one trace entry and zeroed
// compaction figures.
const std::string RunContextBody =
    R"({"session_id":"s","session_chain":[],"trace":[{"kind":"k","timestamp":"2025-01-01T00:00:00Z"}],)"
    R"("compaction":{"threshold_bytes":0,"entries":1,"tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0}})";

// Result records have no empty state, which a blocking wait needs.
template <class T>
boost::asio::awaitable<std::optional<T>> Optional(boost::asio::awaitable<T> task) {
  // Awaits the task and wraps its value as an engaged optional; an exception from the task still
  // propagates.
  co_return co_await std::move(task);
}

// The bridge on a real loop with the real engine and judge runner (the stand-in `claude` of the evaluation
// tests), a short judge time-out, and the test HTTP server as the server. The hub link is never connected:
// the progress events only fail to be relayed.
class EvalRunnerTest : public mt::HubLinkFixture {
 protected:
  EvalRunnerTest() {
    fs::create_directories(judgeDir_);
    api_.SetHandler([](const mt::RecordedRequest& request) {
      if (request.Target == "/auth/config") return mt::ScriptedResponse::Ok(R"({"provider":"None"})");
      return mt::ScriptedResponse::Ok(RunContextBody);
    });
    // Set before the hub and runner are built from settings_, so both point at the test server.
    settings_.ServerUrl = api_.BaseUrl();
    hub_ = std::make_unique<ServerConnection>(io_.get_executor(), settings_, Services(),
                                              logs_.CreateLogger(ServerConnection::LogCategory), timings_);
    runner_ = std::make_unique<EvalRunner>(
        io_.get_executor(), *hub_, cache_, settings_, stop_.Token(),
        logs_.CreateLogger(EvalRunner::LogCategory),
        EvalRunnerDependencies{serverHttp_, judge_, {.PlainQuestionTimeout = 1s}, &workers_});
  }
  // Teardown runs in reverse of the dependencies: first the runner, which uses hub and cache, then
  // the cache's sweep timer, then the hub.
  ~EvalRunnerTest() override {
    platform::BlockOn(io_, runner_->DisposeAsync());
    cache_.Dispose();
    platform::BlockOn(io_, hub_->DisposeAsync());
  }

  // Declaration order matters here: judgeDir_ reads root_, the environment variable reads
  // judgeDir_, and processes_ and judge_ are built from the members before them.
  mt::TempDir root_;
  fs::path judgeDir_ = root_.Path() / "judge";
  mt::ScopedEnvironment judgeEnv_{"FAKE_JUDGE_DIR", judgeDir_.string()};
  platform::process::ProcessTreeKiller killer_{workers_};
  platform::process::ProcessRunner processes_{io_.get_executor(), killer_};
  core::ClaudeCliRunner judge_{
      processes_,
      {.Program = testing::TestsSourceDir() + "/Fixtures/Eval/claude", .TemporaryDirectory = root_.Path()}};
  core::HttpClientExtensions serverHttp_{http_, tokens_};
  mt::TestHttpServer api_;
  EvalContextCache cache_{io_.get_executor()};
  std::unique_ptr<ServerConnection> hub_;
  std::unique_ptr<EvalRunner> runner_;
};

TEST_F(EvalRunnerTest, AJudgeEndedAtItsTimeOutAnswersThatItTimedOut) {
  // The empty file qt.hang shares its name with question id "qt" and sits in the directory the
  // judge is given.
  std::ofstream(judgeDir_ / "qt.hang") << "";
  const auto prepared = platform::BlockOn(
      io_,
      Optional(runner_->HandlePrepareAsync(core::PrepareEvalCommand(
          {.EvalRunId = std::string("run"), .SessionId = std::string("s"), .Model = std::string("m")}))));
  ASSERT_TRUE(prepared && prepared->Success()) << prepared->Error().value_or("");

  const auto answer = platform::BlockOn(
      io_, Optional(runner_->HandleRunQuestionAsync(
               core::RunQuestionCommand({.EvalRunId = std::string("run"),
                                         .Question = core::EvalQuestionDto({.Category = std::string("c"),
                                                                            .Id = std::string("qt"),
                                                                            .Text = std::string("t"),
                                                                            .Prompt = std::string("p")}),
                                         .Index = 0,
                                         .Total = 1}))));
  ASSERT_TRUE(answer);
  // With PlainQuestionTimeout at 1s, the hung judge is ended. The answer is still a result record
  // with success false, a null verdict, a timed-out error and zero tokens, not a thrown error.
  EXPECT_EQ(
      core::MorvantelJsonContext::Default().QuestionResult().Serialize(*answer),
      R"~({"success":false,"verdict":null,"error":"verdict null (judge timed out)","input_tokens":0,"output_tokens":0})~");
}

}  // namespace
}  // namespace morvantel::daemon

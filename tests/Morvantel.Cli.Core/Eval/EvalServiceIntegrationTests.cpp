/*
 * Runs EvalService's prepare, question and finalize steps end to end, over a real HTTP transport
 * against a local test server, with the judge run through the real process runner as the tests'
 * fixture `claude` program. RecordingObserver turns each observer call into one line, so a test
 * can assert which reports came and in what order. The fixture writes the judge's canned answers
 * into a directory it exports as FAKE_JUDGE_DIR, and each test scripts the server's responses
 * before it calls the steps. The question and finalize steps take the context that a successful
 * Prepare returns.
 */
#include "Morvantel.Cli.Core/Eval/EvalService.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Core/Auth/TokenStore.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"
#include "Support/TestHttpServer.h"
#include "Support/TestPaths.h"

namespace morvantel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedResponse;
using testing::TestHttpServer;

// Every report as one line, in the order made.
struct RecordingObserver final : IEvalObserver {
  // Each report in the order it arrived, one string per call, starting with its kind.
  std::vector<std::string> Lines;
  void OnInfo(const std::string& m) override { Lines.push_back("info " + m); }
  void OnStarted(const std::string& run, const Text& model, std::int32_t n) override {
    Lines.push_back("started " + run + " " + model.value_or("") + " " + std::to_string(n));
  }
  // Only the first two counts go into the line; the rest are ignored.
  void OnContextFetched(std::int32_t e, std::int32_t c, std::int32_t, std::int32_t, std::int64_t) override {
    Lines.push_back("fetched " + std::to_string(e) + " " + std::to_string(c));
  }
  void OnQuestionStarted(std::int32_t i, std::int32_t, const Text&, const Text& id) override {
    Lines.push_back("question " + std::to_string(i) + " " + id.value_or(""));
  }
  void OnQuestionCompleted(std::int32_t, std::int32_t, const EvalQuestionVerdict& v, std::int64_t,
                           std::int64_t) override {
    // Only the score is kept, which is what lets a test match 'completed 4'.
    Lines.push_back("completed " + std::to_string(v.Score()));
  }
  void OnQuestionFailed(std::int32_t, std::int32_t, const Text&, const Text&, const std::string& r) override {
    Lines.push_back("question failed " + r);
  }
  void OnFactRetained(const Text& c, const std::string& f) override {
    Lines.push_back("retained " + *c + " " + f);
  }
  void OnRetrospectiveStarted() override { Lines.push_back("retro started"); }
  void OnRetrospectiveCompleted(const EvalRetrospective&) override { Lines.push_back("retro completed"); }
  void OnRetrospectiveFailed(const std::string& r) override { Lines.push_back("retro failed " + r); }
  void OnFinished(const SessionEvalCompletedPayload& p) override {
    Lines.push_back("finished " + std::to_string(p.OverallScore()));
  }
  void OnFailed(const std::string& r) override { Lines.push_back("failed " + r); }
  // Matches only at the start of a line, because rfind(prefix, 0) can find nothing past position
  // 0: 'completed 4' matches the line 'completed 4' but not 'info completed 4'.
  bool Has(const std::string& prefix) const {
    for (const auto& l : Lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// A context body with one trace entry and a compaction block; every test that needs a successful
// context fetch serves it.
const std::string ContextBody =
    R"({"session_id":"s","session_chain":[],"trace":[{"kind":"k","timestamp":"2025-01-01T00:00:00Z"}],)"
    R"("compaction":{"threshold_bytes":0,"entries":1,"tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0}})";

// The engine with a real transport (its request time-out shortened), the real judge runner over the
// stand-in `claude` of the tests, and the test HTTP server as the server.
class EvalServiceHttpTest : public ::testing::Test {
 protected:
  // Writes the judge's answers before any test body runs. q1.json is a score-4 pass that asks to
  // retain 'a fact', so running q1 also posts that fact. retro.json is a retrospective whose lists
  // are empty.
  EvalServiceHttpTest() {
    fs::create_directories(judgeDir_);
    std::ofstream(judgeDir_ / "q1.json")
        << R"({"type":"result","num_turns":1,"structured_output":{"category":"c","question_id":"q1","score":4,)"
           R"("verdict":"pass","finding":"f","evidence":null,"recommendation":null,"retain_fact":"a fact"}})";
    std::ofstream(judgeDir_ / "retro.json")
        << R"({"structured_output":{"overall":"o","strengths":[],"issues":[],"suggestions":[]}})";
  }

  // Drives the coroutine on io_ until it finishes; the token store and the process runner are
  // bound to io_, so their work only progresses inside this call.
  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    return platform::BlockOn(io_, std::move(task));
  }

  // Prepares session 's' with model 'm' and run id 'run'. The tests show that it yields null after
  // reporting a failure, and that it lets a JsonError from an unparseable body escape.
  std::shared_ptr<const EvalContext> Prepare(const std::string& baseUrl, RecordingObserver& observer) {
    return Run(EvalService::PrepareAsync(services_, baseUrl, client_, std::string("s"), std::nullopt, false,
                                         std::nullopt, observer, {}, std::string("m"), std::string("run")));
  }

  // Members are built in declaration order and destroyed in reverse, so each may use the ones
  // above it: judgeDir_ needs root_, killer_ needs workers_, processes_ needs io_ and killer_, and
  // the HTTP helpers need transport_ and tokens_.
  testing::TempDir root_;
  fs::path judgeDir_ = root_.Path() / "judge";
  testing::ScopedEnvironment judgeEnv_{"FAKE_JUDGE_DIR", judgeDir_.string()};
  boost::asio::io_context io_;
  platform::WorkerPool workers_{1};
  platform::process::ProcessTreeKiller killer_{workers_};
  platform::process::ProcessRunner processes_{io_.get_executor(), killer_};
  ClaudeCliRunner judge_{
      processes_,
      {.Program = testing::TestsSourceDir() + "/Fixtures/Eval/claude", .TemporaryDirectory = root_.Path()}};
  // Requests give up after 300 ms, and the first test's 2 s delay relies on this to make the fact
  // post fail.
  platform::http::HttpTransport transport_{{.RequestTimeout = 300ms, .ExtraCaFile = std::nullopt}};
  TokenStore tokens_{io_.get_executor(), transport_};
  HttpClientExtensions http_{transport_, tokens_};
  EvalServiceDependencies services_{http_, judge_, {.RetryWindow = 300ms}};
  platform::http::HttpClient client_{transport_};
  TestHttpServer server_;
};

// The context fetch succeeds, and every other request, including the fact post, is answered only
// after 2 s. The verdict must survive: the result keeps score 4, 'completed 4' is reported, the
// failed post becomes an info line, and no 'retained' line appears.
TEST_F(EvalServiceHttpTest, AFactPostThatTimesOutOrFailsKeepsTheVerdictAlreadyReported) {
  server_.SetHandler([](const testing::RecordedRequest& request) {
    if (request.Target.find("/eval-context") != std::string::npos) return ScriptedResponse::Ok(ContextBody);
    ScriptedResponse slow = ScriptedResponse::WithStatus(201);
    slow.Delay = 2s;  // past the transport's own time-out, which the retry rule does not retry
    return slow;
  });
  RecordingObserver observer;
  const auto context = Prepare(server_.BaseUrl(), observer);
  ASSERT_TRUE(context);
  const auto question = EvalQuestionDto({.Category = std::string("c"),
                                         .Id = std::string("q1"),
                                         .Text = std::string("t"),
                                         .Prompt = std::string("p")});
  const auto verdict = Run(EvalService::RunQuestionAsync(services_, *context, client_, server_.BaseUrl(),
                                                         question, std::string("m"), 0, 1, observer, {}))
                           .Verdict;
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->Score(), 4);
  EXPECT_TRUE(observer.Has("completed 4"));
  EXPECT_TRUE(observer.Has("info failed to retain fact for category c: "))
      << ::testing::PrintToString(observer.Lines);
  EXPECT_FALSE(observer.Has("retained"));
}

// A step that cannot reach the server reports one failure line and returns nothing, both at
// prepare and at finalize.
TEST_F(EvalServiceHttpTest, AnUnreachableServerIsReportedByEachStep) {
  // A port that nothing listens on: the one of a server that has just gone.
  std::string deadUrl;
  {
    // The server is destroyed at the end of the block, so its port is left with no listener.
    TestHttpServer gone;
    deadUrl = gone.BaseUrl();
  }
  RecordingObserver observer;
  EXPECT_EQ(Prepare(deadUrl, observer), nullptr);
  ASSERT_EQ(observer.Lines.size(), 1u);
  EXPECT_EQ(observer.Lines[0].rfind("failed server unreachable: ", 0), 0u) << observer.Lines[0];

  // A context prepared while the server was there, finalized once it is not.
  server_.Enqueue(ScriptedResponse::Ok(ContextBody));
  RecordingObserver finalizing;
  const auto context = Prepare(server_.BaseUrl(), finalizing);
  ASSERT_TRUE(context);
  // Drops the prepare step's reports so only the finalize step's reports are counted.
  finalizing.Lines.clear();
  const RecordList<EvalQuestionVerdict> verdicts =
      std::vector<std::optional<EvalQuestionVerdict>>{EvalQuestionVerdict({.Category = std::string("c"),
                                                                           .QuestionId = std::string("q1"),
                                                                           .Score = 4,
                                                                           .Verdict = std::string("pass"),
                                                                           .Finding = std::string("f")})};
  // Finalize runs the retrospective through the judge before it posts, so 'retro started' and
  // 'retro completed' come first and only the POST to the dead URL fails.
  const auto payload = Run(EvalService::FinalizeAsync(services_, *context, client_, deadUrl, verdicts,
                                                      std::string("m"), finalizing, {}));
  EXPECT_FALSE(payload);
  ASSERT_EQ(finalizing.Lines.size(), 3u) << ::testing::PrintToString(finalizing.Lines);
  EXPECT_EQ(finalizing.Lines[0], "retro started");
  EXPECT_EQ(finalizing.Lines[1], "retro completed");
  EXPECT_EQ(finalizing.Lines[2].rfind("failed server unreachable for POST: ", 0), 0u) << finalizing.Lines[2];
}

// Each failing fetch gives a null context and exactly one line of its own. 401 points to login,
// 404 and 500 name the status, and a JSON null body parses but is reported as not valid JSON.
TEST_F(EvalServiceHttpTest, StatusesOfTheContextFetchEachHaveTheirReason) {
  const std::vector<std::pair<ScriptedResponse, std::string>> cases = {
      {ScriptedResponse::WithStatus(401),
       "failed authentication failed — run 'morvantel login' to re-authenticate"},
      {ScriptedResponse::WithStatus(404), "failed failed to fetch eval context: HTTP 404"},
      {ScriptedResponse::WithStatus(500), "failed failed to fetch eval context: HTTP 500"},
      {ScriptedResponse::Ok("null"), "failed eval context response was not valid JSON"},
  };
  for (const auto& [response, line] : cases) {
    SCOPED_TRACE(line);
    server_.Enqueue(response);
    RecordingObserver observer;
    EXPECT_EQ(Prepare(server_.BaseUrl(), observer), nullptr);
    EXPECT_EQ(observer.Lines, std::vector<std::string>{line});
  }
  // A body that is not JSON reaches the caller, with no report.
  server_.Enqueue(ScriptedResponse::Ok("{"));
  RecordingObserver observer;
  // '{' does not parse, and the JsonError propagates out of Prepare before anything is reported.
  EXPECT_THROW(Prepare(server_.BaseUrl(), observer), platform::JsonError);
  EXPECT_TRUE(observer.Lines.empty());
}

}  // namespace
}  // namespace morvantel::core

namespace morvantel::core {
namespace {

// Question qt has no canned answer, only an empty qt.hang file, and the plain-question time-out is
// lowered to 1 s. The run must end with no verdict, JudgeEnd TimedOut, and a failure line naming
// the 1 s time-out.
TEST_F(EvalServiceHttpTest, AJudgeEndedAtItsTimeOutSaysSoInTheFailureAndTheOutcome) {
  server_.SetHandler([](const testing::RecordedRequest&) { return ScriptedResponse::Ok(ContextBody); });
  std::ofstream(judgeDir_ / "qt.hang") << "";
  // This is set after the fixture has built services_ and before the run reads it. The question
  // has no NeedsTools, and the failure line shows that this time-out is the one applied.
  services_.Settings.PlainQuestionTimeout = 1s;
  RecordingObserver observer;
  const auto context = Prepare(server_.BaseUrl(), observer);
  ASSERT_TRUE(context);
  const auto question = EvalQuestionDto({.Category = std::string("c"),
                                         .Id = std::string("qt"),
                                         .Text = std::string("t"),
                                         .Prompt = std::string("p")});
  const auto outcome = Run(EvalService::RunQuestionAsync(services_, *context, client_, server_.BaseUrl(),
                                                         question, std::string("m"), 0, 1, observer, {}));
  EXPECT_FALSE(outcome.Verdict);
  EXPECT_EQ(outcome.JudgeEnd, ClaudeCliEnd::TimedOut);
  EXPECT_TRUE(observer.Has("question failed null claude result; Claude process timed out (1s), killing"))
      << ::testing::PrintToString(observer.Lines);
}

}  // namespace
}  // namespace morvantel::core

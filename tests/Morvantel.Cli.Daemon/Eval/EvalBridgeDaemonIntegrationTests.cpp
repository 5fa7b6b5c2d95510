// Session evaluation through the real daemon program: the server's four evaluation commands arrive over the
// test hub, the daemon fetches and posts over HTTP to the test HTTP server (which also sends the hub
// client on to the hub by the negotiate redirect, so both share one server URL), and a stand-in `claude`
// first on PATH answers each question by its id.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Morvantel.Platform/Json/JsonWriter.h"
#include "Support/ChildProcess.h"
#include "Support/TempDir.h"
#include "Support/TestHttpServer.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PollUntil;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::TestHttpServer;
using testing::TestHubServer;

// A file that cannot be opened reads as an empty string, and ProcessGone relies on this.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier contents of the file.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Gone, or a zombie waiting for a parent that is itself gone.
bool ProcessGone(pid_t pid) {
  // When the pid no longer exists, the stat file cannot be read and comes back empty.
  const auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The command name sits in parentheses and may itself contain ')', so the last ')' is used. The
  // state letter follows it after one space: in "1234 (judge) Z 1", close+2 points at 'Z'.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The server's answers to the daemon's HTTP requests, by path; every request is recorded by the server.
class ScriptedApi {
 public:
  // The handler runs on the server's thread and reaches this object through `this`.
  explicit ScriptedApi(const TestHubServer& hub) : hubUrl_(hub.Url()) {
    server_.SetHandler([this](const RecordedRequest& request) { return Answer(request); });
  }
  ~ScriptedApi() { Release(); }
  ScriptedApi(const ScriptedApi&) = delete;
  ScriptedApi& operator=(const ScriptedApi&) = delete;
  // Until Release, a request to `pathPrefix` is recorded and then waits unanswered (and the server with it).
  void Hold(const std::string& pathPrefix) {
    std::lock_guard lock(mutex_);
    held_ = pathPrefix;
  }
  // Clears the hold and counts one more release, then wakes every waiting request. The destructor
  // calls it so that no handler stays blocked.
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_.reset();
      ++releases_;
    }
    released_.notify_all();
  }
  std::string BaseUrl() const { return server_.BaseUrl(); }
  void Set(const std::string& pathPrefix, ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    answers_[pathPrefix] = std::move(response);
  }
  // When the last answer to `pathPrefix` was handed to the server to write.
  std::optional<std::chrono::steady_clock::time_point> ServedAt(const std::string& pathPrefix) const {
    std::lock_guard lock(mutex_);
    const auto it = servedAt_.find(pathPrefix);
    return it == servedAt_.end() ? std::nullopt : std::optional(it->second);
  }
  // The server records a request before answering it, so held requests are listed too.
  std::vector<RecordedRequest> RequestsTo(const std::string& pathPrefix) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.Requests())
      if (r.Target.rfind(pathPrefix, 0) == 0) out.push_back(r);
    return out;
  }

 private:
  // Negotiate requests are answered before the lock is taken, so a hold never delays the hub
  // handshake. They point the daemon at the test hub with a fixed token.
  ScriptedResponse Answer(const RecordedRequest& request) {
    if (request.Target.rfind("/hubs/sessions/negotiate", 0) == 0)
      return ScriptedResponse::Ok(R"({"url":")" + hubUrl_ + R"(","accessToken":"hub-token"})",
                                  {{"Content-Type", "application/json"}});
    std::unique_lock lock(mutex_);
    // A release ends this wait even when the next Hold comes before the wait wakes.
    const auto releases = releases_;
    released_.wait(lock,
                   [&] { return !held_ || request.Target.rfind(*held_, 0) != 0 || releases_ != releases; });
    // Discovery answers "no provider" unless the test scripted /auth/config itself.
    if (request.Target == "/auth/config" && !answers_.contains("/auth/config"))
      return ScriptedResponse::Ok(R"({"provider":"None"})");
    // The longest matching prefix answers.
    const ScriptedResponse* best = nullptr;
    std::size_t bestLength = 0;
    for (const auto& [prefix, response] : answers_) {
      // The longest key that is a prefix of the target wins. For ".../s4/eval-context", the key
      // "/api/sessions/s4/eval-context" beats a shorter "/api/sessions/" key.
      if (request.Target.rfind(prefix, 0) == 0 && prefix.size() >= bestLength) {
        best = &response;
        bestLength = prefix.size();
      }
    }
    // A target that no key matches gets a 404.
    if (!best) return ScriptedResponse::WithStatus(404);
    // Only a pointer to the best answer was kept, so its key is found again by address in order to
    // stamp the serve time.
    for (const auto& [prefix, response] : answers_)
      if (&response == best) servedAt_[prefix] = std::chrono::steady_clock::now();
    return *best;
  }

  std::string hubUrl_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::optional<std::string> held_;
  std::size_t releases_ = 0;
  std::map<std::string, ScriptedResponse> answers_;
  std::map<std::string, std::chrono::steady_clock::time_point> servedAt_;
  // Last, so it ends (with the handler's thread) before what the handler uses.
  TestHttpServer server_;
};

// A daemon with temporary HOME, configuration folder and PATH (the stand-in judge alone on it), pointed at
// the scripted API; the judge's answers go into JudgeDir().
class EvalDaemon {
 public:
  // hub_ is declared before api_, so it already exists when api_ reads its URL.
  EvalDaemon() : api_(hub_) {
    hub_.SetInvocationHandler(testing::AnsweringThePing());
    fs::create_directories(Home());
    fs::create_directories(root_.Path() / "config");
    fs::create_directories(Bin());
    fs::create_directories(JudgeDir());
    // The fixture script becomes the only program in bin, and bin is the whole PATH the daemon
    // sees.
    fs::copy_file(fs::path(testing::TestsSourceDir()) / "Fixtures/Eval/claude", Bin() / "claude");
    fs::permissions(Bin() / "claude", fs::perms::owner_all);
    // The process id together with a counter gives each daemon its own name, for example "eval
    // t4321-2". This keeps lock and pid files apart across tests and across parallel test
    // processes.
    static std::atomic<int> count = 0;
    name_ = "eval t" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    const std::vector<std::string> env = {
        "HOME=" + Home().string(), "MORVANTEL_CONFIG_DIR=" + (root_.Path() / "config").string(),
        "PATH=" + Bin().string(), "TMPDIR=" + Tmp().string(), "FAKE_JUDGE_DIR=" + JudgeDir().string()};
    // Created before launch, because the tests later require this folder to be empty.
    fs::create_directories(Tmp());
    daemon_ = std::make_unique<ChildProcess>(
        testing::DaemonExe(), std::vector<std::string>{"--server-url", api_.BaseUrl(), "--name", name_}, env,
        root_.Path(), "daemon");
  }
  // Interrupts the daemon only if it is still running, then always waits for it. Afterwards it
  // removes the lock and pid files named after this daemon, ignoring errors such as the files
  // being gone already.
  ~EvalDaemon() {
    if (!daemon_->HasExited()) daemon_->Signal(SIGINT);
    daemon_->WaitForExit();
    std::error_code ignored;
    fs::remove(core::DaemonLockPaths::LockPath(name_, core::DaemonLockPaths::LockDirectory()), ignored);
    fs::remove(core::DaemonLockPaths::PidPath(name_, core::DaemonLockPaths::LockDirectory()), ignored);
  }

  fs::path Home() const { return root_.Path() / "home"; }
  fs::path Bin() const { return root_.Path() / "bin"; }
  fs::path Tmp() const { return root_.Path() / "tmp"; }
  fs::path JudgeDir() const { return root_.Path() / "judge"; }
  // Writes what the judge prints to stdout when it is asked the question with this id.
  void Judge(const std::string& id, const std::string& stdoutText) const {
    WriteFile(JudgeDir() / (id + ".json"), stdoutText);
  }
  // Reads what the judge recorded for a question under seen/, for example its "stdin" or "argv".
  std::string Seen(const std::string& id, const std::string& what) const {
    return ReadFile(JudgeDir() / "seen" / (id + "." + what));
  }

  // Sends an invocation with an id and waits for the daemon's completion; answers its result as JSON text,
  // or "error: <text>". Retries while the evaluation bridge is not attached yet.
  std::string Invoke(const std::string& target, const std::string& argumentJson) {
    // Each retry sends a new invocation with a new id. It stops at the first answer other than "no
    // handler", or after 200 tries with 20 ms pauses.
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto id = Send(target, argumentJson);
      auto answer = Await(id);
      if (answer.find(R"("error":"no handler")") == std::string::npos) return answer;
      std::this_thread::sleep_for(20ms);
    }
    return "still no handler";
  }
  std::string Send(const std::string& target, const std::string& argumentJson) {
    // Ids come from a per-daemon counter, and the argument is wrapped as a one-element JSON array.
    const auto id = std::to_string(++invocations_);
    hub_.SendInvocation(target, "[" + argumentJson + "]", id);
    return id;
  }
  std::string Await(const std::string& id) {
    std::optional<std::string> answer;
    // Looks for the record with this invocation id. A result is written back as JSON text, an
    // error becomes "error: <text>", and a record with neither becomes "void".
    PollUntil(
        [&] {
          for (const auto& record : hub_.RecordsOfType(3)) {
            if (record.InvocationId() != id) continue;
            const auto& object = record.Value.AsObject();
            if (const auto* result = object.Find("result"))
              answer = platform::json::WriteJson(*result);
            else if (const auto* error = object.Find("error"))
              answer = "error: " + error->AsString();
            else
              answer = "void";
            return true;
          }
          return false;
        },
        60s);
    // When 60 s pass without an answer, the daemon's stdout is returned for diagnosis.
    return answer.value_or("no completion: " + daemon_->StandardOutput());
  }
  // When the completion of each invocation was read, by invocation id.
  std::map<std::string, std::chrono::steady_clock::time_point> AnswerTimes() const {
    std::map<std::string, std::chrono::steady_clock::time_point> out;
    // Records without an id are skipped, and emplace keeps the first time seen for each id.
    for (const auto& record : hub_.RecordsOfType(3))
      if (const auto id = record.InvocationId()) out.emplace(*id, record.ReadAt);
    return out;
  }
  int Connections() const { return hub_.ConnectionCount(); }
  // The arguments of every event sent under `target`, in the order they arrived.
  std::vector<std::string> Events(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& record : hub_.InvocationsOf(target)) out.push_back(record.ArgumentsJson());
    return out;
  }
  // Every evaluation event, in arrival order, as "<target> <arguments>".
  std::vector<std::string> AllEvents() const {
    std::vector<std::string> out;
    // Only targets that begin with "Eval" count as evaluation events.
    for (const auto& record : hub_.RecordsOfType(1))
      if (record.Target().rfind("Eval", 0) == 0)
        out.push_back(record.Target() + " " + record.ArgumentsJson());
    return out;
  }
  bool WaitConnected() {
    // The daemon has connected once the hub has seen its DaemonConnect, waiting at most 30 s.
    return PollUntil([&] { return !hub_.InvocationsOf("DaemonConnect").empty(); }, 30s);
  }
  ScriptedApi& Api() { return api_; }
  ChildProcess& Process() { return *daemon_; }

 private:
  // root_ is destroyed last, so the daemon is stopped before its folders go away.
  testing::TempDir root_;
  TestHubServer hub_;
  ScriptedApi api_;
  std::string name_;
  std::unique_ptr<ChildProcess> daemon_;
  // Atomic because the pinger thread in the large-context test calls Send alongside the main
  // thread.
  std::atomic<int> invocations_{0};
};

// One trace entry whose text holds non-ASCII characters and a {KNOWN_PATTERNS} placeholder.
// bytes_saved is 2^40, which does not fit in 32 bits.
const std::string ContextBody =
    R"({"session_id":"canon-1","session_chain":["canon-1"],"trace":[{"kind":"user",)"
    R"("timestamp":"2025-01-01T00:00:00Z","text":"hello \u00e9 )"
    "\xF0\x9F\x98\x80"
    R"( {KNOWN_PATTERNS}","tool":null}],"compaction":{"threshold_bytes":500,"entries":1,)"
    R"("tool_results_total":3,"tool_results_truncated":1,"bytes_saved":1099511627776}})";

// q1's prompt asks for the trace through {TRACE_JSON}, and q2 needs tools.
const std::string Questions =
    R"([{"category":"A","id":"q1","text":"t1","prompt":"Was it tidy? {TRACE_JSON}"},)"
    R"({"category":"B","id":"q2","text":"t2","prompt":"Were tools used well?","needs_tools":true},)"
    R"({"category":"A","id":"q3","text":"t3","prompt":"Anything else?"}])";

// The verdicts the daemon is expected to return for q1 and q2. The same text is later sent back as
// FinalizeEval's input.
const std::string V1 =
    R"({"category":"A","question_id":"q1","score":4,"verdict":"pass","finding":"f1","evidence":null,)"
    R"("recommendation":"r1","tools_used":null})";
const std::string V2 =
    R"({"category":"B","question_id":"q2","score":2,"verdict":"warn","finding":"f2","evidence":"e2",)"
    R"("recommendation":"do x","tools_used":6})";

// Keeps every event that contains the needle anywhere in its text.
std::vector<std::string> Filter(const std::vector<std::string>& events, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.find(needle) != std::string::npos) out.push_back(e);
  return out;
}

TEST(EvalBridgeDaemonIntegrationTest, PrepareConcurrentQuestionsAndFinalizeAnswerPostAndReportInOrder) {
  EvalDaemon d;
  // The session id "sess/1 x" reaches the path percent-encoded: '/' becomes %2F and the space
  // becomes %20.
  d.Api().Set("/api/sessions/sess%2F1%20x/eval-context", ScriptedResponse::Ok(ContextBody));
  d.Api().Set("/api/sessions/sess%2F1%20x/judge-facts", ScriptedResponse::WithStatus(201));
  d.Api().Set("/api/sessions/sess%2F1%20x/evals", ScriptedResponse::Ok());
  // The judge's own verdict word, category and id are replaced; the recommendation is trimmed.
  d.Judge(
      "q1",
      R"({"type":"result","num_turns":2,"structured_output":{"category":"x","question_id":"y","score":4,)"
      R"("verdict":"fail","finding":"f1","evidence":null,"recommendation":"  r1  ","retain_fact":" keep this "},)"
      R"("modelUsage":{"m":{"inputTokens":10,"outputTokens":5}}})");
  d.Judge(
      "q2",
      R"({"type":"result","num_turns":7,"structured_output":{"category":"B","question_id":"q2","score":2,)"
      R"("verdict":"warn","finding":"f2","evidence":"e2","recommendation":"do x","retain_fact":null}})");
  // An output with only a score gives no usable verdict, so q3 fails.
  d.Judge("q3", R"({"type":"result","num_turns":1,"structured_output":{"score":9}})");
  d.Judge("retro", R"({"type":"result","structured_output":{"overall":"ok","strengths":["s"],"issues":[],)"
                   R"("suggestions":["g"]}})");
  ASSERT_TRUE(d.WaitConnected()) << d.Process().StandardError();

  // Invoke retries until the evaluation bridge answers, and the prepare's answer is the first one
  // that is not "no handler".
  const auto prepared = d.Invoke(
      "PrepareEval", R"({"eval_run_id":"run-1","session_id":"sess/1 x","model":"sonnet","chain":true,)"
                     R"("threshold_bytes":500,"questions":)" +
                         Questions + "}");
  // The body counts its characters in UTF-16 units: the emoji counts 2 of its 4 bytes.
  const auto traceChars = std::to_string(ContextBody.size() - 2);
  EXPECT_EQ(prepared,
            R"({"success":true,"error":null,"canonical_session_id":"canon-1","trace_entries":1,)"
            R"("trace_chars":)" +
                traceChars +
                R"(,"tool_results_total":3,"tool_results_truncated":1,"bytes_saved":1099511627776})");
  // The context was fetched exactly once. chain and threshold_bytes from the command became the
  // query's chain=true and threshold=500.
  const auto gets = d.Api().RequestsTo("/api/sessions/");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Target, "/api/sessions/sess%2F1%20x/eval-context?chain=true&threshold=500");

  // All three at once: the hub link does not wait for one answer before taking the next command.
  const auto id1 = d.Send(
      "RunQuestion",
      R"({"eval_run_id":"run-1","index":0,"total":3,"question":{"category":"A","id":"q1","text":"t1","prompt":"Was it tidy? {TRACE_JSON}"}})");
  const auto id2 = d.Send(
      "RunQuestion",
      R"({"eval_run_id":"run-1","index":1,"total":3,"question":{"category":"B","id":"q2","text":"t2","prompt":"Were tools used well?","needs_tools":true}})");
  const auto id3 = d.Send(
      "RunQuestion",
      R"({"eval_run_id":"run-1","index":2,"total":3,"question":{"category":"A","id":"q3","text":"t3","prompt":"Anything else?"}})");
  // q1 comes back as V1 even though its judge wrote category "x", question id "y", verdict "fail"
  // and a padded recommendation.
  EXPECT_EQ(d.Await(id1),
            R"({"success":true,"verdict":)" + V1 + R"(,"error":null,"input_tokens":0,"output_tokens":0})");
  EXPECT_EQ(d.Await(id2),
            R"({"success":true,"verdict":)" + V2 + R"(,"error":null,"input_tokens":0,"output_tokens":0})");
  // q3 reports failure with no verdict, and its error text is "verdict null".
  EXPECT_EQ(d.Await(id3),
            R"({"success":false,"verdict":null,"error":"verdict null","input_tokens":0,"output_tokens":0})");

  // A plain prompt holds the trace exactly as received, also where the question's own text asked for it; a
  // placeholder inside the trace is the last step's to replace. A tools prompt holds no trace.
  const auto plain = d.Seen("q1", "stdin");
  // The expected trace is the body with the 16-character "{KNOWN_PATTERNS}" removed.
  std::string traceAsPrompted = ContextBody;
  traceAsPrompted.replace(traceAsPrompted.find("{KNOWN_PATTERNS}"), 16, "");
  EXPECT_NE(plain.find("Was it tidy? " + traceAsPrompted), std::string::npos);
  EXPECT_EQ(plain.find("{TRACE_JSON}"), std::string::npos);
  EXPECT_EQ(d.Seen("q2", "stdin").find("hello"), std::string::npos);
  // The seen argv file separates arguments with NUL bytes. This match therefore needs the
  // --mcp-config argument and then exactly this JSON value, built from the canonical session id
  // and the server's base URL.
  const auto toolsArgv = d.Seen("q2", "argv");
  EXPECT_NE(
      toolsArgv.find(std::string("--mcp-config") + '\0' +
                     R"({"mcpServers":{"morvantel-review":{"command":"morvantel","args":["mcp","judge",)"
                     R"("--session","canon-1"],"env":{"MORVANTEL_URL":")" +
                     d.Api().BaseUrl() + R"("}}}})" + '\0'),
      std::string::npos);
  // The model from the command, "sonnet", reaches the judge as the argument "sonnet[1m]".
  EXPECT_NE(d.Seen("q1", "argv").find(std::string("--model") + '\0' + "sonnet[1m]" + '\0'),
            std::string::npos);

  // Only q1 gave a non-null retain_fact. It was posted once, trimmed to "keep this", under the
  // command's category A and run id.
  const auto facts = d.Api().RequestsTo("/api/sessions/sess%2F1%20x/judge-facts");
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0].Method, "POST");
  EXPECT_EQ(facts[0].Body, R"({"category":"A","fact":"keep this","source_eval_run_id":"run-1"})");

  // Two verdicts out of three questions give the summary's 2/3. The overall score 3 is the mean of
  // 4 and 2. Category A holds only V1, because q3 has no verdict.
  const auto finalized = d.Invoke(
      "FinalizeEval", R"({"eval_run_id":"run-1","model":"sonnet","verdicts":[)" + V1 + "," + V2 + "]}");
  const std::string aggregate =
      R"({"eval_run_id":"run-1","judge_model":"sonnet","categories":[{"name":"A","score":4,"verdict":"pass",)"
      R"("questions":[)" +
      V1 + R"(]},{"name":"B","score":2,"verdict":"warn","questions":[)" + V2 +
      R"(]}],"overall_score":3,"summary":"Evaluated 2/3 questions across 2 categories. Overall: 3/5 (warn).",)"
      R"("retrospective":{"overall":"ok","strengths":["s"],"issues":[],"suggestions":["g"]},"facts_used":[]})";
  EXPECT_EQ(finalized, R"({"success":true,"error":null,"aggregate":)" + aggregate + "}");
  const auto posted = d.Api().RequestsTo("/api/sessions/sess%2F1%20x/evals");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].Body, aggregate);
  // The retrospective prompt starts with the canonical session, run, model and score lines, then
  // carries the verdicts as a JSON array.
  const auto retroPrompt = d.Seen("retro", "stdin");
  EXPECT_NE(retroPrompt.find("session-id: canon-1\nrun-id: run-1\nmodel: sonnet\noverall-score: 3/5"),
            std::string::npos);
  EXPECT_NE(retroPrompt.find("[" + V1 + "," + V2 + "]"), std::string::npos);

  // Every event of a command, in the order the engine reported it; the prepare's carry the command's session
  // id, all later ones the canonical one.
  ASSERT_TRUE(PollUntil([&] { return d.Events("EvalFinished").size() == 1; }));
  const auto events = d.AllEvents();
  EXPECT_EQ(
      Filter(events, "EvalStarted"),
      std::vector<std::string>{
          R"(EvalStarted [{"eval_run_id":"run-1","session_id":"sess/1 x","judge_model":"sonnet","total_questions":3}])"});
  const std::string q = R"({"eval_run_id":"run-1","session_id":"canon-1",)";
  EXPECT_EQ(
      Filter(events, R"("question_id":"q1")"),
      (std::vector<std::string>{
          "EvalQuestionStarted [" + q + R"("index":0,"total":3,"category":"A","question_id":"q1"}])",
          "EvalQuestionCompleted [" + q +
              R"("index":0,"total":3,"category":"A","question_id":"q1","score":4,"verdict":"pass"}])"}));
  EXPECT_EQ(
      Filter(events, R"("question_id":"q2")"),
      (std::vector<std::string>{
          "EvalQuestionStarted [" + q + R"("index":1,"total":3,"category":"B","question_id":"q2"}])",
          "EvalQuestionCompleted [" + q +
              R"("index":1,"total":3,"category":"B","question_id":"q2","score":2,"verdict":"warn"}])"}));
  EXPECT_EQ(
      Filter(events, R"("question_id":"q3")"),
      (std::vector<std::string>{
          "EvalQuestionStarted [" + q + R"("index":2,"total":3,"category":"A","question_id":"q3"}])",
          "EvalQuestionFailed [" + q +
              R"("index":2,"total":3,"category":"A","question_id":"q3","reason":"verdict JSON could not be parsed; raw response: {\"score\":9}"}])"}));
  EXPECT_EQ(Filter(events, "Retrospective"),
            (std::vector<std::string>{
                R"(EvalRetrospectiveStarted [{"session_id":"canon-1","eval_run_id":"run-1"}])",
                R"(EvalRetrospectiveCompleted [{"session_id":"canon-1","eval_run_id":"run-1"}])"}));
  EXPECT_EQ(
      d.Events("EvalFinished"),
      std::vector<std::string>{
          "[" + q +
          R"("overall_score":3,"summary":"Evaluated 2/3 questions across 2 categories. Overall: 3/5 (warn)."}])"});
  // The retrospective completed before the run finished.
  const auto retroAt = std::find_if(events.begin(), events.end(),
                                    [](auto& e) { return e.rfind("EvalRetrospectiveCompleted", 0) == 0; });
  const auto finishedAt =
      std::find_if(events.begin(), events.end(), [](auto& e) { return e.rfind("EvalFinished", 0) == 0; });
  EXPECT_LT(retroAt, finishedAt);

  // Finalize dropped the context whatever came after.
  EXPECT_EQ(
      d.Invoke(
          "RunQuestion",
          R"({"eval_run_id":"run-1","index":0,"total":3,"question":{"category":"A","id":"q1","text":"t","prompt":"p"}})"),
      R"~({"success":false,"verdict":null,"error":"context not cached (prepare missing or expired)","input_tokens":0,"output_tokens":0})~");
  EXPECT_EQ(d.Invoke("FinalizeEval", R"({"eval_run_id":"run-1","model":"sonnet","verdicts":[]})"),
            R"({"success":false,"error":"context not cached","aggregate":null})");
  // No judge left a scratch folder behind.
  EXPECT_TRUE(fs::is_empty(d.Tmp()));
}

TEST(EvalBridgeDaemonIntegrationTest, CancelEvalDuringAQuestionKillsTheJudgeTreeAndTheAnswerSaysCancelled) {
  // Uses the session path s2, which has its own scripted context.
  EvalDaemon d;
  d.Api().Set("/api/sessions/s2/eval-context", ScriptedResponse::Ok(ContextBody));
  // A .hang file for the question keeps its judge running. The judge then writes its own pid and a
  // grandchild's pid to qh.pids, which is read once it exists.
  WriteFile(d.JudgeDir() / "qh.hang", "");
  ASSERT_TRUE(d.WaitConnected());
  ASSERT_NE(d.Invoke("PrepareEval", R"({"eval_run_id":"run-2","session_id":"s2","model":"m","questions":[]})")
                .find(R"("success":true)"),
            std::string::npos);
  const auto id = d.Send(
      "RunQuestion",
      R"({"eval_run_id":"run-2","index":0,"total":1,"question":{"category":"C","id":"qh","text":"t","prompt":"p"}})");
  ASSERT_TRUE(PollUntil([&] { return fs::exists(d.JudgeDir() / "qh.pids"); }, 30s));
  pid_t judge = 0, grandchild = 0;
  std::ifstream(d.JudgeDir() / "qh.pids") >> judge >> grandchild;

  // The cancel arrives while RunQuestion is still waiting on its judge.
  d.Send("CancelEval", R"({"eval_run_id":"run-2"})");
  // The pending question answers with the cancellation error.
  EXPECT_EQ(
      d.Await(id),
      R"({"success":false,"verdict":null,"error":"OperationCanceledError: The operation was canceled.","input_tokens":0,"output_tokens":0})");
  // Both the judge and its grandchild end, either gone or left as zombies.
  EXPECT_TRUE(PollUntil([&] { return ProcessGone(judge) && ProcessGone(grandchild); }));
  EXPECT_TRUE(fs::is_empty(d.Tmp()));
  // An unexpected end sends no closing event.
  EXPECT_EQ(d.Events("EvalQuestionStarted").size(), 1u);
  EXPECT_TRUE(d.Events("EvalQuestionFailed").empty());
  // The cancellation is logged on the daemon's stdout.
  EXPECT_NE(d.Process().StandardOutput().find("Cancelled eval run-2"), std::string::npos);
  // The run is gone for later commands too; a new prepare of the same id starts afresh.
  EXPECT_NE(
      d.Invoke(
           "RunQuestion",
           R"({"eval_run_id":"run-2","index":0,"total":1,"question":{"category":"C","id":"qh","text":"t","prompt":"p"}})")
          .find("context not cached (prepare missing or expired)"),
      std::string::npos);
  // The same run id can be prepared again once the cancel has removed the run.
  EXPECT_NE(d.Invoke("PrepareEval", R"({"eval_run_id":"run-2","session_id":"s2","model":"m","questions":[]})")
                .find(R"("success":true)"),
            std::string::npos);
}

TEST(EvalBridgeDaemonIntegrationTest, AJudgePrintingPastTheOutputCapIsEndedThereAndTheAnswerSaysSo) {
  EvalDaemon d;
  d.Api().Set("/api/sessions/s6/eval-context", ScriptedResponse::Ok(ContextBody));
  // Just over the 16 MiB cap, then it would sleep for 300 s with a grandchild.
  WriteFile(d.JudgeDir() / "qf.flood", std::to_string(16 * 1024 * 1024 + 1));
  ASSERT_TRUE(d.WaitConnected());
  ASSERT_NE(d.Invoke("PrepareEval", R"({"eval_run_id":"run-6","session_id":"s6","model":"m"})")
                .find(R"("success":true)"),
            std::string::npos);
  EXPECT_EQ(
      d.Invoke(
          "RunQuestion",
          R"({"eval_run_id":"run-6","index":0,"total":1,"question":{"category":"C","id":"qf","text":"t","prompt":"p"}})"),
      R"~({"success":false,"verdict":null,"error":"verdict null (judge output too large)","input_tokens":0,"output_tokens":0})~");
  // Read after the answer, so the pids file is already written.
  pid_t judge = 0, grandchild = 0;
  std::ifstream(d.JudgeDir() / "qf.pids") >> judge >> grandchild;
  EXPECT_TRUE(PollUntil([&] { return ProcessGone(judge) && ProcessGone(grandchild); }));
  // The failure event follows the answer, so the test polls for it.
  ASSERT_TRUE(PollUntil([&] { return !d.Events("EvalQuestionFailed").empty(); }));
  EXPECT_NE(
      d.Events("EvalQuestionFailed")[0].find("null claude result; Claude stdout passed 16 MiB, killing"),
      std::string::npos)
      << d.Events("EvalQuestionFailed")[0];
  EXPECT_TRUE(fs::is_empty(d.Tmp()));
}

// While a prepare reads a large context, the loop answers the hub: a ping sent well inside the prepare is
// answered before the prepare is. The context is small for a test, but large enough that reading it takes
// far longer than the margins below on the loop; when it reads faster than that there is nothing to judge.
TEST(EvalBridgeDaemonIntegrationTest, APrepareOfALargeContextKeepsNoHubMessageWaiting) {
  EvalDaemon d;
  // Entries are appended until the body reaches 24,000,000 bytes. Each entry holds 60 'x'
  // characters and an escaped JSON snippet.
  std::string big = R"({"session_id":"big","session_chain":[],"trace":[)";
  for (int i = 0; big.size() < 24 * 1000 * 1000; ++i)
    big += std::string(i ? "," : "") +
           R"({"kind":"tool_result","timestamp":"2025-06-01T12:34:56Z","text":")" + std::string(60, 'x') +
           R"( {\"a\": [1, 2]}","tool":"Bash"})";
  big +=
      R"(],"compaction":{"threshold_bytes":0,"entries":0,"tool_results_total":0,"tool_results_truncated":0,)"
      R"("bytes_saved":0}})";
  d.Api().Set("/api/sessions/big/eval-context", ScriptedResponse::Ok(big));
  ASSERT_TRUE(d.WaitConnected());
  // Counted now, to show at the end that the hub link was never replaced.
  const auto connections = d.Connections();

  std::atomic<bool> pinging = true;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> pings;
  // Sends a ping every 10 ms and records when each was sent. pings is only read after join.
  std::thread pinger([&] {
    while (pinging) {
      pings.emplace_back(d.Send("Ping", ""), std::chrono::steady_clock::now());
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto prepare = d.Send("PrepareEval", R"({"eval_run_id":"run-big","session_id":"big","model":"m"})");
  const auto answer = d.Await(prepare);
  pinging = false;
  pinger.join();
  EXPECT_NE(answer.find(R"("success":true)"), std::string::npos) << answer;

  // The body was whole on the daemon's side soon after the server wrote it; from then on the daemon only
  // reads it.
  const auto served = d.Api().ServedAt("/api/sessions/big/eval-context");
  ASSERT_TRUE(served);
  ASSERT_TRUE(PollUntil([&] { return d.AnswerTimes().contains(pings.back().first); }));
  const auto answered = d.AnswerTimes();
  const auto prepared = answered.at(prepare);
  int waited = 0;
  for (const auto& [id, sent] : pings) {
    // Only pings sent at least 300 ms after the serve and at least 300 ms before the prepare's
    // answer are judged. With the serve at 0 and the answer at 2000 ms, pings sent between 300 and
    // 1700 ms count.
    if (sent < *served + 300ms || sent + 300ms > prepared) continue;
    const auto back = answered.find(id);
    // A judged ping fails the test if it has no answer or was answered after the prepare.
    if (back == answered.end() || back->second > prepared) ++waited;
  }
  EXPECT_EQ(waited, 0) << "pings sent while the prepare read its context waited for it";
  EXPECT_EQ(d.Connections(), connections);
}

TEST(EvalBridgeDaemonIntegrationTest, CancelEvalReachesACommandStillGettingItsClient) {
  EvalDaemon d;
  // A discovery that fails is not remembered: every command asks again, and the test holds that request.
  d.Api().Set("/auth/config", ScriptedResponse::WithStatus(503));
  d.Api().Set("/api/sessions/s4/eval-context", ScriptedResponse::Ok(ContextBody));
  d.Api().Set("/api/sessions/s5/eval-context", ScriptedResponse::Ok(ContextBody));
  // If cancellation failed, this judge would answer qc with a passing verdict.
  d.Judge("qc",
          R"({"type":"result","structured_output":{"category":"C","question_id":"qc","score":4,)"
          R"("verdict":"pass","finding":"f","evidence":null,"recommendation":null,"retain_fact":null}})");
  ASSERT_TRUE(d.WaitConnected());
  // Run-4 is prepared so that its question gets as far as asking for a client. Run-5 is never
  // prepared.
  ASSERT_NE(d.Invoke("PrepareEval", R"({"eval_run_id":"run-4","session_id":"s4","model":"m"})")
                .find(R"("success":true)"),
            std::string::npos);

  const std::string question =
      R"("index":0,"total":1,"question":{"category":"C","id":"qc","text":"t","prompt":"p"}})";
  const std::string cancelled = R"("error":"OperationCanceledError: The operation was canceled.")";
  struct Case {
    std::string name;
    std::string target;
    std::string runId;
    std::string argument;
    std::string answer;
  };
  const Case cases[] = {
      {"a question", "RunQuestion", "run-4", R"({"eval_run_id":"run-4",)" + question,
       R"({"success":false,"verdict":null,)" + cancelled + R"(,"input_tokens":0,"output_tokens":0})"},
      {"a prepare", "PrepareEval", "run-5", R"({"eval_run_id":"run-5","session_id":"s5","model":"m"})",
       R"({"success":false,)" + cancelled +
           R"(,"canonical_session_id":null,"trace_entries":0,"trace_chars":0,"tool_results_total":0,)"
           R"("tool_results_truncated":0,"bytes_saved":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted first, so the poll below waits for the discovery request sent by this command.
    const auto discoveries = d.Api().RequestsTo("/auth/config").size();
    d.Api().Hold("/auth/config");
    const auto id = d.Send(c.target, c.argument);
    ASSERT_TRUE(PollUntil([&] { return d.Api().RequestsTo("/auth/config").size() > discoveries; }));
    // Handled to its end before the next command is taken.
    const auto cancel = d.Await(d.Send("CancelEval", R"({"eval_run_id":")" + c.runId + R"("})"));
    ASSERT_FALSE(cancel.starts_with("no completion")) << cancel;
    d.Api().Release();
    // After the release, the held command answers with the cancellation error instead of a result.
    EXPECT_EQ(d.Await(id), c.answer);
  }
  // The question never reached its judge, the prepare never its context, and nothing was cached.
  EXPECT_FALSE(fs::exists(d.JudgeDir() / "seen" / "qc.stdin"));
  // The prepare never fetched its context, and the question that follows finds nothing cached for
  // run-5.
  EXPECT_TRUE(d.Api().RequestsTo("/api/sessions/s5/").empty());
  EXPECT_NE(d.Invoke("RunQuestion", R"({"eval_run_id":"run-5",)" + question)
                .find("context not cached (prepare missing or expired)"),
            std::string::npos);
}

TEST(EvalBridgeDaemonIntegrationTest, AStopDuringAQuestionEndsTheJudgeTreeAndTheDaemonInOrder) {
  EvalDaemon d;
  d.Api().Set("/api/sessions/s3/eval-context", ScriptedResponse::Ok(ContextBody));
  // As in the cancel test, a .hang file keeps the judge running, and it writes its pids.
  WriteFile(d.JudgeDir() / "qs.hang", "");
  ASSERT_TRUE(d.WaitConnected());
  ASSERT_NE(d.Invoke("PrepareEval", R"({"eval_run_id":"run-3","session_id":"s3","model":"m"})")
                .find(R"("success":true)"),
            std::string::npos);
  d.Send(
      "RunQuestion",
      R"({"eval_run_id":"run-3","index":0,"total":1,"question":{"category":"C","id":"qs","text":"t","prompt":"p"}})");
  ASSERT_TRUE(PollUntil([&] { return fs::exists(d.JudgeDir() / "qs.pids"); }, 30s));
  pid_t judge = 0, grandchild = 0;
  std::ifstream(d.JudgeDir() / "qs.pids") >> judge >> grandchild;

  // An interrupt while the question runs should end the daemon with exit code 0.
  d.Process().Signal(SIGINT);
  EXPECT_EQ(d.Process().WaitForExit(), 0) << d.Process().StandardOutput();
  // The judge and its grandchild end as well, and no scratch folder is left in Tmp.
  EXPECT_TRUE(PollUntil([&] { return ProcessGone(judge) && ProcessGone(grandchild); }));
  EXPECT_TRUE(fs::is_empty(d.Tmp())) << d.Process().StandardOutput();
}

TEST(EvalBridgeDaemonIntegrationTest, RefusedInputsAndEmptyCasesAnswerWithTheirTextsThroughTheHub) {
  EvalDaemon d;
  const std::string emptyTrace =
      R"({"session_id":"e","session_chain":[],"trace":[],"compaction":{"threshold_bytes":0,"entries":0,)"
      R"("tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0}})";
  d.Api().Set("/api/sessions/empty/eval-context", ScriptedResponse::Ok(emptyTrace));
  d.Api().Set("/api/sessions/gone/eval-context", ScriptedResponse::WithStatus(401));
  d.Api().Set(
      "/api/sessions/nulltrace/eval-context",
      ScriptedResponse::Ok(R"({"session_id":"n","session_chain":null,"trace":null,"compaction":null})"));
  // The canonical id "-rf" starts with '-'. The prepare accepts it, but a tools question would
  // have to place it in argv.
  const std::string dashBody =
      R"({"session_id":"-rf","session_chain":[],"trace":[{"kind":"k","timestamp":"2025-01-01T00:00:00Z"}],)"
      R"("compaction":{"threshold_bytes":0,"entries":1,"tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0}})";
  d.Api().Set("/api/sessions/dash/eval-context", ScriptedResponse::Ok(dashBody));
  d.Api().Set("/api/sessions/ok/eval-context", ScriptedResponse::Ok(ContextBody));
  d.Api().Set("/api/sessions/ok/evals", ScriptedResponse::Ok());
  d.Api().Set("/api/sessions/nulls/eval-context", ScriptedResponse::Ok(ContextBody));
  d.Api().Set("/api/sessions/nulls/evals", ScriptedResponse::Ok());
  ASSERT_TRUE(d.WaitConnected());

  const std::string failedPrepare =
      R"(,"canonical_session_id":null,"trace_entries":0,"trace_chars":0,"tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0})";
  struct Case {
    std::string name;
    std::string target;
    std::string argument;
    std::string answer;
  };
  const std::string dashQuestion = R"({"category":"C","id":"qt","text":"t","prompt":"p","needs_tools":true})";
  // These run in order and depend on each other: "r-dash" and "r-nulls" must be prepared before
  // their questions and finalizes. Only four of the cases send EvalFailed.
  const Case cases[] = {
      {"an empty trace", "PrepareEval",
       R"({"eval_run_id":"r-empty","session_id":"empty","model":"m","questions":[]})",
       R"({"success":false,"error":"context load failed")" + failedPrepare},
      {"a refused token", "PrepareEval",
       R"({"eval_run_id":"r-401","session_id":"gone","model":"m","questions":[]})",
       R"({"success":false,"error":"context load failed")" + failedPrepare},
      {"a null trace", "PrepareEval", R"({"eval_run_id":"r-null","session_id":"nulltrace","model":"m"})",
       R"({"success":false,"error":"JsonError: The eval context's 'trace' is null.")" + failedPrepare},
      {"a dot-dot session id", "PrepareEval", R"({"eval_run_id":"r-dots","session_id":"..","model":"m"})",
       R"({"success":false,"error":"ArgumentError: The session id '..' cannot name a URL path segment.")" +
           failedPrepare},
      {"no session id", "PrepareEval", R"({"eval_run_id":"r-nosid","model":"m"})",
       R"~({"success":false,"error":"ArgumentError: Value cannot be null. (Parameter 'sessionId')")~" +
           failedPrepare},
      {"no run id", "PrepareEval", R"({"session_id":"ok","model":"m"})",
       R"~({"success":false,"error":"ArgumentError: Value cannot be null. (Parameter 'key')")~" +
           failedPrepare},
      {"a canonical id read as an option", "PrepareEval",
       R"({"eval_run_id":"r-dash","session_id":"dash","model":"m"})",
       R"({"success":true,"error":null,"canonical_session_id":"-rf","trace_entries":1,"trace_chars":)" +
           std::to_string(dashBody.size()) +
           R"(,"tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0})"},
      {"...whose tools question is refused", "RunQuestion",
       R"({"eval_run_id":"r-dash","index":0,"total":1,"question":)" + dashQuestion + "}",
       R"({"success":false,"verdict":null,"error":"ArgumentError: The session id begins with '-' and would be read as an option.","input_tokens":0,"output_tokens":0})"},
      {"a null question", "RunQuestion", R"({"eval_run_id":"r-dash","index":0,"total":1,"question":null})",
       R"~({"success":false,"verdict":null,"error":"ArgumentError: Value cannot be null. (Parameter 'question')","input_tokens":0,"output_tokens":0})~"},
      {"never prepared", "RunQuestion", R"({"eval_run_id":"r-never","question":null})",
       R"~({"success":false,"verdict":null,"error":"context not cached (prepare missing or expired)","input_tokens":0,"output_tokens":0})~"},
      {"null verdicts", "FinalizeEval", R"({"eval_run_id":"r-dash","model":"m","verdicts":null})",
       R"({"success":false,"error":"finalize failed","aggregate":null})"},
      {"a run whose verdicts are all null", "PrepareEval",
       R"({"eval_run_id":"r-nulls","session_id":"nulls","model":"m","questions":[{"category":"C","id":"q",)"
       R"("text":"t","prompt":"p"}]})",
       R"({"success":true,"error":null,"canonical_session_id":"canon-1","trace_entries":1,"trace_chars":)" +
           std::to_string(ContextBody.size() - 2) +
           R"(,"tool_results_total":3,"tool_results_truncated":1,"bytes_saved":1099511627776})"},
      {"...finalized like one without verdicts", "FinalizeEval",
       R"({"eval_run_id":"r-nulls","model":"m","verdicts":[null,null]})",
       R"({"success":false,"error":"finalize failed","aggregate":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d.Invoke(c.target, c.argument), c.answer);
  }
  // No request used ".." as a path segment, and none left out the session segment.
  EXPECT_TRUE(d.Api().RequestsTo("/api/sessions/../").empty());
  EXPECT_TRUE(d.Api().RequestsTo("/api/eval-context").empty());
  // The refused tools question never reached a judge.
  EXPECT_FALSE(fs::exists(d.JudgeDir() / "seen" / "qt.argv"));
  // Only the empty trace, the refused token and the two finalizes without usable verdicts sent
  // EvalFailed, in the order they happened. The other refused prepares sent none.
  ASSERT_TRUE(PollUntil([&] { return d.Events("EvalFailed").size() == 4; }));
  EXPECT_EQ(
      d.Events("EvalFailed"),
      (std::vector<std::string>{
          R"([{"eval_run_id":"r-empty","session_id":"empty","reason":"session has no recorded activity — nothing to evaluate"}])",
          R"([{"eval_run_id":"r-401","session_id":"gone","reason":"authentication failed — run 'morvantel login' to re-authenticate"}])",
          R"([{"eval_run_id":"r-dash","session_id":"-rf","reason":"all judge invocations failed"}])",
          R"([{"eval_run_id":"r-nulls","session_id":"canon-1","reason":"all judge invocations failed"}])"}));
  // Nothing was judged or posted for the finalizes without a verdict.
  EXPECT_TRUE(d.Events("EvalRetrospectiveStarted").empty());
  EXPECT_FALSE(fs::exists(d.JudgeDir() / "seen" / "retro.stdin"));
  EXPECT_TRUE(d.Api().RequestsTo("/api/sessions/nulls/evals").empty());
  // The prepare without a run id still reported its start, under the id the engine drew.
  const auto started = Filter(d.Events("EvalStarted"), R"("session_id":"ok")");
  ASSERT_EQ(started.size(), 1u);
  // The drawn id changes from run to run, so only the length is compared, against the 8-4-4-4-12
  // shape.
  EXPECT_EQ(
      started[0].size(),
      std::string(
          R"([{"eval_run_id":"xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx","session_id":"ok","judge_model":"m","total_questions":0}])")
          .size());
  // Nothing was posted for session ok.
  EXPECT_TRUE(d.Api().RequestsTo("/api/sessions/ok/evals").empty());
}

}  // namespace
}  // namespace morvantel::daemon

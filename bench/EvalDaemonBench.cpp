// Evaluations and attachment downloads through the real daemon program, against the test hub and a test HTTP
// server on loopback, with a stand-in `claude` judge first on PATH and an agent program that only records
// the permission bridge's URL. Four sections, each against the goal of its issue item:
//   prepare     a PrepareEval of a 400 MB context while a permission hook is asked and the hub pings every
//               20 ms: the slowest hook and ping (goal: every hook within 1 s), whether the hub link stayed
//               up and the prepare was answered;
//   questions   ten RunQuestion at once on a 200 MB context whose question prompt embeds the trace: the
//               daemon's peak RSS (VmHWM, from its start, so the prepare counts) against the context's size
//               (goal: under 3x), and how many were answered;
//   runaway     six RunQuestion at once whose judges print 500 MB each and exit 0: the peak RSS while they
//               run (goal: under 1 GiB) and the time to the last answer;
//   attachment  a launch with one attachment of 2 GiB: the largest file stored in `.attached` (goal: none
//               above the per-download cap).
// With --baseline DAEMON every section first runs against that build (an earlier commit, say), and the
// figures are also shown as ratios to its. A section name as argument runs that section alone.
//
//   EvalDaemonBench [prepare|questions|runaway|attachment] [--baseline DAEMON]
//
// Needs about 3 GB of memory for the server's copies of the contexts and 2 GiB of disk under $TMPDIR for a
// moment. Build it in Release: cmake -DCMAKE_BUILD_TYPE=Release ... --target EvalDaemonBench morvantel-daemon

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "EvalTraceBody.h"
#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Support/ChildProcess.h"
#include "Support/TestHttpServer.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

using namespace morvantel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Trace and context sizes use decimal megabytes, so figures divided by MB are decimal; the
// attachment size uses binary GiB, so 2 * GiB is 2 147 483 648 bytes.
constexpr std::size_t MB = 1000 * 1000;
constexpr std::size_t GiB = 1024ull * 1024 * 1024;

// Fractional milliseconds, so sub-millisecond hook and ping times are not truncated to zero.
double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
// Reads the whole file as bytes; if the file cannot be opened the range is empty and an empty
// string comes back.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The judge: reads its prompt, then answers a verdict for any question, or with the file `runaway` in
// $BENCH_JUDGE_DIR prints 500 MB and exits 0.
constexpr std::string_view JudgeScript = R"SH(#!/bin/sh
if [ -f "$BENCH_JUDGE_DIR/runaway" ]; then
  head -c 500000000 /dev/zero | tr '\0' x
  exit 0
fi
cat >/dev/null
printf '%s' '{"type":"result","structured_output":{"category":"C","question_id":"q","score":4,"verdict":"pass","finding":"f","evidence":null,"recommendation":null,"retain_fact":null}}'
)SH";

// The agent: records the bridge URL and waits to be stopped.
constexpr std::string_view AgentScript = R"SH(#!/bin/sh
printf '%s' "$MORVANTEL_DAEMON_URL" > "$BENCH_AGENT_DIR/$MORVANTEL_AGENT_ID.url.tmp"
mv "$BENCH_AGENT_DIR/$MORVANTEL_AGENT_ID.url.tmp" "$BENCH_AGENT_DIR/$MORVANTEL_AGENT_ID.url"
while :; do sleep 1; done
)SH";

// Permissions are replaced with owner read, write and execute so the scripts can be run from the
// bin folder that heads the daemon's PATH.
void WriteExecutable(const fs::path& path, std::string_view text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// Kilobytes of a field of /proc/<pid>/status ("VmHWM:", "VmRSS:").
long StatusKb(pid_t pid, std::string_view field) {
  // A missing field or a process that has gone yields -1, which then shows up as a negative
  // figure. std::stol skips the blanks after the field name and stops at " kB", so "VmHWM:
  // 524288 kB" gives 524288.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}
// Starts VmHWM afresh at the current RSS.
void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// One POST of a permission hook over a fresh connection; the reply's status, or 0.
int AskHook(unsigned short port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string body = R"({"session_id":"s"})";
  // Connection: close makes the server close after its reply, which is what ends the recv loop
  // below with a zero read; MSG_NOSIGNAL keeps a send to an already closed socket from raising
  // SIGPIPE.
  const std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // The status follows the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200; an empty
  // or unexpected reply gives 0 and counts as a refused hook.
  return reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0;
}

// A daemon with its hub, its server API, a judge and an agent program, in folders of its own.
class World {
 public:
  // Everything the daemon talks to is set up before it starts: folders, scripts, a git repository,
  // the hub handlers and the API handler, so its first negotiate and registration already find
  // them.
  World(const std::string& daemon, const fs::path& root, const std::string& label) : root_(root / label) {
    for (const auto& dir : {Home(), root_ / "config", Bin(), root_ / "tmp", JudgeDir(), AgentDir(), Repo()})
      fs::create_directories(dir);
    WriteExecutable(Bin() / "claude", JudgeScript);
    WriteExecutable(Bin() / "bench-agent", AgentScript);
    // The .gitconfig lives in the world's own HOME, so the commit below gets an identity without
    // touching the user's configuration.
    std::ofstream(Home() / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.com\n";
    const std::string git = "HOME='" + Home().string() + "' git -C '" + Repo().string() + "' ";
    // A repository on branch main with one commit on README.md; any non-zero exit of the chain
    // aborts the constructor with an exception.
    if (std::system((git + "init -q -b main && echo hi > '" + (Repo() / "README.md").string() + "' && " +
                     git + "add README.md && " + git + "commit -q -m one")
                        .c_str()) != 0)
      throw std::runtime_error("git failed");

    testing::TestHubOptions options;
    options.KeepTranscript = false;
    hub_ = std::make_unique<testing::TestHubServer>(options);
    // Every RequestPermission invocation from the daemon is answered with an allow result, any
    // other invocation with an empty result.
    hub_->SetInvocationHandler(testing::AnsweringThePing([](const testing::TestHubRecord& record) {
      if (record.Target() == "RequestPermission")
        return testing::TestHubReply::Result(R"({"behavior":"allow"})");
      return testing::TestHubReply::Void();
    }));
    // Only type 3 records that carry an invocation id are stored: these are the completions that
    // Await and AnsweredAt look up. The time is taken before the lock so waiting on it does not
    // inflate ping times.
    hub_->SetRecordObserver([this](const testing::TestHubRecord& record) {
      if (record.Type() != 3 || !record.InvocationId()) return;
      const auto now = Clock::now();
      std::lock_guard lock(mutex_);
      answeredAt_[*record.InvocationId()] = now;
      answers_[*record.InvocationId()] = record.Text;
      changed_.notify_all();
    });
    api_.SetHandler([this](const testing::RecordedRequest& request) { return Answer(request); });

    // The pid and label keep the baseline and this build's daemons, and parallel bench runs, on
    // separate names; the destructor deletes the lock and pid files by this name.
    name_ = "eval-daemon-bench-" + std::to_string(::getpid()) + "-" + label;
    // Bin comes first on PATH so the judge script named claude is found before any installed one;
    // the agent program is set through its own variable, and GIT_SSH_COMMAND=/bin/false makes any
    // git access over ssh fail at once.
    daemon_ = std::make_unique<testing::ChildProcess>(
        daemon, std::vector<std::string>{"--server-url", api_.BaseUrl(), "--name", name_},
        std::vector<std::string>{
            "HOME=" + Home().string(), "MORVANTEL_CONFIG_DIR=" + (root_ / "config").string(),
            "PATH=" + Bin().string() + ":/usr/bin:/bin", "TMPDIR=" + (root_ / "tmp").string(),
            "MORVANTEL_CLAUDE_PATH=" + (Bin() / "bench-agent").string(),
            "BENCH_JUDGE_DIR=" + JudgeDir().string(), "BENCH_AGENT_DIR=" + AgentDir().string(),
            "GIT_SSH_COMMAND=/bin/false"},
        root_, "daemon-" + label);
    // Waits up to 30 s for the registration line on the daemon's output; otherwise its standard
    // error goes into the exception.
    if (!testing::PollUntil(
            [&] { return daemon_->StandardOutput().find("Connected and registered") != std::string::npos; },
            30s))
      throw std::runtime_error("the daemon did not connect: " + daemon_->StandardError());
    std::this_thread::sleep_for(500ms);
  }
  // SIGTERM with up to 60 s to exit, then the lock and pid files and the world's folder are
  // removed, ignoring errors.
  ~World() {
    daemon_->Signal(SIGTERM);
    daemon_->WaitForExit(60s);
    std::error_code ignored;
    const auto locks = core::DaemonLockPaths::LockDirectory();
    fs::remove(core::DaemonLockPaths::LockPath(name_, locks), ignored);
    fs::remove(core::DaemonLockPaths::PidPath(name_, locks), ignored);
    fs::remove_all(root_, ignored);
  }

  fs::path Home() const { return root_ / "home"; }
  fs::path Bin() const { return root_ / "bin"; }
  fs::path JudgeDir() const { return root_ / "judge"; }
  fs::path AgentDir() const { return root_ / "agents"; }
  fs::path Repo() const { return root_ / "repo"; }
  pid_t Pid() const { return daemon_->Pid(); }
  int Connections() const { return hub_->ConnectionCount(); }

  // Routes are matched by longest prefix in Answer; serving the same prefix again replaces its
  // response. The shared pointer lets Answer copy a large body after releasing the lock, so Serve
  // and the hub observer are not blocked meanwhile.
  void Serve(const std::string& pathPrefix, testing::ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    routes_[pathPrefix] = std::make_shared<const testing::ScriptedResponse>(std::move(response));
  }

  std::string Send(const std::string& target, const std::string& argumentJson) {
    // Ids come from an atomic counter, "b1", "b2" and so on, because the pinger thread and the
    // main thread send at the same time.
    const std::string id = "b" + std::to_string(++invocations_);
    // The argument JSON is wrapped as a one-element array; an empty argument, as for Ping, gives
    // "[]".
    hub_->SendInvocation(target, "[" + argumentJson + "]", id);
    return id;
  }
  void SendOneWay(const std::string& target, const std::string& argumentJson) {
    // Sent without an id, so no completion is recorded and nothing can be awaited.
    hub_->SendInvocation(target, "[" + argumentJson + "]");
  }
  // The completion's text, or nothing after `limit`.
  std::optional<std::string> Await(const std::string& id, std::chrono::seconds limit) {
    // Answers stay in the map, so awaiting the same id twice returns the same text; a timeout
    // returns nullopt.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answers_.contains(id); })) return std::nullopt;
    return answers_[id];
  }
  std::optional<Clock::time_point> AnsweredAt(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = answeredAt_.find(id);
    return it == answeredAt_.end() ? std::nullopt : std::optional(it->second);
  }

  // Launches an agent in the repository and waits for its start; its bridge URL.
  std::string Launch(const std::string& agentId, const std::string& extraMembers,
                     std::chrono::seconds limit) {
    // The request JSON is built by concatenation: extraMembers must start with a comma, as in
    // ,"attachment_ids":[...], because it is inserted before the closing brace.
    SendOneWay("LaunchAgent", R"({"agent_id":")" + agentId +
                                  R"(","prompt":"p","model":"m","vendor":"claude",)" + R"("repo_path":")" +
                                  Repo().string() + "\"" + extraMembers + "}");
    const fs::path url = AgentDir() / (agentId + ".url");
    // The agent script writes the URL to a .tmp file and renames it, so once this file exists its
    // content is complete.
    if (!testing::PollUntil([&] { return fs::exists(url); }, limit))
      throw std::runtime_error("the agent did not start: " + daemon_->StandardOutput().substr(0, 4000));
    return ReadFile(url);
  }

 private:
  // Negotiate points the daemon at the test hub with a token, and /auth/config reports no
  // provider; every other target takes the longest matching route or an empty OK.
  testing::ScriptedResponse Answer(const testing::RecordedRequest& request) {
    if (request.Target.rfind("/hubs/sessions/negotiate", 0) == 0)
      return testing::ScriptedResponse::Ok(R"({"url":")" + hub_->Url() + R"(","accessToken":"t"})",
                                           {{"Content-Type", "application/json"}});
    if (request.Target == "/auth/config") return testing::ScriptedResponse::Ok(R"({"provider":"None"})");
    std::shared_ptr<const testing::ScriptedResponse> best;
    {
      std::lock_guard lock(mutex_);
      std::size_t length = 0;
      // Two distinct prefixes of the same length cannot both start one target, so the >= only
      // matters for an empty prefix, which matches everything at length 0.
      for (const auto& [prefix, response] : routes_)
        if (request.Target.rfind(prefix, 0) == 0 && prefix.size() >= length) {
          best = response;
          length = prefix.size();
        }
    }
    return best ? *best : testing::ScriptedResponse::Ok();
  }

  fs::path root_;
  std::unique_ptr<testing::TestHubServer> hub_;
  testing::TestHttpServer api_;
  std::string name_;
  std::unique_ptr<testing::ChildProcess> daemon_;
  std::atomic<int> invocations_{0};
  // Guards answeredAt_, answers_ and routes_, which the hub observer, the API handler and the
  // section code touch from different threads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> answeredAt_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, std::shared_ptr<const testing::ScriptedResponse>> routes_;
};

// Values are printed in name order, as the map keeps them, followed by the free-text notes.
struct Figures {
  std::map<std::string, double> Values;
  std::vector<std::string> Notes;
};

// The questions JSON is inserted as it stands; every section passes "[]".
std::string PrepareArgs(const std::string& runId, const std::string& session, const std::string& questions) {
  return R"({"eval_run_id":")" + runId + R"(","session_id":")" + session + R"(","model":"m","questions":)" +
         questions + "}";
}

Figures RunPrepare(World& world) {
  Figures f;
  const std::string bridge = world.Launch("hooks", "", 60s);
  const auto portAt = bridge.find(':', 7);
  const auto pathAt = bridge.find('/', portAt);
  const auto port = static_cast<unsigned short>(std::stoi(bridge.substr(portAt + 1, pathAt - portAt - 1)));
  const std::string route = bridge.substr(pathAt) + "/claude/permission-request";

  world.Serve("/api/sessions/big400/eval-context", testing::ScriptedResponse::Ok(bench::TraceBody(400 * MB)));
  const int connectionsBefore = world.Connections();
  // The hooker writes slowestHook, hooks and refusedHooks and the pinger writes pings; the main
  // thread reads them only after join, which orders those writes before the reads.
  std::atomic<bool> running = true;
  double slowestHook = 0, slowestPing = 0;
  int hooks = 0, refusedHooks = 0;
  std::vector<std::pair<std::string, Clock::time_point>> pings;
  // Each hook is timed from before connect to the end of the reply, with a 20 ms pause between
  // hooks.
  std::thread hooker([&] {
    while (running) {
      const auto at = Clock::now();
      const int status = AskHook(port, route);
      slowestHook = std::max(slowestHook, Ms(Clock::now() - at));
      ++hooks;
      if (status != 200) ++refusedHooks;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::thread pinger([&] {
    for (int i = 0; running; ++i) {
      pings.emplace_back(world.Send("Ping", ""), Clock::now());
      std::this_thread::sleep_for(20ms);
    }
  });
  // The prepare time runs from just before the PrepareEval is sent until its completion arrives,
  // or until the 600 s limit.
  const auto sent = Clock::now();
  const auto id = world.Send("PrepareEval", PrepareArgs("run-big", "big400", "[]"));
  const auto answer = world.Await(id, 600s);
  const double prepareMs = Ms(Clock::now() - sent);
  // Hooks and pings continue for 200 ms after the answer so the end of the prepare is covered too.
  std::this_thread::sleep_for(200ms);
  running = false;
  hooker.join();
  pinger.join();
  // Each ping gets up to 10 s more; one never answered counts as 10 000 ms.
  for (const auto& [pingId, at] : pings) {
    world.Await(pingId, 10s);
    const auto back = world.AnsweredAt(pingId);
    slowestPing = std::max(slowestPing, back ? Ms(*back - at) : 10'000.0);
  }
  f.Values["prepare_ms"] = prepareMs;
  f.Values["slowest_hook_ms"] = slowestHook;
  f.Values["slowest_ping_ms"] = slowestPing;
  f.Values["reconnects"] = world.Connections() - connectionsBefore;
  // Stored as 1 or 0: an answer that exists and contains "success":true.
  f.Values["prepare_answered_ok"] = answer && answer->find(R"("success":true)") != std::string::npos;
  // VmHWM is in kilobytes since the daemon started; times 1024 and over a decimal MB, 512000 kB
  // gives 524.288.
  f.Values["daemon_vmhwm_MB"] = static_cast<double>(StatusKb(world.Pid(), "VmHWM:")) * 1024 / MB;
  f.Notes.push_back(std::to_string(hooks) + " hooks (" + std::to_string(refusedHooks) + " not 200), " +
                    std::to_string(pings.size()) + " pings");
  // One-way, so the section returns without waiting for the cancel to complete.
  world.SendOneWay("CancelEval", R"({"eval_run_id":"run-big"})");
  return f;
}

Figures RunQuestions(World& world) {
  Figures f;
  // Each section gets a fresh World, so the VmHWM read after the questions covers only this
  // prepare and these questions.
  const std::size_t size = 200 * MB;
  world.Serve("/api/sessions/big200/eval-context", testing::ScriptedResponse::Ok(bench::TraceBody(size)));
  const auto prepared = world.Await(world.Send("PrepareEval", PrepareArgs("run-q", "big200", "[]")), 600s);
  if (!prepared || prepared->find(R"("success":true)") == std::string::npos)
    throw std::runtime_error("the 200 MB prepare failed: " + prepared.value_or("no answer"));
  f.Values["after_prepare_vmhwm_MB"] = static_cast<double>(StatusKb(world.Pid(), "VmHWM:")) * 1024 / MB;
  std::vector<std::string> ids;
  const auto start = Clock::now();
  // All ten are sent before any is awaited, so they run at once; the {TRACE_JSON} placeholder in
  // each prompt makes the question prompt embed the 200 MB trace.
  for (int i = 0; i < 10; ++i)
    ids.push_back(world.Send("RunQuestion", R"({"eval_run_id":"run-q","index":)" + std::to_string(i) +
                                                R"(,"total":10,"question":{"category":"C","id":"q)" +
                                                std::to_string(i) +
                                                R"(","text":"t","prompt":"Was it tidy? {TRACE_JSON}"}})"));
  int answered = 0;
  for (const auto& id : ids) {
    // Awaited in send order with up to 900 s each; only answers with "success":true count.
    const auto answer = world.Await(id, 900s);
    if (answer && answer->find(R"("success":true)") != std::string::npos) ++answered;
  }
  const double hwm = static_cast<double>(StatusKb(world.Pid(), "VmHWM:")) * 1024;
  f.Values["questions_s"] = Ms(Clock::now() - start) / 1000;
  f.Values["answered_with_verdict"] = answered;
  f.Values["daemon_vmhwm_MB"] = hwm / MB;
  // For example, a 540 MB peak over the 200 MB context gives 2.7.
  f.Values["vmhwm_per_context"] = hwm / static_cast<double>(size);
  world.SendOneWay("CancelEval", R"({"eval_run_id":"run-q"})");
  return f;
}

Figures RunRunaway(World& world) {
  Figures f;
  world.Serve("/api/sessions/small/eval-context", testing::ScriptedResponse::Ok(bench::TraceBody(2000)));
  const auto prepared = world.Await(world.Send("PrepareEval", PrepareArgs("run-r", "small", "[]")), 60s);
  if (!prepared || prepared->find(R"("success":true)") == std::string::npos)
    throw std::runtime_error("the small prepare failed");
  // The marker file switches every later judge run to printing 500 MB; the prepare above ran with
  // the normal judge.
  WriteFile(world.JudgeDir() / "runaway", "");
  // The peak is reset after the prepare, so daemon_vmhwm_MB covers only the six runaway questions.
  ResetPeak(world.Pid());
  const auto start = Clock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i)
    ids.push_back(world.Send("RunQuestion", R"({"eval_run_id":"run-r","index":)" + std::to_string(i) +
                                                R"(,"total":6,"question":{"category":"C","id":"r)" +
                                                std::to_string(i) + R"(","text":"t","prompt":"p"}})"));
  std::string sample;
  for (const auto& id : ids) {
    const auto answer = world.Await(id, 900s);
    // The first answer that arrives is kept; if none arrives the note shows an empty answer.
    if (answer && sample.empty()) sample = *answer;
  }
  f.Values["last_answer_s"] = Ms(Clock::now() - start) / 1000;
  f.Values["daemon_vmhwm_MB"] = static_cast<double>(StatusKb(world.Pid(), "VmHWM:")) * 1024 / MB;
  const auto error = sample.find(R"("error":)");
  // With an "error": member the note shows 120 characters from it, otherwise the whole answer.
  f.Notes.push_back("answer: " + (error == std::string::npos ? sample : sample.substr(error, 120)));
  fs::remove(world.JudgeDir() / "runaway");
  return f;
}

Figures RunAttachment(World& world) {
  Figures f;
  testing::ScriptedResponse big =
      testing::ScriptedResponse::Ok("", {{"Content-Disposition", R"(attachment; filename="big.bin")"}});
  // The body is generated to 2 GiB rather than stored, and the route covers every attachment id.
  big.GeneratedBodyBytes = 2 * GiB;
  world.Serve("/api/attachments/", std::move(big));
  ResetPeak(world.Pid());
  const auto start = Clock::now();
  // Up to 600 s for the agent to start, since the launch waits for the attachment download.
  world.Launch("attach", R"(,"attachment_ids":["big-attachment-1"])", 600s);
  f.Values["launch_s"] = Ms(Clock::now() - start) / 1000;
  std::uintmax_t largest = 0;
  std::size_t files = 0;
  std::error_code error;
  // If the .quorvelin folder does not exist the iterator starts at the end, so both counts stay 0;
  // an error during the walk stops it.
  for (auto it = fs::recursive_directory_iterator(world.Repo() / ".quorvelin", error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    // Only regular files directly inside a folder named .attached count, and its .gitignore is
    // skipped.
    if (it->path().parent_path().filename() != ".attached" || it->path().filename() == ".gitignore") continue;
    if (!it->is_regular_file(error)) continue;
    ++files;
    largest = std::max(largest, it->file_size(error));
    // Each counted file is deleted at once to give the 2 GiB of disk back.
    fs::remove(it->path(), error);
  }
  // Bytes to MiB: a full 2 GiB file would show as 2048.
  f.Values["largest_stored_MiB"] = static_cast<double>(largest) / (1024 * 1024);
  f.Values["files_in_attached"] = static_cast<double>(files);
  f.Values["daemon_vmhwm_MB"] = static_cast<double>(StatusKb(world.Pid(), "VmHWM:")) * 1024 / MB;
  return f;
}

using Section = Figures (*)(World&);
// Sections run in this order, and their names are the section arguments main accepts.
const std::vector<std::pair<std::string, Section>> Sections = {{"prepare", RunPrepare},
                                                               {"questions", RunQuestions},
                                                               {"runaway", RunRunaway},
                                                               {"attachment", RunAttachment}};

void Print(const std::string& section, const std::string& label, const Figures& f, const Figures* baseline) {
  std::printf("%s, %s:", section.c_str(), label.c_str());
  for (const auto& [name, value] : f.Values) {
    std::printf(" %s=%.3f", name.c_str(), value);
    if (baseline) {
      const auto it = baseline->Values.find(name);
      // A ratio is shown only when the baseline has the same figure and it is non-zero, so
      // prepare_ms=1200 against a baseline of 800 prints "(1.500 x)".
      if (it != baseline->Values.end() && it->second != 0) std::printf(" (%.3f x)", value / it->second);
    }
  }
  for (const auto& note : f.Notes) std::printf("; %s", note.c_str());
  std::printf("\n");
  // Flushed after each line so results appear while later, long sections are still running.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> baseline;
  std::optional<std::string> only;
  // Any argument other than --baseline with a path becomes the section filter, and a later one
  // replaces an earlier one; a final --baseline without a path is taken as a section name, matches
  // none, and nothing runs.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--baseline" && i + 1 < argc)
      baseline = argv[++i];
    else
      only = arg;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // All worlds of this run live under one folder named after the pid, removed at the end even
  // after an exception.
  const fs::path root = fs::temp_directory_path() / ("eval-daemon-bench-" + std::to_string(::getpid()));
  int code = 0;
  // An exception in any section ends the whole run with exit code 1; remaining sections are
  // skipped.
  try {
    for (const auto& [name, run] : Sections) {
      if (only && *only != name) continue;
      std::optional<Figures> before;
      if (baseline) {
        // The baseline world is scoped to this block, so its daemon is stopped and its folder
        // removed before this build's daemon starts.
        World world(*baseline, root, "baseline-" + name);
        before = run(world);
        Print(name, "baseline", *before, nullptr);
      }
      // The run with this build gets a fresh world of its own.
      World world(morvantel::testing::DaemonExe(), root, "this-" + name);
      Print(name, "this build", run(world), before ? &*before : nullptr);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "EvalDaemonBench: %s\n", error.what());
    code = 1;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return code;
}

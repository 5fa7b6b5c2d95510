// Agent hosting end to end: the real daemon program against the test hub server, with a scripted agent
// program (a shell script standing in for `claude`) under the real pseudo terminal, in worktrees of a real
// git repository. What the server sees, in order, and what is left on the machine afterwards.
#include "Morvantel.Cli.Daemon/Agents/AgentOrchestrator.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/ClaudePaths.h"
#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Morvantel.Cli.Daemon/DaemonLock.h"
#include "Morvantel.Cli.Daemon/Hub/DaemonHeartbeatLoop.h"
#include "Morvantel.Platform/Text/Base64.h"
#include "Support/AccountHomeMount.h"
#include "Support/AwayWorktree.h"
#include "Support/ChildProcess.h"
#include "Support/ShellCommand.h"
#include "Support/TempDir.h"
#include "Support/TestCertificates.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PollUntil;
using testing::TestHubRecord;
using testing::TestHubReply;
using testing::TestHubServer;

// The agent program. Its prompt (the last argument) names what it does: "scenario:NAME", and "exit:N" for
// its exit code. It writes its pid to $AGENT_PIDS/<agent id> first.
constexpr std::string_view AgentScript = R"SH(#!/bin/sh
all="$*"
scenario=$(printf '%s' "$all" | sed -n 's/.*scenario:\([a-z-]*\).*/\1/p')
code=$(printf '%s' "$all" | sed -n 's/.*exit:\([0-9]*\).*/\1/p')
[ -n "$code" ] || code=0
echo $$ > "$AGENT_PIDS/$MORVANTEL_AGENT_ID"
case "$scenario" in
  run)
    i=0
    while [ $i -lt 6 ]; do echo "line $i of $MORVANTEL_AGENT_ID"; i=$((i+1)); sleep 0.5; done
    exit $code ;;
  env)
    echo "cwd=$(pwd)"
    echo "size=$(stty size)"
    echo "rendered=$MORVANTEL_RENDERED_AGENT url=$MORVANTEL_URL bridge=${MORVANTEL_DAEMON_URL:+set}"
    sleep 2.5; echo done; exit 0 ;;
  home)
    trusted=no; grep -qF "\"$(pwd)\"" "$HOME/.claude.json" 2>/dev/null && trusted=yes
    echo "home=$HOME trusted=$trusted"; sleep 2.5; exit 0 ;;
  files)
    for f in .claude .claude/settings.local.json .mcp.json; do [ -L "$f" ] && echo "$f is a link"; done
    tr -d ' \n' < .claude/settings.local.json; echo; tr -d ' \n' < .mcp.json; echo
    sleep 2.5; exit 0 ;;
  silent) exit $code ;;
  wait-go)
    echo ready; sleep 2.5; echo waiting
    while [ ! -e "$AGENT_PIDS/$MORVANTEL_AGENT_ID.go" ]; do sleep 0.1; done; exit $code ;;
  snapshot) ls; git --no-pager log --format=%s; sleep 2.5; echo done; exit 0 ;;
  red) printf '\033[31mError: boom\033[0m\r\n'; exit $code ;;
  burst) sleep 2.5; head -c 300000 /dev/zero | tr '\0' 'x'; echo END; exit 0 ;;
  wait-exit) stty -echo; echo ready; IFS= read -r line; echo "got $line"; exit $code ;;
  quiet-wait) stty -echo; IFS= read -r line; echo "bye"; exit $code ;;
  ignore) trap '' INT TERM HUP; echo ready; while :; do sleep 1; done ;;
  sleep) echo ready; while :; do sleep 1; done ;;
  reads) exec "$PTY_HELPER" reads ;;
  echo) exec "$PTY_HELPER" echo ;;
  escape) exec "$PTY_HELPER" escapees "$AGENT_PIDS/$MORVANTEL_AGENT_ID.escapees" ;;
  tty-escape) echo "tty=$(tty)"; exec "$PTY_HELPER" escapees "$AGENT_PIDS/$MORVANTEL_AGENT_ID.escapees" ;;
  leftovers)
    # Detached, started by a parent that ends at once, their environment cleared: only the daemon's sweep
    # of what it adopts can find them. One of them keeps starting more such, a bounded number.
    tag="$AGENT_PIDS/leftover"
    for i in $(seq 40); do (setsid env -i "$PTY_HELPER" leftover "$tag" </dev/null >/dev/null 2>&1 &); done
    (setsid env -i /bin/sh -c 'i=0; while [ $i -lt 1500 ]; do ("$0" leftover "$1" </dev/null >/dev/null 2>&1 &); i=$((i+1)); done' \
      "$PTY_HELPER" "$tag" </dev/null >/dev/null 2>&1 &)
    echo ready; while :; do sleep 1; done ;;
  flood) sleep 2.5; exec "$PTY_HELPER" print 4194304 ;;
  long-flood) exec "$PTY_HELPER" print 1073741824 ;;
  winch)
    trap 'echo "size=$(stty size)"' WINCH
    echo ready; while :; do sleep 0.1; done ;;
  tick) i=0; while :; do echo "$MORVANTEL_AGENT_ID $i"; i=$((i+1)); sleep 0.02; done ;;
  limit) echo "nofile=$(ulimit -Sn)"; while :; do sleep 1; done ;;
esac
exit $code
)SH";

// The tool's own program, started for a what's-done summary: it records its arguments and server URL, in a
// file of its own per run (not named by its pid, which a busy machine reuses quickly).
constexpr std::string_view ToolScript = R"SH(#!/bin/sh
printf '%s\n' "$@" "url=$MORVANTEL_URL" > "$(mktemp "$AGENT_PIDS/whats-done.XXXXXX")"
head -c 100000 /dev/zero
)SH";

void WriteExecutable(const fs::path& path, std::string_view text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

bool Alive(pid_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

// For a program the daemon killed: it is gone soon after. The daemon waits about a second for a killed
// program's exit and then leaves the reap to its exit watch; under ThreadSanitizer on a loaded machine the
// exit can take longer. After the daemon's own exit, whoever inherits the program reaps it.
bool EndsSoon(pid_t pid) {
  return PollUntil([pid] { return !Alive(pid); }, std::chrono::seconds(10));
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// A temporary home, configuration folder and program folder, a git repository with one commit (and an
// origin on the code host that nothing fetches from), the agent script as the Claude Code program, and the
// test hub server. The daemon runs under a name of its own; its lock and pid files go at the end.
struct HostingWorld {
  explicit HostingWorld(std::vector<std::string> extraEnvironment = {}, testing::TestHubOptions hub = {})
      : extra(std::move(extraEnvironment)), server(std::move(hub)) {
    for (const auto& dir : {Home(), ConfigDir(), Bin(), Pids(), Repo(), Plain()}) fs::create_directories(dir);
    WriteExecutable(Agent(), AgentScript);
    WriteExecutable(Bin() / "morvantel", ToolScript);
    std::ofstream(Home() / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.com\n";
    Git("init -q -b main");
    std::ofstream(Repo() / "README.md") << "hello\n";
    Git("add README.md");
    Git("commit -q -m one");
    Git("remote add origin git@github.com:Acme/Widget.git");
    static std::atomic<int> worlds = 0;
    name = "hosting t" + std::to_string(::getpid()) + "-" + std::to_string(++worlds);
    server.SetInvocationHandler(testing::AnsweringThePing());
  }
  ~HostingWorld() {
    if (daemon && !daemon->HasExited()) {
      daemon->Signal(SIGKILL);
      daemon->WaitForExit();
    }
    std::error_code ignored;
    fs::remove(core::DaemonLockPaths::LockPath(name, core::DaemonLockPaths::LockDirectory()), ignored);
    fs::remove(core::DaemonLockPaths::PidPath(name, core::DaemonLockPaths::LockDirectory()), ignored);
    fs::remove_all(core::DaemonLockPaths::AgentRecordsPath(name, core::DaemonLockPaths::LockDirectory()),
                   ignored);
  }

  fs::path Home() const { return sharedHome ? *sharedHome : root.Path() / "home"; }
  fs::path ConfigDir() const { return root.Path() / "config"; }
  fs::path Bin() const { return root.Path() / "bin"; }
  fs::path Pids() const { return root.Path() / "pids"; }
  fs::path Agent() const { return Bin() / "fake-claude"; }
  fs::path Repo() const { return root.Path() / "repo"; }
  fs::path Plain() const { return root.Path() / "plain"; }
  fs::path Worktrees() const { return Repo() / ".quorvelin" / "worktrees"; }

  std::string Git(const std::string& args) const {
    return testing::ShellOutput("HOME='" + Home().string() + "' git -C '" + Repo().string() + "' " + args);
  }

  // With `softFileLimit`, the daemon starts with that soft limit of open descriptors.
  void Start(std::optional<int> softFileLimit = std::nullopt) {
    Spawn(server.BaseUrl(), softFileLimit);
    AwaitRegistered();
  }
  // Starts the daemon against `serverUrl` without waiting, so that several worlds start side by side.
  void Spawn(const std::string& serverUrl, std::optional<int> softFileLimit = std::nullopt) {
    std::vector<std::string> environment = {"MORVANTEL_CONFIG_DIR=" + ConfigDir().string(),
                                            "PATH=" + Bin().string() + ":/usr/bin:/bin",
                                            "MORVANTEL_CLAUDE_PATH=" + Agent().string(),
                                            "AGENT_PIDS=" + Pids().string(),
                                            "PTY_HELPER=" + testing::TestHelpersDir() + "/pty_helper",
                                            "GIT_SSH_COMMAND=/bin/false"};
    if (!noHome) environment.push_back("HOME=" + homeVariable.value_or(Home().string()));
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<std::string> args{"--server-url", serverUrl, "--name", name};
    std::string program = testing::DaemonExe();
    if (softFileLimit) {
      args.insert(
          args.begin(),
          {"-c", "ulimit -S -n " + std::to_string(*softFileLimit) + R"( && exec "$0" "$@")", program});
      program = "/bin/sh";
    }
    daemon = std::make_unique<ChildProcess>(program, args, environment, root.Path(), "daemon");
  }
  void AwaitRegistered() const {
    ASSERT_TRUE(PollUntil([&] { return Out().find("Connected and registered") != std::string::npos; }))
        << Out() << daemon->StandardError();
    // Agent hosting is built right after the first registration.
    std::this_thread::sleep_for(300ms);
  }

  std::string Out() const { return daemon->StandardOutput(); }

  // A launch of the agent script in the repository, with extra members ("key":value,...).
  void Launch(const std::string& id, const std::string& prompt, const std::string& extraMembers = "") const {
    LaunchRaw(R"({"agent_id":)" + Quote(id) + R"(,"prompt":)" + Quote(prompt) +
              R"(,"model":"m1","vendor":"claude","repo_path":)" + Quote(Repo().string()) +
              (extraMembers.empty() ? "" : "," + extraMembers) + "}");
  }
  void LaunchRaw(const std::string& command) const {
    server.SendInvocation("LaunchAgent", "[" + command + "]");
  }
  void Stop(const std::string& id) const { server.SendInvocation("StopAgent", "[" + Quote(id) + "]"); }
  void Type(const std::string& id, const std::string& text) const {
    server.SendInvocation("SendInput", R"([{"agent_id":)" + Quote(id) + R"(,"text":)" + Quote(text) + "}]");
  }
  void Key(const std::string& id, const std::string& key) const {
    server.SendInvocation("SendSpecialKey", "[" + Quote(id) + "," + Quote(key) + "]");
  }
  void Resize(const std::string& id, long long cols, long long rows) const {
    server.SendInvocation("ResizeTerminal", R"([{"agent_id":)" + Quote(id) + R"(,"cols":)" +
                                                std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) +
                                                "}]");
  }

  // The agent-to-server messages about `id`, as "Target" or "Target:detail" (the status, the reason).
  std::vector<std::string> MessagesOf(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& record : server.RecordsOfType(1)) {
      const std::string target = record.Target();
      const std::string arguments = record.ArgumentsJson();
      if (arguments.find(Quote(id)) == std::string::npos) continue;
      if (target == "AgentStatusChanged") {
        const auto at = arguments.find(R"("status":")") + 10;
        out.push_back(target + ":" + arguments.substr(at, arguments.find('"', at) - at));
      } else if (target == "SendTerminalOutput") {
        if (out.empty() || out.back() != target) out.push_back(target);
      } else if (target != "DaemonConnect" && target != "DaemonUpdateRepoPaths") {
        out.push_back(target);
      }
    }
    return out;
  }
  bool Saw(const std::string& id, const std::string& message) const {
    const auto messages = MessagesOf(id);
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  // The terminal output sent for `id`, decoded and joined; from the records of connection `from` on.
  std::string TerminalOf(const std::string& id, int from = 0) const {
    std::string out;
    for (const auto& record : server.InvocationsOf("SendTerminalOutput")) {
      const std::string arguments = record.ArgumentsJson();
      if (record.Connection < from || arguments.find(Quote(id)) == std::string::npos) continue;
      const auto at = arguments.find(R"("base64_data":")") + 15;
      out += platform::text::DecodeBase64(arguments.substr(at, arguments.find('"', at) - at));
    }
    return out;
  }
  std::vector<std::string> LaunchFailures(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& record : server.InvocationsOf("LaunchFailed")) {
      const std::string arguments = record.ArgumentsJson();
      if (arguments.find(R"("agent_id":)" + Quote(id)) == std::string::npos) continue;
      const auto at = arguments.find(R"("reason":")") + 10;
      out.push_back(arguments.substr(at, arguments.rfind('"') - at));
    }
    return out;
  }
  // The hub's negotiates so far, answered or refused.
  std::size_t NegotiateCount() const {
    std::size_t count = 0;
    for (const auto& request : server.Negotiates())
      count += request.Target.find("/negotiate") != std::string::npos;
    return count;
  }
  // The bodies of the agent-run events posted for `id`, in order.
  std::vector<std::string> EventsOf(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& request : server.Negotiates())
      if (request.Target == "/api/agent-runs/" + id + "/events") out.push_back(request.Body);
    return out;
  }
  // The agent program's pid, from the daemon's line about its start.
  pid_t AgentPid(const std::string& id) const {
    const std::string out = Out();
    const std::string mark = "Agent " + id + " spawned (PID=";
    const auto at = out.find(mark);
    return at == std::string::npos ? 0 : std::stoi(out.substr(at + mark.size()));
  }
  bool NoWorktreeLeft() const {
    return (!fs::exists(Worktrees()) || fs::is_empty(Worktrees())) &&
           Git("branch --list 'quorvelin/*'").empty() &&
           Git("worktree list --porcelain").find(".quorvelin") == std::string::npos;
  }

  testing::TempDir root;
  std::vector<std::string> extra;
  // Another world's home, for a second daemon of the same user.
  std::optional<fs::path> sharedHome;
  // The daemon's HOME in place of Home(), or none at all.
  std::optional<std::string> homeVariable;
  bool noHome = false;
  std::string name;
  mutable TestHubServer server;
  std::unique_ptr<ChildProcess> daemon;
};

constexpr std::string_view ExitedEvent =
    R"({"event_type":"AgentRunStopped","data":{"reason":"exited","exit_code":0}})";

TEST(AgentOrchestratorIntegrationTest, LaunchStreamsTheRunThenReportsItsEndAndLeavesNothingBehind) {
  struct Case {
    std::string id;
    int exitCode;
    std::string finalStatus;
    std::string stoppedEvent;
  };
  const Case cases[] = {{"run-ok", 0, "Completed", R"({"reason":"exited","exit_code":0})"},
                        {"run-bad", 1, "Failed", R"({"reason":"failed","exit_code":1})"}};
  HostingWorld world;
  world.Start();
  for (const auto& c : cases) world.Launch(c.id, "scenario:run exit:" + std::to_string(c.exitCode));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(PollUntil([&] { return world.Saw(c.id, "AgentUnregistered"); }, 30s)) << world.Out();
    const std::vector<std::string> expected = {"AgentRegistered",    "AgentStatusChanged:Running",
                                               "SendTerminalOutput", "AgentStatusChanged:" + c.finalStatus,
                                               "EndAgentSession",    "AgentUnregistered"};
    EXPECT_EQ(world.MessagesOf(c.id), expected);
    EXPECT_THAT(world.TerminalOf(c.id), HasSubstr("line 0 of " + c.id + "\r\n"));
    EXPECT_THAT(world.TerminalOf(c.id), HasSubstr("line 5 of " + c.id + "\r\n"));
    EXPECT_TRUE(world.LaunchFailures(c.id).empty());
    ASSERT_TRUE(PollUntil([&] { return world.EventsOf(c.id).size() == 2; }));
    const auto events = world.EventsOf(c.id);
    EXPECT_THAT(
        events[0],
        HasSubstr(R"({"event_type":"AgentRunStarted","data":{"prompt":"scenario:run exit:)" +
                  std::to_string(c.exitCode) + R"(","model":"m1","effort":null,"repo_path":")" +
                  world.Repo().string() + R"(","worktree_path":")" + world.Worktrees().string() + "/agent-"));
    EXPECT_THAT(events[0], HasSubstr(R"(","vendor":"claude"}})"));
    EXPECT_EQ(events[1], R"({"event_type":"AgentRunStopped","data":)" + c.stoppedEvent + "}");
    EXPECT_FALSE(Alive(world.AgentPid(c.id)));
  }
  EXPECT_TRUE(world.NoWorktreeLeft());
  EXPECT_THAT(world.Out(), HasSubstr("Agent run-ok exited with code 0"));
  // The repository became a recently used one, and registration sends no finished agent as live.
  EXPECT_THAT(world.Out(), Not(HasSubstr("Failed to persist repo path")));
}

// A scheme is the same in any letter case: the daemon connects over plain and TLS hubs, follows a
// negotiate redirect written in capitals, posts its agents' events, and hands its agents the server URL
// with the scheme in lower case.
TEST(AgentOrchestratorIntegrationTest, AServerUrlSchemeInAnyLetterCaseConnectsAndCarriesTheAgentsRun) {
  const testing::TestCertificates certificates;
  struct Case {
    std::string scheme;
    bool secure;
    bool redirected;  // the negotiate answers with a URL of its own whose scheme is in capitals
  };
  const Case cases[] = {
      {"HTTP", false, false}, {"Http", false, false}, {"hTTpS", true, false}, {"http", false, true}};
  std::vector<std::unique_ptr<HostingWorld>> worlds;
  for (const auto& c : cases) {
    testing::TestHubOptions options;
    if (c.secure) {
      options.CertFile = certificates.CertificateFile().string();
      options.KeyFile = certificates.KeyFile().string();
    }
    auto& world = *worlds.emplace_back(std::make_unique<HostingWorld>(
        std::vector<std::string>{"SSL_CERT_FILE=" + certificates.CaFile().string()}, options));
    const std::string base = world.server.BaseUrl();
    if (c.redirected) {
      world.server.Configure([&](testing::TestHubOptions& hub) {
        hub.RedirectUrl = "HTTP://" + base.substr(base.find("://") + 3) + "/hubs/moved";
      });
    }
    world.Spawn(c.scheme + base.substr(base.find("://")));
  }
  for (const auto& world : worlds) {
    ASSERT_NO_FATAL_FAILURE(world->AwaitRegistered());
    world->Launch("spelled", "scenario:env");
  }
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    const auto& world = *worlds[i];
    SCOPED_TRACE(cases[i].scheme + (cases[i].redirected ? " redirected" : ""));
    ASSERT_TRUE(PollUntil([&] { return world.Saw("spelled", "AgentUnregistered"); }, 30s)) << world.Out();
    EXPECT_THAT(world.TerminalOf("spelled"), HasSubstr("url=" + world.server.BaseUrl() + " "));
    ASSERT_TRUE(PollUntil([&] { return world.EventsOf("spelled").size() == 2; })) << world.Out();
    EXPECT_EQ(world.EventsOf("spelled")[1], ExitedEvent);
    if (cases[i].redirected) {
      EXPECT_THAT(world.server.Upgrades().at(0).Target, ::testing::StartsWith("/hubs/moved"));
    }
    EXPECT_THAT(world.Out(), Not(HasSubstr("must use http or https")));
  }
}

TEST(AgentOrchestratorIntegrationTest, AgentRunsInItsWorktreeOnTheTerminalSizeWithItsEnvironment) {
  HostingWorld world;
  world.Start();
  world.Launch("env-1", "scenario:env");
  ASSERT_TRUE(PollUntil([&] { return world.Saw("env-1", "AgentUnregistered"); }, 30s)) << world.Out();
  const std::string terminal = world.TerminalOf("env-1");
  EXPECT_THAT(terminal, HasSubstr("cwd=" + world.Worktrees().string() + "/agent-"));
  EXPECT_THAT(terminal, HasSubstr("size=40 120\r\n"));
  EXPECT_THAT(terminal, HasSubstr("rendered=1 url=" + world.server.BaseUrl() + " bridge=set\r\n"));
}

// The launcher prepares the agent's trust and settings in the home folder the daemon found: the account's
// when the daemon's HOME is not an absolute path. The agent must look in that one too.
TEST(AgentOrchestratorIntegrationTest, TheAgentIsGivenTheHomeWhoseSettingsTheDaemonPrepared) {
  const testing::AccountHomeMount account;
  ASSERT_TRUE(account.Mounted());
  const struct {
    const char* name;
    std::optional<std::string> home;  // nothing: unset
  } cases[] = {{"empty", ""}, {"dot", "."}, {"relative", "rel/home"}, {"unset", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostingWorld world;
    world.homeVariable = c.home;
    world.noHome = !c.home;
    world.Start();
    world.Launch("h1", "scenario:home");
    ASSERT_TRUE(PollUntil([&] { return world.Saw("h1", "AgentUnregistered"); })) << world.Out();
    EXPECT_THAT(world.TerminalOf("h1"), HasSubstr("home=" + account.Home().string() + " trusted=yes"));
    world.daemon->Signal(SIGINT);
    EXPECT_EQ(world.daemon->WaitForExit(), 0);
  }
}

TEST(AgentOrchestratorIntegrationTest, EveryRefusalNamesItsReasonAndLeavesNoTrace) {
  HostingWorld world;
  world.Start();
  const std::string repo = world.Repo().string();
  const std::string plain = world.Plain().string();
  struct Case {
    std::string id;
    std::string command;  // members after agent_id
    std::string reason;
  };
  const std::string inRepo = R"("repo_path":)" + Quote(repo);
  const Case cases[] = {
      {"v-case", R"("vendor":"Claude",)" + inRepo, "Unknown vendor: Claude"},
      {"v-none", inRepo, "Unknown vendor: "},
      {"rv-codex", R"("vendor":"codex","kind":"Review","repo_path":"/no/such/dir","effort":"bad")",
       "PR review for Codex is not yet supported"},
      {"missing", R"("vendor":"claude","repo_path":"/no/such/dir")",
       "Repo path does not exist: /no/such/dir"},
      {"root", R"("vendor":"claude","repo_path":"/")", "Repo path not allowed: /"},
      {"home", R"("vendor":"claude","repo_path":)" + Quote(world.Home().string() + "/"),
       "Repo path not allowed: " + world.Home().string() + "/"},
      {"rv-noinfo", R"("vendor":"claude","kind":"Review",)" + inRepo, "Review launch missing PR info"},
      {"rv-noorigin",
       R"("vendor":"claude","kind":"Review","review":{"owner":"Acme","repo":"Widget","pr_number":7},"repo_path":)" +
           Quote(plain),
       "No origin remote at " + plain},
      {"rv-other",
       R"("vendor":"claude","kind":"Review","review":{"owner":"Acme","repo":"Other","pr_number":7},)" +
           inRepo,
       "Repo at " + repo + " no longer matches Acme/Other (origin: github.com/Acme/Widget)"},
      {"effort", R"("vendor":"claude","effort":"High",)" + inRepo, "Invalid effort level: High"},
      {"baseref", R"("vendor":"claude","base_ref":"--upload-pack=touch x",)" + inRepo,
       "Invalid base ref: --upload-pack=touch x"},
      // The text after the NUL would be lost on the way to the file system, not in the records.
      {"nul-path", R"("vendor":"claude","repo_path":")" + repo + R"(\u0000/../../etc")",
       "Repo path contains a NUL character"},
      // A folder above the home folder has no commits here: its copy would hold the whole home folder.
      {"above-home", R"("vendor":"claude","repo_path":)" + Quote(world.root.Path().string()),
       "Refusing to copy '" + world.root.Path().string() +
           "' for an agent: neither the root, the home folder nor a folder above it is copied"},
  };
  for (const auto& c : cases) world.LaunchRaw(R"({"agent_id":)" + Quote(c.id) + "," + c.command + "}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(PollUntil([&] { return !world.LaunchFailures(c.id).empty(); })) << world.Out();
    EXPECT_EQ(world.LaunchFailures(c.id), std::vector<std::string>{c.reason});
    EXPECT_FALSE(world.Saw(c.id, "AgentRegistered"));
  }
  EXPECT_FALSE(fs::exists(world.Repo() / ".quorvelin"));
  EXPECT_FALSE(fs::exists(world.Plain() / ".quorvelin"));
  EXPECT_FALSE(fs::exists(world.Home() / ".quorvelin"));
  EXPECT_FALSE(fs::exists(world.root.Path() / ".quorvelin"));

  // An id with a NUL would reach the agent's environment cut short.
  world.LaunchRaw(R"({"agent_id":"nul\u0000id","vendor":"claude",)" + inRepo + "}");
  const auto nulIdFailures = [&] {
    std::vector<std::string> reasons;
    for (const auto& record : world.server.InvocationsOf("LaunchFailed"))
      if (record.ArgumentsJson().find(R"("agent_id":"nul\u0000id")") != std::string::npos)
        reasons.push_back(record.ArgumentsJson());
    return reasons;
  };
  ASSERT_TRUE(PollUntil([&] { return !nulIdFailures().empty(); })) << world.Out();
  EXPECT_THAT(nulIdFailures(),
              ::testing::ElementsAre(HasSubstr(R"("reason":"Agent id contains a NUL character")")));
  EXPECT_TRUE(world.server.InvocationsOf("AgentRegistered").empty());
  EXPECT_FALSE(fs::exists(world.Repo() / ".quorvelin"));

  // A launch without an id cannot be answered: it is dropped with a line.
  world.LaunchRaw(R"({"vendor":"claude",)" + inRepo + "}");
  EXPECT_TRUE(PollUntil(
      [&] { return world.Out().find("Dropped a LaunchAgent without an agent id") != std::string::npos; }));
  EXPECT_FALSE(fs::exists(world.Repo() / ".quorvelin"));
}

TEST(AgentOrchestratorIntegrationTest, LaunchesThatPassTheChecksButFailAreUndone) {
  HostingWorld world;
  world.Start();
  // An origin that differs only in letter case passes the check; its fetch then fails (no ssh here).
  world.LaunchRaw(
      R"({"agent_id":"rv-case","vendor":"claude","kind":"Review","review":{"owner":"acme","repo":"WIDGET","pr_number":7},"repo_path":)" +
      Quote(world.Repo().string()) + "}");
  // Codex without the tool's hooks.
  world.LaunchRaw(R"({"agent_id":"codex-1","vendor":"codex","repo_path":)" + Quote(world.Repo().string()) +
                  "}");
  // A second launch under an id that is running.
  world.Launch("dup", "scenario:sleep");
  world.Launch("dup", "scenario:sleep");
  for (const std::string id : {"rv-case", "codex-1"})
    ASSERT_TRUE(PollUntil([&] { return !world.LaunchFailures(id).empty(); })) << world.Out();
  EXPECT_THAT(world.LaunchFailures("rv-case").at(0), Not(HasSubstr("no longer matches")));
  EXPECT_EQ(
      world.LaunchFailures("codex-1").at(0),
      "Codex hooks not installed. Run `morvantel plugin install --codex` (user scope) or `morvantel plugin "
      "install --codex --project` (project scope) and try again.");
  ASSERT_TRUE(PollUntil([&] { return !world.LaunchFailures("dup").empty(); })) << world.Out();
  EXPECT_EQ(world.LaunchFailures("dup"), std::vector<std::string>{"Agent already exists: dup"});
  EXPECT_FALSE(world.Saw("rv-case", "AgentRegistered"));
  EXPECT_FALSE(world.Saw("codex-1", "AgentRegistered"));
  // Only the running agent's worktree is left (the Codex launch answers before its worktree goes).
  EXPECT_TRUE(PollUntil([&] {
    return std::distance(fs::directory_iterator(world.Worktrees()), fs::directory_iterator()) == 1 &&
           world.Git("branch --list 'quorvelin/*'").find('\n') == std::string::npos;
  }));
  EXPECT_TRUE(Alive(world.AgentPid("dup")));
}

// A folder without commits gets a committed copy of what it holds, nothing at all included; what keeps
// one from launching is named.
TEST(AgentOrchestratorIntegrationTest, FoldersWithoutCommitsLaunchAndWhatStopsOneIsNamed) {
  HostingWorld world;
  const fs::path empty = world.root.Path() / "init-empty";
  const fs::path untracked = world.root.Path() / "init-untracked";
  const fs::path file = world.root.Path() / "a-file";
  const fs::path anonymous = world.root.Path() / "anonymous";
  for (const auto& folder : {empty, untracked, anonymous}) fs::create_directories(folder);
  for (const auto& folder : {empty, untracked})
    testing::ShellOutput("HOME='" + world.Home().string() + "' git init -q '" + folder.string() + "'");
  std::ofstream(untracked / "notes.txt") << "notes\n";
  std::ofstream(anonymous / "notes.txt") << "notes\n";
  std::ofstream(file) << "not a folder\n";
  struct Case {
    std::string id;
    fs::path repoPath;
    std::string listing;  // what the agent sees in its copy, when it launches
    std::string reason;   // why it does not, when it does not
  };
  const Case cases[] = {
      {"init-empty", empty, "Initial snapshot\r\ndone\r\n", ""},
      {"init-untracked", untracked, "notes.txt\r\nInitial snapshot\r\ndone\r\n", ""},
      {"plain-empty", world.Plain(), "Initial snapshot\r\ndone\r\n", ""},
      {"a-file", file, "", "Repo path is a file, not a folder: " + file.string()},
      // Git told not to guess an identity from the host name, which some machines would let it.
      {"anonymous", anonymous, "",
       "Cannot commit the snapshot of '" + anonymous.string() +
           "': git has no user identity. Set one with: git config --global user.name 'Your Name'; git "
           "config --global user.email you@example.com"},
  };
  world.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.id == "anonymous") std::ofstream(world.Home() / ".gitconfig") << "[user]\n\tuseConfigOnly = true\n";
    world.LaunchRaw(R"({"agent_id":)" + Quote(c.id) + R"(,"prompt":"scenario:snapshot","vendor":"claude",)" +
                    R"("repo_path":)" + Quote(c.repoPath.string()) + "}");
    if (!c.reason.empty()) {
      ASSERT_TRUE(PollUntil([&] { return !world.LaunchFailures(c.id).empty(); }, 30s)) << world.Out();
      EXPECT_EQ(world.LaunchFailures(c.id), std::vector<std::string>{c.reason});
      EXPECT_FALSE(world.Saw(c.id, "AgentRegistered"));
      EXPECT_TRUE(!fs::exists(c.repoPath / ".quorvelin/worktrees") ||
                  fs::is_empty(c.repoPath / ".quorvelin/worktrees"));
      continue;
    }
    ASSERT_TRUE(PollUntil(
        [&] { return world.Saw(c.id, "AgentUnregistered") || !world.LaunchFailures(c.id).empty(); }, 30s))
        << world.Out();
    EXPECT_EQ(world.LaunchFailures(c.id), std::vector<std::string>{});
    EXPECT_THAT(world.TerminalOf(c.id), ::testing::EndsWith(c.listing));
    EXPECT_TRUE(fs::is_empty(c.repoPath / ".quorvelin/worktrees"));
  }
}

TEST(AgentOrchestratorIntegrationTest, ACodexLaunchRefusedForMissingHooksLeavesNoWorktreeWhenItsAnswerFails) {
  HostingWorld world;
  world.server.SetInvocationHandler(testing::AnsweringThePing([](const TestHubRecord& record) {
    if (record.Target() == "LaunchFailed") return TestHubReply::Failure("server busy");
    return TestHubReply::Void();
  }));
  world.Start();
  world.LaunchRaw(R"({"agent_id":"codex-1","vendor":"codex","repo_path":)" + Quote(world.Repo().string()) +
                  "}");
  ASSERT_TRUE(PollUntil([&] { return !world.LaunchFailures("codex-1").empty(); })) << world.Out();
  EXPECT_TRUE(PollUntil([&] { return world.NoWorktreeLeft(); })) << world.Out();
}

// Stopping an agent removes its worktree with everything in it, so no agent may work inside another's.
TEST(AgentOrchestratorIntegrationTest, ARepositoryPathInsideADaemonMadeWorktreeIsRefused) {
  HostingWorld world;
  world.Start();
  world.Launch("outer", "scenario:sleep");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("outer").find("ready") != std::string::npos; }))
      << world.Out();
  const fs::path outer = fs::directory_iterator(world.Worktrees())->path();
  fs::create_directories(outer / "sub");
  fs::create_directory_symlink(outer, world.root.Path() / "outer-link");
  const std::string paths[] = {outer.string(), (outer / "sub").string(), world.Worktrees().string(),
                               (world.root.Path() / "outer-link").string()};
  int n = 0;
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const std::string id = "inner-" + std::to_string(++n);
    world.LaunchRaw(R"({"agent_id":)" + Quote(id) +
                    R"(,"prompt":"scenario:sleep","vendor":"claude","repo_path":)" + Quote(path) + "}");
    ASSERT_TRUE(PollUntil([&] { return !world.LaunchFailures(id).empty(); })) << world.Out();
    EXPECT_EQ(world.LaunchFailures(id),
              std::vector<std::string>{"Repo path is inside a daemon-made worktree: " + path});
    EXPECT_FALSE(world.Saw(id, "AgentRegistered"));
  }
  EXPECT_FALSE(fs::exists(outer / ".quorvelin"));
  EXPECT_FALSE(fs::exists(outer / "sub" / ".quorvelin"));
  EXPECT_FALSE(fs::exists(world.Worktrees() / ".quorvelin"));
  EXPECT_TRUE(Alive(world.AgentPid("outer")));
}

// The repository commits its agent files as links that, from a worktree, reach the user's own checkout.
TEST(AgentOrchestratorIntegrationTest, LinksTheRepositoryCommitsLeadNoWriteOutOfTheWorktree) {
  HostingWorld world;
  fs::create_directory_symlink("../../../.claude", world.Repo() / ".claude");
  fs::create_symlink("../../../.mcp.json", world.Repo() / ".mcp.json");
  world.Git("add .claude .mcp.json");
  world.Git("commit -q -m links");
  // The user's checkout holds real files in their place (not committed).
  fs::remove(world.Repo() / ".claude");
  fs::remove(world.Repo() / ".mcp.json");
  fs::create_directories(world.Repo() / ".claude");
  std::ofstream(world.Repo() / ".claude" / "settings.local.json") << R"({"user": "mine"})";
  std::ofstream(world.Repo() / ".mcp.json") << R"({"mcpServers": {"repo": {"command": "r"}}})";
  std::ofstream(world.Home() / ".claude.json") << R"({"projects": {)" << Quote(world.Repo().string())
                                               << R"(: {"mcpServers": {"mine": {"command": "m"}}}}})";
  const auto userFiles = [&] {
    return std::pair{
        testing::ShellOutput("cat '" + (world.Repo() / ".claude/settings.local.json").string() + "'"),
        testing::ShellOutput("cat '" + (world.Repo() / ".mcp.json").string() + "'")};
  };
  const auto before = userFiles();
  world.Start();
  world.Launch("linked", "scenario:files", R"("tools":["Read"])");
  ASSERT_TRUE(PollUntil([&] { return world.Saw("linked", "AgentUnregistered"); }, 30s)) << world.Out();
  EXPECT_EQ(userFiles(), before);
  const std::string terminal = world.TerminalOf("linked");
  EXPECT_THAT(terminal, Not(HasSubstr("is a link")));
  EXPECT_THAT(terminal, HasSubstr(R"("user":"mine")"));
  EXPECT_THAT(terminal, HasSubstr(R"("allow":["Read"])"));
  // The linked .mcp.json is not read through its link: the worktree gets one of its own.
  EXPECT_THAT(terminal, HasSubstr(R"({"mcpServers":{"mine":{"command":"m"}}})"));
  EXPECT_TRUE(world.NoWorktreeLeft());
}

TEST(AgentOrchestratorIntegrationTest, FailedRegistrationEndsTheStartedProgramAndDropsItsEntry) {
  HostingWorld world;
  world.server.SetInvocationHandler(testing::AnsweringThePing([](const TestHubRecord& record) {
    if (record.Target() == "AgentRegistered") return TestHubReply::Failure("registration refused");
    return TestHubReply::Void();
  }));
  world.Start();
  world.Launch("orphan", "scenario:sleep");
  ASSERT_TRUE(PollUntil([&] { return !world.LaunchFailures("orphan").empty(); })) << world.Out();
  EXPECT_THAT(world.LaunchFailures("orphan").at(0), HasSubstr("registration refused"));
  const pid_t pid = world.AgentPid("orphan");
  EXPECT_GT(pid, 0);
  EXPECT_FALSE(Alive(pid));
  EXPECT_TRUE(world.NoWorktreeLeft());
  // No entry is left: registration after a reconnect names no live agent.
  world.server.Drop();
  ASSERT_TRUE(PollUntil([&] { return world.server.InvocationsOf("DaemonConnect").size() >= 2; }));
  EXPECT_THAT(world.server.InvocationsOf("DaemonConnect").back().ArgumentsJson(),
              HasSubstr(R"("live_agent_ids":[])"));
}

TEST(AgentOrchestratorIntegrationTest, StartupFailureReportsTheLastTerminalText) {
  struct Case {
    std::string id;
    std::string prompt;
    std::string reason;
  };
  const Case cases[] = {
      {"fast-red", "scenario:red exit:2", "Error: boom"},
      {"fast-silent", "scenario:silent exit:0", "Process exited before establishing a session"},
      {"fast-code", "scenario:silent exit:3", "Process exited immediately (exit code 3)"}};
  HostingWorld world;
  world.Start();
  for (const auto& c : cases) world.Launch(c.id, c.prompt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(PollUntil([&] { return world.Saw(c.id, "AgentUnregistered"); }, 30s)) << world.Out();
    EXPECT_EQ(world.LaunchFailures(c.id), std::vector<std::string>{c.reason});
    EXPECT_TRUE(world.Saw(c.id, "AgentStatusChanged:Failed"));
    EXPECT_FALSE(world.Saw(c.id, "AgentStatusChanged:Completed"));
  }
  EXPECT_TRUE(world.NoWorktreeLeft()) << world.Out();
}

TEST(AgentOrchestratorIntegrationTest, OutputWrittenRightBeforeTheExitArrivesWhole) {
  HostingWorld world;
  world.Start();
  world.Launch("burst", "scenario:burst");
  ASSERT_TRUE(PollUntil([&] { return world.Saw("burst", "AgentUnregistered"); }, 30s)) << world.Out();
  const std::string terminal = world.TerminalOf("burst");
  EXPECT_EQ(std::count(terminal.begin(), terminal.end(), 'x'), 300000);
  EXPECT_THAT(terminal, HasSubstr("END\r\n"));
}

TEST(AgentOrchestratorIntegrationTest, CleanupStillRunsWhenTheFinalStatusCannotReachTheServer) {
  HostingWorld world;
  world.server.SetInvocationHandler(testing::AnsweringThePing([](const TestHubRecord& record) {
    if (record.Target() == "AgentStatusChanged" &&
        record.ArgumentsJson().find("\"Completed\"") != std::string::npos)
      return TestHubReply::Failure("server busy");
    return TestHubReply::Void();
  }));
  world.Start();
  world.Launch("flaky", "scenario:run exit:0");
  ASSERT_TRUE(PollUntil([&] { return world.Saw("flaky", "AgentUnregistered"); }, 30s)) << world.Out();
  ASSERT_TRUE(PollUntil([&] { return world.EventsOf("flaky").size() == 2; })) << world.Out();
  EXPECT_EQ(world.EventsOf("flaky")[1], ExitedEvent);
  EXPECT_THAT(world.Out(),
              HasSubstr("Failed to report the final status Completed of agent flaky (not retried)"));
  EXPECT_THAT(world.Out(), Not(HasSubstr("Error during cleanup of agent flaky")));
  EXPECT_TRUE(world.NoWorktreeLeft());
  EXPECT_FALSE(Alive(world.AgentPid("flaky")));
}

// The agent ends while the hub's negotiate answers 503 and its socket is gone, but the events API still
// answers: the run's end reaches the server as its event and what the agent left goes. Nothing about the
// agent is sent again once the hub is back: the registration that follows lists it no more.
TEST(AgentOrchestratorIntegrationTest,
     AnAgentThatEndsWhileTheHubLinkIsDownHasItsEndPostedAndIsNotReportedLater) {
  HostingWorld world;
  world.Start();
  world.Launch("x1", "scenario:wait-go exit:0");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("x1").find("waiting") != std::string::npos; }, 30s))
      << world.Out();
  ASSERT_TRUE(PollUntil([&] { return world.EventsOf("x1").size() == 1; }));
  const std::size_t before = world.NegotiateCount();
  world.server.Configure([](testing::TestHubOptions& options) { options.NegotiateStatus = 503; });
  world.server.Drop();
  // The daemon's first reconnect attempt was refused: the link is down.
  ASSERT_TRUE(PollUntil([&] { return world.NegotiateCount() > before; }, 30s)) << world.Out();
  std::ofstream(world.Pids() / "x1.go") << "";
  ASSERT_TRUE(PollUntil([&] { return world.EventsOf("x1").size() == 2; }, 30s)) << world.Out();
  EXPECT_EQ(world.EventsOf("x1")[1], ExitedEvent);
  ASSERT_TRUE(PollUntil([&] { return world.NoWorktreeLeft(); })) << world.Out();
  EXPECT_THAT(world.Out(), HasSubstr("Agent x1 exited with code 0"));
  EXPECT_THAT(world.Out(),
              HasSubstr("Failed to report the final status Completed of agent x1 (not retried)"));
  EXPECT_THAT(world.Out(), Not(HasSubstr("Error during cleanup of agent x1")));

  world.server.Configure([](testing::TestHubOptions& options) { options.NegotiateStatus = 200; });
  ASSERT_TRUE(PollUntil([&] { return world.server.InvocationsOf("DaemonConnect").size() == 2; }, 60s))
      << world.Out();
  EXPECT_THAT(world.server.InvocationsOf("DaemonConnect")[1].ArgumentsJson(),
              HasSubstr(R"("live_agent_ids":[])"));
  // What follows a re-registration (the replay of live agents) has had its moment.
  std::this_thread::sleep_for(500ms);
  const std::vector<std::string> expected = {"AgentRegistered", "AgentStatusChanged:Running",
                                             "SendTerminalOutput"};
  EXPECT_EQ(world.MessagesOf("x1"), expected);
  EXPECT_EQ(world.EventsOf("x1").size(), 2u);
}

TEST(AgentOrchestratorIntegrationTest, StopEndsTheAgentGracefullyOrByForce) {
  struct Case {
    std::string id;
    std::string prompt;
    bool timesOut;
  };
  // The graceful window is 15 s and the terminate grace 10 s: the forced case takes about 25 s.
  const Case cases[] = {{"polite", "scenario:wait-exit exit:3", false},
                        {"starting", "scenario:quiet-wait exit:3", false},
                        {"stubborn", "scenario:ignore", true}};
  HostingWorld world;
  world.server.SetInvocationHandler(testing::AnsweringThePing([](const TestHubRecord& record) {
    if (record.Target() == "EndAgentSession")
      return TestHubReply::Result(R"({"generate_whats_done":true,"session_id":"s-1"})");
    return TestHubReply::Void();
  }));
  world.Start();
  for (const auto& c : cases) world.Launch(c.id, c.prompt);
  for (const auto& c : cases) {
    ASSERT_TRUE(PollUntil([&] { return world.Saw(c.id, "AgentRegistered") && world.AgentPid(c.id) > 0; }))
        << world.Out();
    if (c.id != "starting") {
      ASSERT_TRUE(PollUntil([&] { return world.TerminalOf(c.id).find("ready") != std::string::npos; }));
    }
    world.Stop(c.id);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(PollUntil([&] { return world.Saw(c.id, "AgentUnregistered"); }, 60s)) << world.Out();
    const auto messages = world.MessagesOf(c.id);
    // The stop's "Completed" stands: no later "Running", no second final status, whatever the exit code.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "AgentStatusChanged:Completed"), 1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "AgentStatusChanged:Failed"), 0);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "EndAgentSession"), 2);
    if (c.id == "starting") {
      EXPECT_EQ(std::count(messages.begin(), messages.end(), "AgentStatusChanged:Running"), 0);
    }
    ASSERT_TRUE(PollUntil([&] { return world.EventsOf(c.id).size() == 2; }));
    EXPECT_EQ(world.EventsOf(c.id)[1],
              R"({"event_type":"AgentRunStopped","data":{"reason":"user","exit_code":null}})");
    EXPECT_EQ(world.Out().find("Graceful /exit window of 15s elapsed for agent " + c.id) != std::string::npos,
              c.timesOut);
    EXPECT_TRUE(EndsSoon(world.AgentPid(c.id)));
    for (const auto& invocation : world.server.InvocationsOf("EndAgentSession"))
      if (invocation.ArgumentsJson().find(Quote(c.id)) != std::string::npos) {
        EXPECT_EQ(invocation.ArgumentsJson(), "[" + Quote(c.id) + R"(,"agent_stopped"])");
      }
  }
  EXPECT_THAT(world.TerminalOf("polite"), HasSubstr("got /exit"));
  EXPECT_TRUE(world.NoWorktreeLeft());
  // Each end of a session started the tool once, with the session id as an argument of its own.
  std::vector<std::string> runs;
  const auto countRuns = [&] {
    return std::count_if(
        fs::directory_iterator(world.Pids()), fs::directory_iterator(),
        [](const auto& entry) { return entry.path().filename().string().starts_with("whats-done."); });
  };
  EXPECT_TRUE(PollUntil([&] { return countRuns() == 6; }, 60s)) << world.Out();
  std::this_thread::sleep_for(200ms);
  for (const auto& entry : fs::directory_iterator(world.Pids()))
    if (entry.path().filename().string().starts_with("whats-done.")) {
      std::ifstream in(entry.path());
      runs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  EXPECT_EQ(runs.size(), 6u);
  for (const auto& run : runs)
    EXPECT_EQ(run, "generate-whats-done\ns-1\nurl=" + world.server.BaseUrl() + "\n");
  // A stop for an id nobody hosts does nothing.
  world.Stop("nobody");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(world.MessagesOf("nobody").empty());
  EXPECT_THAT(world.Out(), Not(HasSubstr("Stopping agent nobody")));
}

std::string ReadBytes(const std::string& terminal);

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(AgentOrchestratorIntegrationTest, AStopGoesAheadOfInputTheAgentDoesNotReadAndDiscardsIt) {
  HostingWorld world;
  world.Start();
  world.Launch("deaf", "scenario:sleep");
  world.Launch("typist", "scenario:reads");
  for (const std::string id : {"deaf", "typist"})
    ASSERT_TRUE(PollUntil([&] { return world.TerminalOf(id).find("ready") != std::string::npos; }))
        << world.Out();
  // More input than the agent's terminal takes (it reads none) and than an agent may have waiting.
  const std::string block(1024, 'k');
  for (int i = 0; i < 300; ++i) world.Type("deaf", block);
  world.Type("typist", "after");
  world.Stop("deaf");

  EXPECT_TRUE(PollUntil([&] { return world.Out().find("Stopping agent deaf") != std::string::npos; }, 20s))
      << world.Out();
  ASSERT_TRUE(PollUntil([&] { return world.Saw("deaf", "AgentUnregistered"); }, 60s)) << world.Out();
  const std::string out = world.Out();
  EXPECT_THAT(out, Not(HasSubstr("Hub method 'StopAgent' for agent deaf dropped")));
  EXPECT_EQ(Occurrences(out, "input commands"), 1u) << out;
  EXPECT_THAT(out, HasSubstr("for agent deaf: a stop goes first"));
  const auto messages = world.MessagesOf("deaf");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "AgentStatusChanged:Completed"), 1);
  ASSERT_TRUE(PollUntil([&] { return world.EventsOf("deaf").size() == 2; }));
  EXPECT_EQ(world.EventsOf("deaf")[1],
            R"({"event_type":"AgentRunStopped","data":{"reason":"user","exit_code":null}})");
  EXPECT_TRUE(EndsSoon(world.AgentPid("deaf")));
  // The other agent's input went on meanwhile.
  EXPECT_TRUE(PollUntil([&] { return ReadBytes(world.TerminalOf("typist")) == "61667465720d"; }))
      << world.TerminalOf("typist");
}

TEST(AgentOrchestratorIntegrationTest, EveryStopOfAnAgentAfterTheFirstDoesNothing) {
  HostingWorld world;
  // The stop's own end of the session is answered; the finalisation's never is, which keeps the agent in
  // the table (until that call's deadline) while the later stops come in.
  auto ends = std::make_shared<std::atomic<int>>(0);
  world.server.SetInvocationHandler(testing::AnsweringThePing([ends](const TestHubRecord& record) {
    if (record.Target() == "EndAgentSession" && ++*ends > 1) return TestHubReply::NoAnswer();
    return TestHubReply::Void();
  }));
  world.Start();
  world.Launch("twice", "scenario:wait-exit exit:0");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("twice").find("ready") != std::string::npos; }))
      << world.Out();
  world.Stop("twice");
  ASSERT_TRUE(PollUntil([&] { return *ends >= 2; }, 30s)) << world.Out();
  world.Stop("twice");
  world.Stop("twice");
  ASSERT_TRUE(PollUntil([&] { return world.Saw("twice", "AgentUnregistered"); }, 60s)) << world.Out();
  const auto messages = world.MessagesOf("twice");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "AgentStatusChanged:Completed"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "EndAgentSession"), 2);
  EXPECT_EQ(Occurrences(world.Out(), "Stopping agent twice"), 1u);
  ASSERT_TRUE(PollUntil([&] { return world.EventsOf("twice").size() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(world.EventsOf("twice").size(), 2u);
  // The unanswered call held the clean-up only until its deadline. The log line may reach the test's pipe
  // after the hub has seen the unregistration.
  EXPECT_TRUE(PollUntil([&] {
    return Occurrences(world.Out(), "Failed to end session for agent twice") > 0;
  })) << world.Out();
  EXPECT_TRUE(world.NoWorktreeLeft());
}

TEST(AgentOrchestratorIntegrationTest, AStopDuringTheFinalisationKeepsTheFirstFinalStatus) {
  HostingWorld world;
  world.server.SetInvocationHandler(testing::AnsweringThePing([](const TestHubRecord& record) {
    if (record.Target() == "EndAgentSession") return TestHubReply::NoAnswer();
    return TestHubReply::Void();
  }));
  world.Start();
  world.Launch("ran", "scenario:run exit:1");
  // Its finalisation has sent "Failed" and waits for the end of its session when the stop comes.
  ASSERT_TRUE(PollUntil([&] { return world.Saw("ran", "EndAgentSession"); }, 30s)) << world.Out();
  world.Stop("ran");
  ASSERT_TRUE(PollUntil([&] { return world.Saw("ran", "AgentUnregistered"); }, 30s)) << world.Out();
  const std::vector<std::string> expected = {"AgentRegistered",    "AgentStatusChanged:Running",
                                             "SendTerminalOutput", "AgentStatusChanged:Failed",
                                             "EndAgentSession",    "AgentUnregistered"};
  EXPECT_EQ(world.MessagesOf("ran"), expected);
  ASSERT_TRUE(PollUntil([&] { return world.EventsOf("ran").size() == 2; }));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(world.EventsOf("ran").size(), 2u);
  EXPECT_EQ(world.EventsOf("ran")[1],
            R"({"event_type":"AgentRunStopped","data":{"reason":"failed","exit_code":1}})");
  EXPECT_THAT(world.Out(), Not(HasSubstr("Stopping agent ran")));
}

TEST(AgentOrchestratorIntegrationTest, AServerThatNeverAnswersDoesNotWedgeTheLaunchOrTheStop) {
  HostingWorld world;
  world.server.SetInvocationHandler(testing::AnsweringThePing([](const TestHubRecord& record) {
    if (record.Target() == "AgentRegistered" || record.Target() == "EndAgentSession")
      return TestHubReply::NoAnswer();
    return TestHubReply::Void();
  }));
  world.Start();
  world.Launch("mute", "scenario:wait-exit exit:0");
  // Its output streams although the announcement was never answered.
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("mute").find("ready") != std::string::npos; }, 30s))
      << world.Out();
  EXPECT_THAT(world.Out(),
              HasSubstr("Hub method 'AgentRegistered' for agent mute got no answer within 10s; going on"));
  ASSERT_TRUE(PollUntil([&] { return world.EventsOf("mute").size() == 1; }));
  world.Stop("mute");
  // Both ends of the session go unanswered; each holds its step only until its deadline.
  ASSERT_TRUE(PollUntil([&] { return world.Saw("mute", "AgentUnregistered"); }, 60s)) << world.Out();
  EXPECT_THAT(world.TerminalOf("mute"), HasSubstr("got /exit"));
  EXPECT_EQ(Occurrences(world.Out(), "Failed to end session for agent mute"), 2u) << world.Out();
  EXPECT_TRUE(EndsSoon(world.AgentPid("mute")));
  EXPECT_TRUE(world.NoWorktreeLeft());
}

TEST(AgentOrchestratorIntegrationTest, AStopForOneAgentIsNotHeldUpBehindAnotherAgentsSlowLaunch) {
  HostingWorld world;
  world.Start();
  world.Launch("quick", "scenario:wait-exit");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("quick").find("ready") != std::string::npos; }))
      << world.Out();
  // From now on the origin lookup of a review launch hangs in git (up to its 10 s limit).
  WriteExecutable(
      world.Bin() / "git",
      "#!/bin/sh\n[ \"$1 $2\" = \"remote get-url\" ] && exec sleep 30\nexec /usr/bin/git \"$@\"\n");
  world.LaunchRaw(
      R"({"agent_id":"slow","vendor":"claude","kind":"Review","review":{"owner":"Acme","repo":"Widget","pr_number":7},"repo_path":)" +
      Quote(world.Repo().string()) + "}");
  std::this_thread::sleep_for(300ms);
  world.Stop("quick");
  ASSERT_TRUE(PollUntil([&] { return world.Saw("quick", "AgentUnregistered"); }, 30s)) << world.Out();
  // The quick agent was stopped while the slow launch still waited for git.
  EXPECT_TRUE(world.LaunchFailures("slow").empty());
  ASSERT_TRUE(PollUntil([&] { return !world.LaunchFailures("slow").empty(); }, 30s));
  EXPECT_EQ(world.LaunchFailures("slow").at(0), "No origin remote at " + world.Repo().string());
}

TEST(AgentOrchestratorIntegrationTest, InterruptEndsEveryAgentAndLeavesNoProcessWorktreeOrLauncherFile) {
  HostingWorld world({"MORVANTEL_MAX_AGENTS=3"});
  world.Start();
  const std::vector<std::string> ids = {"s1", "s2", "s3"};
  const std::string scenarios[] = {"scenario:sleep", "scenario:ignore", "scenario:wait-exit"};
  // One after the other, so the table (and the live ids) keep this order.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    world.Launch(ids[i], scenarios[i]);
    ASSERT_TRUE(PollUntil([&] { return world.Saw(ids[i], "AgentStatusChanged:Running"); })) << world.Out();
  }
  world.Launch("s4", "scenario:sleep");
  ASSERT_TRUE(PollUntil([&] { return !world.LaunchFailures("s4").empty(); }));
  EXPECT_EQ(world.LaunchFailures("s4"), std::vector<std::string>{"At max capacity (3 agents)"});
  // Registration names the live agents.
  world.server.Drop();
  ASSERT_TRUE(PollUntil([&] { return world.server.InvocationsOf("DaemonConnect").size() >= 2; }));
  EXPECT_THAT(world.server.InvocationsOf("DaemonConnect").back().ArgumentsJson(),
              HasSubstr(R"("live_agent_ids":["s1","s2","s3"])"));

  world.daemon->Signal(SIGINT);
  EXPECT_EQ(world.daemon->WaitForExit(60s), 0) << world.Out();
  for (const auto& id : ids) {
    EXPECT_TRUE(EndsSoon(world.AgentPid(id))) << id;
    // Shutdown tells the server nothing of them.
    for (const std::string message : {"AgentUnregistered", "AgentStatusChanged:Completed",
                                      "AgentStatusChanged:Failed", "EndAgentSession"})
      EXPECT_FALSE(world.Saw(id, message)) << id << " " << message;
    EXPECT_EQ(world.EventsOf(id).size(), 1u) << id;
  }
  // No process whose session the agents led is left anywhere.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ");
    const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("AGENT_PIDS=" + world.Pids().string()), std::string::npos) << "process " << name;
  }
  EXPECT_TRUE(world.NoWorktreeLeft());
  EXPECT_FALSE(fs::exists(world.Home() / ".claude" / "projects") &&
               !fs::is_empty(world.Home() / ".claude" / "projects"));
}

// Each agent takes a few descriptors: a daemon started with a low soft limit raises its own to the hard
// limit, and its agents still see the limit the user set; so does every git it runs, from its first step.
TEST(AgentOrchestratorIntegrationTest, FortyAgentsStartUnderASoftLimitOf64AndEachSeesThatLimit) {
  constexpr int Agents = 40;
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1024)
    GTEST_SKIP() << "the hard limit of descriptors is " << limit.rlim_max;
  HostingWorld world({"MORVANTEL_MAX_AGENTS=" + std::to_string(Agents)});
  fs::create_symlink(morvantel::testing::TestHelpersDir() + "/first_soft_limit", world.Bin() / "git");
  world.Start(64);
  std::vector<std::string> ids;
  for (int i = 0; i < Agents; ++i) {
    ids.push_back("fd-" + std::to_string(i));
    world.Launch(ids.back(), "scenario:limit");
  }
  const auto settled = [&](const std::string& id) {
    return world.TerminalOf(id).find("nofile=") != std::string::npos || !world.LaunchFailures(id).empty();
  };
  ASSERT_TRUE(PollUntil([&] { return std::all_of(ids.begin(), ids.end(), settled); }, 120s)) << world.Out();
  int up = 0;
  for (const auto& id : ids) {
    EXPECT_EQ(world.LaunchFailures(id), std::vector<std::string>{}) << id;
    if (!world.LaunchFailures(id).empty()) continue;
    ++up;
    EXPECT_THAT(world.TerminalOf(id), HasSubstr("nofile=64\r\n")) << id;
  }
  EXPECT_EQ(up, Agents);
  std::ifstream firstLimits(world.Bin() / "git.first-limits");
  int gits = 0;
  for (std::string line; std::getline(firstLimits, line); ++gits) EXPECT_EQ(line, "64") << "git run " << gits;
  EXPECT_GE(gits, Agents);
  world.daemon->Signal(SIGINT);
  EXPECT_EQ(world.daemon->WaitForExit(60s), 0) << world.Out();
}

TEST(AgentOrchestratorIntegrationTest, TerminationWithAStubbornAgentAndQueuedInputEndsWithinTheBound) {
  HostingWorld world;
  world.Start();
  world.Launch("mule", "scenario:ignore");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("mule").find("ready") != std::string::npos; }))
      << world.Out();
  // It ignores Ctrl-C and reads nothing: the first inputs fill its terminal, the rest wait in the daemon.
  for (int i = 0; i < 40; ++i) world.Type("mule", std::string(4096, 'q'));
  std::this_thread::sleep_for(1s);
  world.daemon->Signal(SIGTERM);
  // The daemon's bound is 30 s; this only shows it did not hang (it took minutes draining the input).
  EXPECT_EQ(world.daemon->WaitForExit(60s), 0) << world.Out();
  EXPECT_TRUE(EndsSoon(world.AgentPid("mule")));
  EXPECT_THAT(world.Out(), HasSubstr("for agent mule: the daemon stops"));
  EXPECT_TRUE(world.NoWorktreeLeft());
  EXPECT_FALSE(world.Saw("mule", "EndAgentSession"));
}

// Read in /proc: a process that exists and is not a zombie.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
  return line.size() > line.rfind(')') + 2 && line[line.rfind(')') + 2] != 'Z';
}

bool Exists(pid_t pid) {
  return fs::exists("/proc/" + std::to_string(pid));
}

TEST(AgentOrchestratorIntegrationTest, WhatAnAgentStartedOutsideItsGroupOrSessionEndsAtItsStopAndAtShutdown) {
  HostingWorld world;
  world.Start();
  // Each starts a process in a session of its own, one in a group of its own and a double-forked daemon,
  // all deaf to the terminal's hang-up and to Ctrl-C, none holding the terminal.
  const std::vector<std::string> ids = {"stopped", "kept"};
  std::map<std::string, std::vector<pid_t>> escapees;
  for (const auto& id : ids) {
    world.Launch(id, "scenario:escape");
    ASSERT_TRUE(PollUntil([&] { return world.TerminalOf(id).find("ready") != std::string::npos; }))
        << world.Out();
    std::ifstream in(world.Pids() / (id + ".escapees"));
    for (pid_t pid = 0; in >> pid;) escapees[id].push_back(pid);
    ASSERT_EQ(escapees[id].size(), 3u);
    for (const pid_t pid : escapees[id]) ASSERT_TRUE(Running(pid)) << id << " " << pid;
  }

  world.Stop("stopped");
  ASSERT_TRUE(PollUntil([&] { return world.Saw("stopped", "AgentUnregistered"); }, 60s)) << world.Out();
  EXPECT_THAT(world.Out(), Not(HasSubstr("Graceful /exit window")));
  // Ended and reaped: no zombie is left with the daemon either.
  for (const pid_t pid : escapees["stopped"])
    EXPECT_TRUE(PollUntil([&] { return !Exists(pid); }, 10s)) << pid;
  // Another agent's processes are its own.
  for (const pid_t pid : escapees["kept"]) EXPECT_TRUE(Running(pid)) << pid;

  world.daemon->Signal(SIGTERM);
  EXPECT_EQ(world.daemon->WaitForExit(60s), 0) << world.Out();
  for (const pid_t pid : escapees["kept"]) EXPECT_TRUE(PollUntil([&] { return !Running(pid); }, 10s)) << pid;
}

// The text of each link under /proc/PID/fd.
std::vector<std::string> DescriptorLinks(pid_t pid) {
  std::vector<std::string> links;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    links.push_back(fs::read_symlink(entry.path(), error).string());
  return links;
}

TEST(AgentOrchestratorIntegrationTest, AStopSparesAStrangerHoldingTheSameTerminalNumberOfAnotherDevpts) {
  // Regression: holders were matched by the text of their descriptor links, and a container's process on
  // its own /dev/pts shows the same "/dev/pts/N" for an unrelated terminal.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a devpts instance needs root";
  HostingWorld world;
  world.Start();
  world.Launch("tty-1", "scenario:tty-escape");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("tty-1").find("ready") != std::string::npos; }))
      << world.Out();
  const std::string terminal = world.TerminalOf("tty-1");
  const auto at = terminal.find("tty=/dev/pts/");
  ASSERT_NE(at, std::string::npos) << terminal;
  const std::string number = terminal.substr(at + 13, terminal.find('\r', at) - at - 13);

  // In a mount namespace of its own, on a devpts instance of its own mounted over /dev/pts, as a container is.
  const std::string script =
      "exec unshare --mount --propagation private sh -c 'mount -t devpts -o "
      "newinstance,ptmxmode=0666 devpts /dev/pts && exec \"$0\" stranger /dev/pts/ptmx " +
      number + "' " + testing::TestHelpersDir() + "/pty_helper";
  ChildProcess stranger("/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}, world.root.Path(),
                        "stranger");
  if (!PollUntil([&] { return stranger.StandardOutput() == "holding\n" || stranger.HasExited(); }) ||
      stranger.HasExited())
    GTEST_SKIP() << "no devpts instance of its own: " << stranger.StandardError();
  const auto links = DescriptorLinks(stranger.Pid());
  ASSERT_NE(std::find(links.begin(), links.end(), "/dev/pts/" + number), links.end());

  world.Stop("tty-1");
  ASSERT_TRUE(PollUntil([&] { return world.Saw("tty-1", "AgentUnregistered"); }, 60s)) << world.Out();
  // The stop did walk for the terminal's holders: what the agent left is gone.
  std::ifstream in(world.Pids() / "tty-1.escapees");
  for (pid_t pid = 0; in >> pid;) EXPECT_TRUE(PollUntil([&] { return !Exists(pid); }, 10s)) << pid;
  EXPECT_FALSE(stranger.HasExited());
}

// The pids written to `file`, one a line.
std::vector<pid_t> PidsIn(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

TEST(AgentOrchestratorIntegrationTest, AFileHeldOpenOnAFileSystemThatStoppedAnsweringHoldsUpNoStopAndNoExit) {
  // Regression: the search for a terminal's holders asked every open file's own file system (a stat through
  // /proc/PID/fd), and a stranger's file on a mount that no longer answers held the stop and the exit for
  // good.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system needs root";
  HostingWorld world;
  world.Start();
  // Whatever a failed run leaves is ended here: the frozen agent, the escapees, the mount's helper (its end
  // fails every request it holds back, and its mount lives only in its own namespace).
  struct EndAtExit {
    std::vector<pid_t> pids;
    ~EndAtExit() {
      for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    }
  } ending;
  fs::create_directories(world.root.Path() / "mount");
  ChildProcess share(testing::TestHelpersDir() + "/fuse_helper",
                     {(world.root.Path() / "mount").string(), std::to_string(world.daemon->Pid())}, {},
                     world.root.Path(), "share");
  ASSERT_TRUE(PollUntil([&] { return share.StandardOutput() == "holding\n" || share.HasExited(); }));
  ASSERT_FALSE(share.HasExited()) << share.StandardError();

  world.Launch("escaping", "scenario:escape");
  world.Launch("frozen", "scenario:sleep");
  for (const std::string id : {"escaping", "frozen"})
    ASSERT_TRUE(PollUntil([&] { return world.TerminalOf(id).find("ready") != std::string::npos; }))
        << world.Out();
  const auto escapees = PidsIn(world.Pids() / "escaping.escapees");
  ASSERT_EQ(escapees.size(), 3u);
  ending.pids = escapees;
  const pid_t frozen = world.AgentPid("frozen");
  ending.pids.push_back(frozen);
  // Deaf to the interrupt: its end is the kill, after a search for its terminal's holders.
  ::kill(frozen, SIGSTOP);

  // What the escaping agent left adopted is searched for, with its terminal's holders, once it has exited.
  world.Stop("escaping");
  EXPECT_TRUE(PollUntil([&] { return world.Saw("escaping", "AgentUnregistered"); }, 20s)) << world.Out();
  for (const pid_t pid : escapees) EXPECT_TRUE(PollUntil([&] { return !Exists(pid); }, 10s)) << pid;

  world.daemon->Signal(SIGINT);
  EXPECT_EQ(world.daemon->WaitForExit(30s), 0) << world.Out();
  EXPECT_TRUE(PollUntil([&] { return !Exists(frozen); }, 10s));
  // The file system was never asked anything by the daemon, and its holder was spared.
  EXPECT_EQ(share.StandardOutput(), "holding\n");
  EXPECT_FALSE(share.HasExited());
}

// The running processes whose command line holds `text`.
std::vector<pid_t> RunningWith(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read fails the read (ESRCH).
    try {
      std::ifstream in(entry.path() / "cmdline");
      const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (line.find(text) != std::string::npos && Running(std::stoi(name))) found.push_back(std::stoi(name));
    } catch (const std::exception&) {
    }
  }
  return found;
}

TEST(AgentOrchestratorIntegrationTest, WhatIsAdoptedWhileTheShutdownSweepRunsDoesNotOutliveTheDaemon) {
  // Regression: the sweep of adopted processes took one look at them, and walked /proc once for each, so
  // those adopted meanwhile (one keeps starting more) ran on after the daemon's exit.
  HostingWorld world;
  world.Start();
  world.Launch("heap", "scenario:leftovers");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("heap").find("ready") != std::string::npos; }))
      << world.Out();
  const std::string tag = (world.Pids() / "leftover").string();
  ASSERT_TRUE(PollUntil([&] { return RunningWith(tag).size() > 40; }));

  world.daemon->Signal(SIGINT);
  EXPECT_EQ(world.daemon->WaitForExit(60s), 0) << world.Out();
  std::this_thread::sleep_for(2s);
  const auto left = RunningWith(tag);
  EXPECT_TRUE(left.empty()) << left.size() << " processes outlived the daemon";
  // Whatever the daemon left is ours to end.
  for (int round = 0; round < 100 && !RunningWith(tag).empty(); ++round) {
    for (const pid_t pid : RunningWith(tag)) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(50ms);
  }
}

// The reads of the `reads` agent as one hex text, the brackets (one pair per read) dropped.
std::string ReadBytes(const std::string& terminal) {
  std::string hex;
  const auto from = terminal.find('[');
  if (from == std::string::npos) return hex;
  for (char c : terminal.substr(from))
    if (c != '[' && c != ']') hex.push_back(c);
  return hex;
}

TEST(AgentOrchestratorIntegrationTest, InputKeysAndResizesReachTheAgentsTerminalAndUnknownOnesAreIgnored) {
  HostingWorld world;
  world.Start();
  world.Launch("typist", "scenario:reads");
  world.Launch("sized", "scenario:winch");
  for (const std::string id : {"typist", "sized"})
    ASSERT_TRUE(PollUntil([&] { return world.TerminalOf(id).find("ready") != std::string::npos; }))
        << world.Out();

  // The text in one write, the carriage return in a later one: the pause lies between them.
  world.Type("typist", "hi there");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("typist").find("]") != std::string::npos; }));
  EXPECT_TRUE(PollUntil([&] {
    return world.TerminalOf("typist").find("[6869207468657265][0d]") != std::string::npos;
  })) << world.TerminalOf("typist");

  struct KeyCase {
    std::string key;
    std::string bytes;  // hex; empty: nothing is written
  };
  const KeyCase keys[] = {{"Tab", "09"},
                          {"CtrlC", "03"},
                          {"Enter", "0d"},
                          {"Escape", "1b"},
                          {"ArrowUp", "1b5b41"},
                          {"ArrowDown", "1b5b42"},
                          {"ShiftTab", "1b5b5a"},
                          {"enter", ""},
                          {"F1", ""},
                          {"", ""}};
  std::string expected =
      "6869207468657265"
      "0d";
  for (const auto& c : keys) {
    world.Key("typist", c.key);
    expected += c.bytes;
  }
  // Commands for an id nobody hosts are dropped without a word.
  world.Type("nobody", "lost");
  world.Key("nobody", "Tab");
  world.Resize("nobody", 80, 24);
  // The dispatch keeps the server's order per agent: this text comes last.
  world.Type("typist", "z");
  expected +=
      "7a"
      "0d";
  EXPECT_TRUE(PollUntil([&] { return ReadBytes(world.TerminalOf("typist")) == expected; }))
      << ReadBytes(world.TerminalOf("typist")) << "\nexpected " << expected;

  // The new size reaches the program's terminal; each value is narrowed to its low 16 bits.
  world.Resize("sized", 200, 50);
  EXPECT_TRUE(PollUntil([&] {
    return world.TerminalOf("sized").find("size=50 200\r\n") != std::string::npos;
  })) << world.TerminalOf("sized");
  world.Resize("sized", 65536 + 100, 30);
  EXPECT_TRUE(PollUntil([&] {
    return world.TerminalOf("sized").find("size=30 100\r\n") != std::string::npos;
  })) << world.TerminalOf("sized");

  EXPECT_TRUE(world.MessagesOf("nobody").empty());
  EXPECT_THAT(world.Out(), Not(HasSubstr("nobody")));
  EXPECT_FALSE(world.daemon->HasExited());
}

// The lines "ID 0", "ID 1", ... that a `tick` agent printed, in the order received; false when one is
// missing or repeated.
bool ConsecutiveTicks(const std::string& id, const std::string& terminal, int& last) {
  last = -1;
  std::size_t at = 0;
  for (;;) {
    const auto end = terminal.find("\r\n", at);
    if (end == std::string::npos) return true;  // a line still being written counts once complete
    const std::string line = terminal.substr(at, end - at);
    if (line != id + " " + std::to_string(last + 1)) return false;
    ++last;
    at = end + 2;
  }
}

// Everything the server got about agent `id` on the connections from `from` on: the targets in order (a run
// of one counted once) and the terminal output joined.
struct LinkView {
  std::vector<std::string> Order;
  std::string Terminal;
};
LinkView ViewOf(const TestHubServer& server, const std::string& id, int from) {
  LinkView view;
  for (const auto& record : server.RecordsOfType(1)) {
    const std::string arguments = record.ArgumentsJson();
    if (record.Connection < from || arguments.find(Quote(id)) == std::string::npos) continue;
    const std::string target = record.Target();
    if (target == "DaemonConnect") continue;
    if (target == "SendTerminalOutput") {
      const auto at = arguments.find(R"("base64_data":")") + 15;
      view.Terminal += platform::text::DecodeBase64(arguments.substr(at, arguments.find('"', at) - at));
    }
    if (view.Order.empty() || view.Order.back() != target) view.Order.push_back(target);
  }
  return view;
}

// On the new link each agent is announced before anything else of it goes there: its registration, its
// current status, then the buffer from its first byte and the live output after it, each line once and in
// order. Whether the hub client came back by itself (a dropped transport) or the connect loop did (a server
// that closed the link, as a restart does); the server takes its time to answer the registration there.
TEST(AgentOrchestratorIntegrationTest,
     AfterTheHubConnectionCameBackEachAgentIsReannouncedAndReplayedInOrder) {
  struct Case {
    std::string name;
    std::function<void(TestHubServer&)> cut;
  };
  const Case cases[] = {
      {"dropped", [](TestHubServer& server) { server.Drop(); }},
      {"closed", [](TestHubServer& server) { server.SendClose(std::nullopt, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostingWorld world;
    std::atomic<int> registrations = 0;
    world.server.SetInvocationHandler(testing::AnsweringThePing([&](const TestHubRecord& record) {
      // Holds the server's reading too; what the daemon sends meanwhile arrives after it, in its order.
      if (record.Target() == "DaemonConnect" && registrations++ > 0) std::this_thread::sleep_for(300ms);
      return TestHubReply::Void();
    }));
    world.Start();
    const std::vector<std::string> ids = {"tick-a", "tick-b", "tick-c"};
    for (const auto& id : ids) world.Launch(id, "scenario:tick");
    for (const auto& id : ids)
      ASSERT_TRUE(PollUntil([&] { return world.TerminalOf(id).find(id + " 20\r\n") != std::string::npos; }))
          << world.Out();
    std::map<std::string, int> beforeDrop;
    for (const auto& id : ids) ConsecutiveTicks(id, world.TerminalOf(id), beforeDrop[id]);
    c.cut(world.server);
    ASSERT_TRUE(PollUntil([&] { return world.server.InvocationsOf("DaemonConnect").size() >= 2; }, 30s));
    const int second = world.server.InvocationsOf("DaemonConnect").back().Connection;

    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      LinkView view;
      int last = -1;
      // Live output goes on after the replay: lines well past those printed before the drop arrive.
      EXPECT_TRUE(PollUntil([&] {
        view = ViewOf(world.server, id, second);
        return !ConsecutiveTicks(id, view.Terminal, last) || last > beforeDrop[id] + 40;
      }));
      EXPECT_TRUE(ConsecutiveTicks(id, view.Terminal, last)) << view.Terminal.substr(0, 400);
      const std::vector<std::string> expected = {"AgentRegistered", "AgentStatusChanged",
                                                 "SendTerminalOutput"};
      EXPECT_EQ(view.Order, expected);
    }
    const auto statuses = world.server.InvocationsOf("AgentStatusChanged");
    EXPECT_THAT(statuses.back().ArgumentsJson(), HasSubstr(R"("status":"Running")"));
  }
}

// The link drops as the launch's AgentRegistered goes out and stays down for some seconds: the agent runs on,
// and once the link is back it is registered as live, announced and replayed from its first byte. A server's
// answer that refuses the announcement still fails the launch (FailedRegistrationEndsTheStartedProgram...).
TEST(AgentOrchestratorIntegrationTest, ALaunchWhoseAnnouncementTheLinksLossCutOffComesUpOnTheNextLink) {
  HostingWorld world;
  std::atomic<bool> cut = false;
  world.server.SetInvocationHandler(testing::AnsweringThePing([&](const TestHubRecord& record) {
    if (record.Target() == "AgentRegistered" && !cut.exchange(true)) {
      world.server.Configure([](testing::TestHubOptions& options) { options.NegotiateStatus = 503; });
      world.server.Drop();
      return TestHubReply::NoAnswer();
    }
    return TestHubReply::Void();
  }));
  world.Start();
  const std::size_t before = world.NegotiateCount();
  world.Launch("cut", "scenario:tick");
  // Two reconnect attempts refused: an outage of about three seconds.
  ASSERT_TRUE(PollUntil([&] { return world.NegotiateCount() >= before + 2; }, 30s)) << world.Out();
  world.server.Configure([](testing::TestHubOptions& options) { options.NegotiateStatus = 200; });
  ASSERT_TRUE(PollUntil([&] { return world.server.InvocationsOf("DaemonConnect").size() >= 2; }, 60s))
      << world.Out();
  const auto connect = world.server.InvocationsOf("DaemonConnect").back();
  EXPECT_THAT(connect.ArgumentsJson(), HasSubstr(R"("live_agent_ids":["cut"])"));
  LinkView view;
  int last = -1;
  EXPECT_TRUE(PollUntil([&] {
    view = ViewOf(world.server, "cut", connect.Connection);
    return !ConsecutiveTicks("cut", view.Terminal, last) || last > 100;
  })) << world.Out();
  EXPECT_TRUE(ConsecutiveTicks("cut", view.Terminal, last)) << view.Terminal.substr(0, 400);
  EXPECT_EQ(view.Order,
            (std::vector<std::string>{"AgentRegistered", "AgentStatusChanged", "SendTerminalOutput"}));
  EXPECT_THAT(world.Out(), Not(HasSubstr("Failed to launch agent cut")));
  EXPECT_THAT(world.Out(), HasSubstr("The hub link was down as agent cut was announced"));
  EXPECT_TRUE(world.LaunchFailures("cut").empty());
  EXPECT_TRUE(Alive(world.AgentPid("cut")));
  ASSERT_TRUE(PollUntil([&] { return !world.EventsOf("cut").empty(); }));
  EXPECT_THAT(world.EventsOf("cut")[0], HasSubstr(R"("event_type":"AgentRunStarted")"));
}

// A server whose message size limit the announcement passes closes the link at it, and would close every
// link it is sent again on: the launch fails as a refused one does, and the log says why.
TEST(AgentOrchestratorIntegrationTest, AnAnnouncementPastTheServersMessageLimitFailsTheLaunch) {
  testing::TestHubOptions limited;
  limited.MaxMessageBytes = 32 * 1024;
  HostingWorld world({}, limited);
  world.Start();
  world.Launch("big", "scenario:sleep " + std::string(40 * 1024, 'p'));
  ASSERT_TRUE(
      PollUntil([&] { return world.Out().find("Failed to launch agent big") != std::string::npos; }, 30s))
      << world.Out();
  EXPECT_THAT(world.Out(), HasSubstr("The server closed the hub link right after AgentRegistered ("));
  EXPECT_TRUE(EndsSoon(world.AgentPid("big")));
  ASSERT_TRUE(PollUntil([&] { return world.server.InvocationsOf("DaemonConnect").size() >= 2; }, 30s));
  EXPECT_THAT(world.server.InvocationsOf("DaemonConnect").back().ArgumentsJson(),
              HasSubstr(R"("live_agent_ids":[])"));
  EXPECT_TRUE(PollUntil([&] { return world.NoWorktreeLeft(); })) << world.Out();
  EXPECT_EQ(world.server.InvocationsOf("AgentRegistered").size(), 1u);
}

// The agent heartbeat ticks every 30 s from the start of agent hosting, right after the registration. A
// launch whose AgentRegistered the server leaves unanswered (until its 10 s deadline) across a tick gets no
// heartbeat ahead of its run's start; another agent's heartbeat shows the tick came meanwhile.
TEST(AgentOrchestratorIntegrationTest, ARunsHeartbeatNeverGoesAheadOfItsStart) {
  HostingWorld world;
  world.server.SetInvocationHandler(testing::AnsweringThePing([](const TestHubRecord& record) {
    if (record.Target() == "AgentRegistered" && record.ArgumentsJson().find(R"("slow")") != std::string::npos)
      return TestHubReply::NoAnswer();
    return TestHubReply::Void();
  }));
  world.Start();
  const auto registered = std::chrono::steady_clock::now();
  world.Launch("clock", "scenario:sleep");
  std::this_thread::sleep_until(registered + 21s);
  world.Launch("slow", "scenario:sleep");
  // The run's events in the order posted, as "agent event".
  const auto posted = [&] {
    std::vector<std::string> out;
    for (const auto& request : world.server.Negotiates()) {
      for (const std::string id : {"clock", "slow"}) {
        if (request.Target != "/api/agent-runs/" + id + "/events") continue;
        const auto at = request.Body.find(R"("event_type":")") + 14;
        out.push_back(id + " " + request.Body.substr(at, request.Body.find('"', at) - at));
      }
    }
    return out;
  };
  const auto at = [&](const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  std::vector<std::string> events;
  ASSERT_TRUE(PollUntil(
      [&] {
        events = posted();
        return at(events, "slow AgentRunStarted") < static_cast<std::ptrdiff_t>(events.size());
      },
      60s))
      << world.Out();
  ASSERT_LT(at(events, "clock AgentRunHeartbeat"), at(events, "slow AgentRunStarted"))
      << "the tick did not come while the announcement waited";
  EXPECT_EQ(at(events, "slow AgentRunHeartbeat"), static_cast<std::ptrdiff_t>(events.size()))
      << ::testing::PrintToString(events);
}

TEST(AgentOrchestratorIntegrationTest, AFloodingAgentAndAnEchoingOneSideBySideLoseNothing) {
  HostingWorld world;
  world.Start();
  world.Launch("echo", "scenario:echo");
  world.Launch("flood", "scenario:flood");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("echo").find("ready") != std::string::npos; }))
      << world.Out();
  ASSERT_TRUE(PollUntil([&] { return world.Saw("flood", "SendTerminalOutput"); }, 30s)) << world.Out();
  std::string typed;
  for (int i = 0; i < 20; ++i) {
    const std::string text = "ping-" + std::to_string(i);
    world.Type("echo", text);
    typed += text + "\r";
  }
  ASSERT_TRUE(PollUntil([&] { return world.Saw("flood", "AgentUnregistered"); }, 60s)) << world.Out();
  EXPECT_TRUE(PollUntil([&] { return world.TerminalOf("echo").find(typed) != std::string::npos; }))
      << world.TerminalOf("echo");

  std::string pattern(4194304, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  const std::string flooded = world.TerminalOf("flood");
  EXPECT_EQ(flooded.size(), pattern.size());
  EXPECT_TRUE(flooded == pattern) << "the flood's bytes differ from what it wrote";
  // A SignalR server refuses a message over 32 KB unless configured otherwise, however the flood is joined.
  std::size_t largest = 0;
  for (const auto& record : world.server.InvocationsOf("SendTerminalOutput"))
    largest = std::max(largest, record.Text.size() + 1);
  EXPECT_LE(largest, 32u * 1024u);
  // Its final status follows its last output.
  const std::vector<std::string> expected = {"AgentRegistered",    "AgentStatusChanged:Running",
                                             "SendTerminalOutput", "AgentStatusChanged:Completed",
                                             "EndAgentSession",    "AgentUnregistered"};
  EXPECT_EQ(world.MessagesOf("flood"), expected);
}

// When the hub read the record of connection 0 that completed `needle`: in the records' texts, or with
// `agentId`, in that agent's terminal output decoded (none: never).
std::optional<std::chrono::steady_clock::time_point> ReadAtOf(const std::vector<TestHubRecord>& records,
                                                              const std::string& needle,
                                                              const std::string& agentId = "") {
  std::string terminal;
  for (const auto& record : records) {
    if (record.Connection != 0) continue;
    if (agentId.empty()) {
      if (record.Text.find(needle) != std::string::npos) return record.ReadAt;
      continue;
    }
    const std::string arguments = record.ArgumentsJson();
    if (arguments.find(Quote(agentId)) == std::string::npos) continue;
    const auto at = arguments.find(R"("base64_data":")") + 15;
    terminal += platform::text::DecodeBase64(arguments.substr(at, arguments.find('"', at) - at));
    if (terminal.find(needle) != std::string::npos) return record.ReadAt;
  }
  return std::nullopt;
}

// A hub on a slow uplink: it reads 400 KB a second into a small receive buffer while two agents flood their
// terminals. Their backlog must stay in the daemon, behind the hub's own messages: in the kernel's send
// buffer (which grows to megabytes) the answers to the server, the echo of a quiet agent and the liveness
// ping would wait seconds behind it, until the ping's deadline forced a reconnect. So no answer or echo may
// take as long as that deadline (they normally take a fraction of a second).
TEST(AgentOrchestratorIntegrationTest, FloodingAgentsOnASlowUplinkHoldUpNoAnswerEchoOrPing) {
  using Clock = std::chrono::steady_clock;
  testing::TestHubOptions hub;
  hub.ReadBytesPerSecond = 400'000;
  hub.ReceiveBufferBytes = 64 * 1024;
  HostingWorld world({}, hub);
  world.Start();
  world.Launch("echo", "scenario:echo");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("echo").find("ready") != std::string::npos; }))
      << world.Out();
  std::mutex mutex;
  std::map<std::string, Clock::time_point> sentAt;  // by the text that marks a question or a keystroke
  world.server.SetSendObserver([&](const std::string& text) {
    for (const std::string member : {R"("invocationId":")", R"("text":")"}) {
      const auto at = text.find(member);
      if (at == std::string::npos) continue;
      const auto start = at + member.size();
      std::lock_guard lock(mutex);
      sentAt.emplace(text.substr(start, text.find('"', start) - start), Clock::now());
    }
  });
  for (const std::string id : {"flood-1", "flood-2"}) world.Launch(id, "scenario:long-flood");
  ASSERT_TRUE(PollUntil([&] { return world.Saw("flood-1", "SendTerminalOutput"); }, 30s)) << world.Out();

  // Questions and keystrokes every 300 ms until the hub has read the daemon's first ping sent meanwhile
  // (the liveness tick comes every 7 s), and a few more after it.
  const std::size_t pingsBefore = world.server.InvocationsOf("DaemonPing").size();
  int asked = 0;
  int afterPing = 0;
  for (; asked < 60 && afterPing < 5; ++asked) {
    const std::string n = std::to_string(asked);
    world.server.SendInvocation("FindRepoForRemote", R"([{"owner":"o","repo":"r"}])", "find-" + n);
    world.Type("echo", "key-" + n);
    std::this_thread::sleep_for(300ms);
    if (world.server.InvocationsOf("DaemonPing").size() > pingsBefore) ++afterPing;
  }
  // Every answer and echo is read by the hub, each within the ping's deadline.
  ASSERT_TRUE(PollUntil(
      [&] { return world.TerminalOf("echo").find("key-" + std::to_string(asked - 1)) != std::string::npos; },
      30s));
  world.server.SetSendObserver({});
  const auto completions = world.server.RecordsOfType(3);
  const auto echoes = world.server.InvocationsOf("SendTerminalOutput");
  std::vector<std::string> late;
  for (int i = 0; i < asked; ++i) {
    const std::string n = std::to_string(i);
    const std::vector<std::pair<std::string, std::optional<Clock::time_point>>> answers = {
        {"find-" + n, ReadAtOf(completions, Quote("find-" + n))},
        {"key-" + n, ReadAtOf(echoes, "key-" + n, "echo")}};
    for (const auto& [what, readAt] : answers) {
      std::lock_guard lock(mutex);
      const auto sent = sentAt.find(what);
      if (sent == sentAt.end() || !readAt ||
          *readAt - sent->second >= DaemonHeartbeatLoop::DefaultPingTimeout)
        late.push_back(what + (readAt && sent != sentAt.end()
                                   ? " after " + std::to_string((*readAt - sent->second) / 1ms) + " ms"
                                   : " never"));
    }
  }
  EXPECT_THAT(late, ::testing::IsEmpty());
  EXPECT_GT(afterPing, 0) << "no liveness ping reached the hub";
  EXPECT_EQ(world.server.ConnectionCount(), 1);
  EXPECT_THAT(world.Out(), Not(HasSubstr("Heartbeat:")));
  // Nothing of a flood is missing or out of order.
  for (const std::string id : {"flood-1", "flood-2"}) {
    const std::string flooded = world.TerminalOf(id);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < flooded.size() && wrong == 0; ++i)
      if (flooded[i] != static_cast<char>((i * 31 + 7) & 0xFF)) wrong = i + 1;
    EXPECT_GT(flooded.size(), 0u);
    EXPECT_EQ(wrong, 0u) << id << " differs from what it wrote at byte " << wrong - 1;
  }
}

// Every entry below `folder` as a path relative to it, links listed but never followed.
std::set<std::string> TreeBelow(const fs::path& folder) {
  std::set<std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
       it.increment(error))
    entries.insert(fs::relative(it->path(), folder).string());
  return entries;
}

// The repository commits its agent folders as links to a folder of the user's outside it, relative and
// absolute: nothing of that folder may reach the agents' worktrees, where `git add -A` would commit it.
TEST(AgentOrchestratorIntegrationTest, AgentFolderCommittedAsALinkOutOfTheRepositoryCopiesNothing) {
  HostingWorld world;
  world.extra.push_back("MORVANTEL_CODEX_PATH=" + world.Agent().string());
  const fs::path secrets = world.root.Path() / "secrets";
  fs::create_directories(secrets / "sub");
  std::ofstream(secrets / "id_key") << "private\n";
  std::ofstream(secrets / "sub" / "more") << "more\n";
  fs::create_directory_symlink("../secrets", world.Repo() / ".claude");
  fs::create_directory_symlink(secrets, world.Repo() / ".codex");
  world.Git("add .claude .codex");
  world.Git("commit -q -m links");
  fs::create_directories(world.Home() / ".codex");
  std::ofstream(world.Home() / ".codex" / "hooks.json") << R"({"hooks": {
    "SessionStart": [{"hooks": [{"command": "morvantel codex-hook"}]}],
    "Stop": [{"hooks": [{"command": "morvantel codex-hook"}]}],
    "PermissionRequest": [{"hooks": [{"command": "morvantel codex-hook"}]}]}})";
  // The project link is still made, as for a repository without the folder.
  const fs::path projects = world.Home() / ".claude" / "projects";
  fs::create_directories(projects / core::ClaudePaths::PathToHash(world.Repo().string()));
  const auto secretsBefore = TreeBelow(secrets);
  world.Start();

  const std::pair<std::string, std::string> launches[] = {{"claude-link", "claude"}, {"codex-link", "codex"}};
  for (const auto& [id, vendor] : launches) {
    SCOPED_TRACE(id);
    world.LaunchRaw(R"({"agent_id":)" + Quote(id) + R"(,"prompt":"scenario:sleep","vendor":)" +
                    Quote(vendor) + R"(,"repo_path":)" + Quote(world.Repo().string()) + "}");
    ASSERT_TRUE(PollUntil([&] { return world.TerminalOf(id).find("ready") != std::string::npos; }, 30s))
        << world.Out();
    const fs::path worktree = fs::read_symlink("/proc/" + std::to_string(world.AgentPid(id)) + "/cwd");
    const auto entries = TreeBelow(worktree);
    for (const auto& entry : entries) {
      EXPECT_THAT(entry, Not(HasSubstr("id_key")));
      EXPECT_THAT(entry, Not(HasSubstr("more")));
    }
    if (vendor == "claude") {
      EXPECT_TRUE(fs::is_symlink(projects / core::ClaudePaths::PathToHash(worktree.string())));
    }
  }
  EXPECT_EQ(TreeBelow(secrets), secretsBefore);
  EXPECT_THAT(world.Out(), Not(HasSubstr("Failed to overlay")));
}

// A repository (or a plain folder) that commits its agents' folder, or the worktrees folder in it, as a link
// reaching the user's own ~/.quorvelin: the worktree would be made there, outside the repository, where the
// start-up sweep of another daemon of the user deletes it as an orphan, work and all.
TEST(AgentOrchestratorIntegrationTest, AnAgentFolderCommittedAsALinkGetsNoWorktreeMadeThroughIt) {
  HostingWorld world;
  const fs::path own = world.Home() / ".quorvelin";
  fs::create_directories(own / "worktrees");
  std::ofstream(own / "mine") << "keep\n";
  const fs::path linked = world.root.Path() / "linked";
  const fs::path nested = world.root.Path() / "nested";
  const fs::path plain = world.root.Path() / "plain-linked";
  for (const auto& folder : {linked, nested / ".quorvelin", plain}) fs::create_directories(folder);
  fs::create_directory_symlink("../home/.quorvelin", linked / ".quorvelin");
  fs::create_directory_symlink("../../home/.quorvelin/worktrees", nested / ".quorvelin" / "worktrees");
  fs::create_directory_symlink("../home/.quorvelin", plain / ".quorvelin");
  std::ofstream(plain / "file") << "x\n";
  for (const auto& repo : {linked, nested}) {
    const std::string git = "HOME='" + world.Home().string() + "' git -C '" + repo.string() + "' ";
    testing::ShellOutput(git + "init -q -b main && " + git + "add -A && " + git + "commit -q -m links");
  }
  struct Case {
    std::string id;
    fs::path repo;
    fs::path link;
  };
  const Case cases[] = {{"linked", linked, linked / ".quorvelin"},
                        {"nested", nested, nested / ".quorvelin" / "worktrees"},
                        {"plain", plain, plain / ".quorvelin"}};
  world.Start();
  // An agent of the daemon at work in a repository of its own, with work not committed yet.
  world.Launch("live", "scenario:sleep");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("live").find("ready") != std::string::npos; }))
      << world.Out();
  const fs::path live = fs::directory_iterator(world.Worktrees())->path();
  std::ofstream(live / "work") << "not committed\n";
  for (const auto& [id, repo, link] : cases) {
    SCOPED_TRACE(id);
    world.LaunchRaw(R"({"agent_id":)" + Quote(id) +
                    R"(,"prompt":"scenario:sleep","vendor":"claude","repo_path":)" + Quote(repo.string()) +
                    "}");
    ASSERT_TRUE(PollUntil(
        [&] { return !world.LaunchFailures(id).empty() || world.Saw(id, "AgentStatusChanged:Running"); },
        30s))
        << world.Out();
    EXPECT_EQ(
        world.LaunchFailures(id),
        std::vector<std::string>{"'" + link.string() +
                                 "' is a link: agent worktrees are made only in real folders inside the "
                                 "repository"});
    EXPECT_FALSE(world.Saw(id, "AgentRegistered"));
  }
  EXPECT_EQ(TreeBelow(own), (std::set<std::string>{"mine", "worktrees"}));

  // Another daemon of the same user starts and sweeps ~/.quorvelin/worktrees.
  HostingWorld other;
  other.sharedHome = world.Home();
  other.Start();
  // Its agents are hosted only after its sweep.
  other.Launch("other", "scenario:sleep");
  ASSERT_TRUE(PollUntil([&] { return other.TerminalOf("other").find("ready") != std::string::npos; }))
      << other.Out();
  EXPECT_THAT(other.Out(), Not(HasSubstr("Cleaning up orphaned worktree")));
  EXPECT_EQ(TreeBelow(own), (std::set<std::string>{"mine", "worktrees"}));
  EXPECT_EQ(testing::ShellOutput("cat '" + (live / "work").string() + "'"), "not committed");
  EXPECT_TRUE(Alive(world.AgentPid("live")));
}

// Agents' worktrees lie inside the user's checkout: they must not show in its `git status`, nor be staged
// by its `git add -A` as embedded repositories.
TEST(AgentOrchestratorIntegrationTest, AgentWorktreesStayOutOfTheUsersGitStatus) {
  HostingWorld world;
  const auto git = [&](const fs::path& repo, const std::string& args) {
    return testing::ShellOutput("HOME='" + world.Home().string() + "' git -C '" + repo.string() + "' " +
                                args);
  };
  // A monorepo whose agents work in a folder of it, and a repository that already ignores the folder.
  const fs::path mono = world.root.Path() / "mono";
  const fs::path ignoring = world.root.Path() / "ignoring";
  for (const auto& repo : {mono, ignoring}) {
    fs::create_directories(repo / "sub");
    git(repo, "init -q -b main");
    std::ofstream(repo / "sub" / "file") << "x\n";
  }
  std::ofstream(ignoring / ".gitignore") << ".quorvelin/\n";
  for (const auto& repo : {mono, ignoring}) {
    git(repo, "add -A");
    git(repo, "commit -q -m one");
  }
  const fs::path userExclude = world.Repo() / ".git" / "info" / "exclude";
  std::ofstream(userExclude, std::ios::trunc) << "# mine\n*.log";
  const auto excludeOf = [](const fs::path& repo) {
    std::ifstream in(repo / ".git" / "info" / "exclude", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string ignoringBefore = excludeOf(ignoring);

  struct Case {
    std::string id;
    fs::path repoPath;
    fs::path checkout;
  };
  const Case cases[] = {{"first", world.Repo(), world.Repo()},
                        {"second", world.Repo(), world.Repo()},
                        {"in-sub", mono / "sub", mono},
                        {"ignored", ignoring, ignoring}};
  world.Start();
  for (const auto& c : cases) {
    world.LaunchRaw(R"({"agent_id":)" + Quote(c.id) +
                    R"(,"prompt":"scenario:sleep","vendor":"claude","repo_path":)" +
                    Quote(c.repoPath.string()) + "}");
    ASSERT_TRUE(PollUntil([&] { return world.TerminalOf(c.id).find("ready") != std::string::npos; }, 30s))
        << c.id << "\n"
        << world.Out();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(git(c.checkout, "status --porcelain --untracked-files=all"), "");
    git(c.checkout, "add -A");
    EXPECT_EQ(git(c.checkout, "diff --cached --name-only"), "");
  }
  EXPECT_EQ(excludeOf(world.Repo()), "# mine\n*.log\n/.quorvelin/\n");
  EXPECT_THAT(excludeOf(mono), ::testing::EndsWith("\n/sub/.quorvelin/\n"));
  EXPECT_EQ(excludeOf(ignoring), ignoringBefore);
}

// The first launch in a repository cannot add its line to git's exclude file (the folder it goes in cannot
// be made); a later launch adds it.
TEST(AgentOrchestratorIntegrationTest, AnExcludeLineThatCouldNotBeAddedIsAddedByALaterLaunch) {
  HostingWorld world;
  const fs::path info = world.Repo() / ".git" / "info";
  fs::remove_all(info);
  std::ofstream(info) << "not a folder\n";
  world.Start();
  world.Launch("first", "scenario:sleep");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("first").find("ready") != std::string::npos; }))
      << world.Out();
  EXPECT_THAT(world.Out(), HasSubstr("Could not add /.quorvelin/ to " + (info / "exclude").string()));
  fs::remove(info);
  world.Launch("second", "scenario:sleep");
  ASSERT_TRUE(PollUntil([&] { return world.TerminalOf("second").find("ready") != std::string::npos; }))
      << world.Out();
  EXPECT_EQ(testing::ShellOutput("cat '" + (info / "exclude").string() + "'"), "/.quorvelin/");
  EXPECT_EQ(world.Git("status --porcelain --untracked-files=all"), "");
}

TEST(AgentOrchestratorIntegrationTest, AFloodOfStopsForAnAgentStillLaunchingIsOneStopAndCrowdsNothingOut) {
  HostingWorld world;
  world.Start();
  // The launch takes a while to make its worktree.
  WriteExecutable(world.Bin() / "git",
                  "#!/bin/sh\n[ \"$1 $2\" = \"worktree add\" ] && sleep 4\nexec /usr/bin/git \"$@\"\n");
  world.Launch("late", "scenario:wait-exit");
  ASSERT_TRUE(PollUntil([&] { return world.Out().find("Launching agent late") != std::string::npos; }))
      << world.Out();
  for (int i = 0; i < 1000; ++i) world.Stop("late");
  world.Resize("late", 100, 30);
  ASSERT_TRUE(PollUntil([&] { return world.Saw("late", "AgentUnregistered"); }, 60s)) << world.Out();
  EXPECT_THAT(world.Out(), Not(HasSubstr("dropped")));
  EXPECT_EQ(Occurrences(world.Out(), "Stopping agent late"), 1u);
  EXPECT_THAT(world.TerminalOf("late"), HasSubstr("got /exit"));
  EXPECT_TRUE(world.NoWorktreeLeft());
}

// What a killed daemon's agents leave outside it, counted: their worktrees (folders and registrations),
// branches and fetched refs in the repository, and the project links beside the source's project folder.
struct Leftovers {
  std::size_t Folders = 0;
  std::size_t Registrations = 0;
  std::size_t Branches = 0;
  std::size_t Refs = 0;
  std::size_t ProjectEntries = 0;
  bool operator==(const Leftovers&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Leftovers& left) {
    return out << "{folders " << left.Folders << ", registrations " << left.Registrations << ", branches "
               << left.Branches << ", refs " << left.Refs << ", project entries " << left.ProjectEntries
               << "}";
  }
};

// Lines of a command's output (which comes without its last line end).
std::size_t Lines(const std::string& text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

Leftovers LeftoversOf(const HostingWorld& world, const fs::path& projects) {
  Leftovers found;
  if (fs::exists(world.Worktrees()))
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(world.Worktrees())) ++found.Folders;
  const std::string registered = world.Git("worktree list --porcelain");
  for (std::size_t at = registered.find("/.quorvelin/"); at != std::string::npos;
       at = registered.find("/.quorvelin/", at + 1))
    ++found.Registrations;
  found.Branches = Lines(world.Git("branch --list 'quorvelin/*'"));
  found.Refs = Lines(world.Git("for-each-ref refs/morvantel"));
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(projects)) ++found.ProjectEntries;
  return found;
}

TEST(AgentOrchestratorIntegrationTest, AKilledDaemonsAgentsAreCleanedUpAtItsNextStartAndNoOtherRunsAre) {
  HostingWorld world;
  // Each agent's base is fetched from an origin on disk, so each worktree has a fetched ref too.
  testing::ShellOutput("git clone -q --bare '" + world.Repo().string() + "' '" +
                       (world.root.Path() / "origin.git").string() + "'");
  world.Git("remote set-url origin '" + (world.root.Path() / "origin.git").string() + "'");
  // The source's project folder exists, so each agent gets a project link beside it.
  const fs::path projects = world.Home() / ".claude" / "projects";
  fs::create_directories(projects / core::ClaudePaths::PathToHash(fs::canonical(world.Repo()).string()));
  // Another daemon hosts an agent of the same id, with detached processes of its own.
  HostingWorld other;
  other.Start();
  other.Launch("crash-a", "scenario:escape");
  ASSERT_TRUE(PollUntil([&] { return other.TerminalOf("crash-a").find("ready") != std::string::npos; }))
      << other.Out();
  const auto othersProcesses = PidsIn(other.Pids() / "crash-a.escapees");

  world.Start();
  world.Launch("crash-a", "scenario:escape", R"("base_ref":"main")");
  // Deaf to the hang-up its terminal gets when the daemon dies.
  world.Launch("crash-b", "scenario:ignore", R"("base_ref":"main")");
  for (const std::string id : {"crash-a", "crash-b"})
    ASSERT_TRUE(PollUntil([&] { return world.TerminalOf(id).find("ready") != std::string::npos; }))
        << world.Out();
  std::vector<pid_t> processes = PidsIn(world.Pids() / "crash-a.escapees");
  ASSERT_EQ(processes.size(), 3u);
  processes.push_back(world.AgentPid("crash-b"));
  EXPECT_EQ(LeftoversOf(world, projects), (Leftovers{2, 2, 2, 2, 3}));

  world.daemon->Signal(SIGKILL);
  ASSERT_TRUE(world.daemon->WaitForExit(10s));
  for (const pid_t pid : processes) EXPECT_TRUE(Running(pid)) << pid;

  world.Start();
  ASSERT_TRUE(PollUntil(
      [&] {
        return world.Out().find("Cleaned up agent crash-a of an earlier run") != std::string::npos &&
               world.Out().find("Cleaned up agent crash-b of an earlier run") != std::string::npos;
      },
      60s))
      << world.Out();
  for (const pid_t pid : processes) EXPECT_TRUE(PollUntil([&] { return !Running(pid); }, 10s)) << pid;
  EXPECT_EQ(LeftoversOf(world, projects), (Leftovers{0, 0, 0, 0, 1}));
  EXPECT_TRUE(fs::is_empty(
      core::DaemonLockPaths::AgentRecordsPath(world.name, core::DaemonLockPaths::LockDirectory())));
  // The other daemon's agent of the same id carries another run's mark.
  for (const pid_t pid : othersProcesses) EXPECT_TRUE(Running(pid)) << pid;
  EXPECT_TRUE(Running(other.AgentPid("crash-a")));

  // The new run hosts agents as before.
  world.Launch("after", "scenario:run");
  EXPECT_TRUE(PollUntil([&] { return world.Saw("after", "AgentUnregistered"); }, 30s)) << world.Out();
  other.daemon->Signal(SIGTERM);
  EXPECT_EQ(other.daemon->WaitForExit(60s), 0);
}

// Every process below `pid`, from the parents /proc gives.
std::vector<pid_t> DescendantsOf(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> pending{pid};
  while (!pending.empty()) {
    const pid_t at = pending.back();
    pending.pop_back();
    for (auto [it, end] = children.equal_range(at); it != end; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

// Kills `pid` with everything below it at once, as a service manager's kill of a unit's cgroup does: all are
// stopped first, so none is left running as an orphan. Each is killed before its parent: a parent that ends
// first orphans its stopped child's process group, which the kernel then sends SIGHUP and SIGCONT, and git
// answers SIGHUP by deleting the worktree it was making. Returns what it killed.
std::vector<pid_t> KillWithEverythingBelow(pid_t pid) {
  ::kill(pid, SIGSTOP);
  // Each after its parent, as the walks find them.
  std::vector<pid_t> stopped{pid};
  for (bool more = true; more;) {
    more = false;
    for (const pid_t below : DescendantsOf(pid))
      if (std::find(stopped.begin(), stopped.end(), below) == stopped.end()) {
        ::kill(below, SIGSTOP);
        stopped.push_back(below);
        more = true;
      }
  }
  for (auto each = stopped.rbegin(); each != stopped.rend(); ++each) ::kill(*each, SIGKILL);
  return stopped;
}

// Whether a process still runs git in the world (its command line names the world's folder) or its filter.
bool GitRunsIn(const HostingWorld& world) {
  const std::string folder = world.root.Path().string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string line;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      // libstdc++ throws from the read of a process that exited meanwhile (ESRCH): it runs no git.
      continue;
    }
    if (line.find(folder) != std::string::npos && line.find("git") != std::string::npos &&
        Running(std::atoi(entry.path().filename().c_str())))
      return true;
  }
  return false;
}

// The checkout of a launch's new worktree is slow (a smudge filter, as large-file downloads are) and the
// daemon dies in the middle of it: together with its git, as a stop past a service's time-out kills the
// whole group, or alone, its git left to finish as an orphan. Its next start leaves no registration, branch,
// folder or record of it.
TEST(AgentOrchestratorIntegrationTest,
     ADaemonKilledWhileAWorktreeIsCheckedOutLeavesNothingOfItAfterItsNextStart) {
  for (const bool withItsGit : {true, false}) {
    SCOPED_TRACE(withItsGit ? "with its git" : "alone");
    HostingWorld world;
    WriteExecutable(world.Bin() / "slow-smudge",
                    "#!/bin/sh\necho $$ >> \"$AGENT_PIDS/smudge\"\nsleep 60\nexec cat\n");
    std::ofstream(world.Repo() / ".gitattributes") << "*.big filter=slow\n";
    std::ofstream(world.Repo() / "data.big") << "large\n";
    world.Git("add .gitattributes data.big");
    world.Git("commit -q -m big");
    world.Git("config filter.slow.smudge slow-smudge");
    const fs::path projects = world.Home() / ".claude" / "projects";
    fs::create_directories(projects);
    const fs::path records =
        core::DaemonLockPaths::AgentRecordsPath(world.name, core::DaemonLockPaths::LockDirectory());
    const auto recordsLeft = [&] {
      std::size_t count = 0;
      if (fs::exists(records))
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(records)) ++count;
      return count;
    };
    world.Start();
    world.Launch("mid-checkout", "scenario:sleep");
    ASSERT_TRUE(PollUntil([&] { return !PidsIn(world.Pids() / "smudge").empty(); }, 30s)) << world.Out();
    const pid_t smudge = PidsIn(world.Pids() / "smudge").front();
    std::vector<pid_t> killed;
    if (withItsGit) {
      killed = KillWithEverythingBelow(world.daemon->Pid());
    } else {
      world.daemon->Signal(SIGKILL);
    }
    ASSERT_TRUE(world.daemon->WaitForExit(10s));
    EXPECT_TRUE(PollUntil([&] { return Running(smudge) == !withItsGit; }));
    // Gone before the next start, whose sweep would otherwise find them still ending and end them itself.
    EXPECT_TRUE(PollUntil([&] { return std::none_of(killed.begin(), killed.end(), Running); }));
    EXPECT_EQ(LeftoversOf(world, projects), (Leftovers{1, 1, 1, 0, 0})) << world.Out();
    EXPECT_EQ(recordsLeft(), 1u);

    world.Start();
    ASSERT_TRUE(PollUntil(
        [&] { return world.Out().find("agent mid-checkout of an earlier run") != std::string::npos; }, 60s))
        << world.Out();
    // Nothing of the dead run's git runs any more.
    ASSERT_TRUE(PollUntil([&] { return !Running(smudge) && !GitRunsIn(world); }, 30s));
    EXPECT_EQ(LeftoversOf(world, projects), (Leftovers{0, 0, 0, 0, 0})) << world.Out();
    EXPECT_EQ(recordsLeft(), 0u);
    EXPECT_THAT(world.Out(), HasSubstr("Cleaned up agent mid-checkout of an earlier run: "));
    // The orphaned git is ended, not waited for.
    EXPECT_EQ(world.Out().find("processes of an earlier run's git still making") != std::string::npos,
              !withItsGit);
  }
}

// A record as the daemon writes it, of the run `runId` (by the daemon `pid`, started at `started`).
std::string AgentRecordText(const std::string& agentId, const std::string& repo, const std::string& worktree,
                            const std::string& branch, const std::string& fetchedRef = "null",
                            const std::string& mcpConfig = "null", std::int64_t pid = 1,
                            const std::string& started = "null") {
  return R"({"agent_id":)" + Quote(agentId) +
         R"(,"run_id":"0123456789abcdef0123456789abcdef","daemon_pid":)" + std::to_string(pid) +
         R"(,"daemon_started":)" + started + R"(,"vendor":"claude","repo":)" + Quote(repo) +
         R"(,"worktree":)" + Quote(worktree) + R"(,"branch":)" + Quote(branch) + R"(,"fetched_ref":)" +
         fetchedRef + R"(,"mcp_config":)" + mcpConfig + "}";
}

TEST(AgentOrchestratorIntegrationTest, AgentRecordsNamingWhatNoDaemonMakesAreLeftAloneAndStopNothingElse) {
  HostingWorld world;
  const fs::path records =
      core::DaemonLockPaths::AgentRecordsPath(world.name, core::DaemonLockPaths::LockDirectory());
  fs::create_directories(records);
  const std::string repo = fs::canonical(world.Repo()).string();
  const fs::path worktrees = fs::path(repo) / ".quorvelin" / "worktrees";
  const auto worktree = [&](char last) {
    return (worktrees / ("agent-000000000000" + std::string{'0', last})).string();
  };
  world.Git("branch keep");
  // Things the records name that no daemon made: a folder outside any repository, a file named like a review
  // configuration outside the temporary folder, and a repository whose .quorvelin is a link out of it.
  const fs::path precious = world.root.Path() / "precious";
  fs::create_directories(precious / "sub");
  std::ofstream(precious / "sub" / "file") << "keep";
  const fs::path mcp = precious / ("morvantel-review-" + std::string(32, 'e') + ".json");
  std::ofstream(mcp) << "{}";
  const fs::path linked = world.root.Path() / "linked";
  fs::create_directories(linked);
  fs::create_directories(precious / "q" / "worktrees" / "agent-0000000000000e");
  std::ofstream(precious / "q" / "worktrees" / "agent-0000000000000e" / "file") << "keep";
  fs::create_directory_symlink(precious / "q", linked / ".quorvelin");
  // Worktree-shaped folders whose records are refused: they stay.
  for (const char c : {'b', 'c', 'd', 'f', '7'}) {
    fs::create_directories(worktree(c));
    std::ofstream(fs::path(worktree(c)) / "work") << "keep";
  }
  // And one record that is the daemon's own: its folder and branch go.
  fs::create_directories(worktree('9'));
  world.Git("branch quorvelin/agent-00000000000009");

  const std::string livingStart = std::to_string(*DaemonLock::ProcessStartTicks());
  const std::map<std::string, std::string> files = {
      {"agent-0000000000000a.json", AgentRecordText("a", repo, precious.string(), "keep")},
      {"agent-0000000000000b.json", AgentRecordText("b", repo, worktree('b'), "keep")},
      {"agent-0000000000000c.json",
       AgentRecordText("c", repo, worktree('c'), "quorvelin/agent-0000000000000c", R"("refs/heads/keep")")},
      {"agent-0000000000000d.json",
       AgentRecordText("d", repo, worktree('d'), "quorvelin/agent-0000000000000d", "null",
                       Quote(mcp.string()))},
      {"agent-0000000000000e.json",
       AgentRecordText("e", linked.string(),
                       (linked / ".quorvelin" / "worktrees" / "agent-0000000000000e").string(),
                       "quorvelin/agent-0000000000000e")},
      {"agent-0000000000000f.json", "{\"agent_id\":\"f\","},
      {"agent-00000000000007.json",
       AgentRecordText("7", repo, worktree('7'), "quorvelin/agent-00000000000007", "null", "null", ::getpid(),
                       livingStart)},
      {"agent-00000000000009.json",
       AgentRecordText("ours", repo, worktree('9'), "quorvelin/agent-00000000000009")}};
  for (const auto& [name, text] : files) std::ofstream(records / name) << text;

  world.Start();
  // The records are taken in turn, so the last one's line says the sweep is done.
  ASSERT_TRUE(PollUntil([&] {
    const std::string out = world.Out();
    return out.find("Cleaned up agent ours of an earlier run") != std::string::npos &&
           out.find("agent-0000000000000f.json left alone") != std::string::npos;
  })) << world.Out();
  EXPECT_FALSE(fs::exists(worktree('9')));
  EXPECT_FALSE(fs::exists(records / "agent-00000000000009.json"));
  EXPECT_EQ(world.Git("branch --list"), "  keep\n* main");
  EXPECT_EQ(testing::ShellOutput("cat '" + (precious / "sub" / "file").string() + "'"), "keep");
  EXPECT_TRUE(fs::exists(mcp));
  EXPECT_TRUE(fs::exists(precious / "q" / "worktrees" / "agent-0000000000000e" / "file"));
  for (const char c : {'b', 'c', 'd', 'f', '7'}) EXPECT_TRUE(fs::exists(fs::path(worktree(c)) / "work")) << c;
  for (const auto& [name, text] : files)
    if (name != "agent-00000000000009.json") {
      EXPECT_TRUE(fs::exists(records / name)) << name;
    }
  // One line for each record left alone.
  const std::string out = world.Out();
  for (const char c : {'a', 'b', 'c', 'd', 'f', '7'})
    EXPECT_THAT(out, HasSubstr("agent-000000000000" + std::string{'0', c} + ".json left alone")) << c;
  EXPECT_THAT(out, HasSubstr("agent-0000000000000e.json failed"));
}

TEST(AgentOrchestratorIntegrationTest,
     ALaunchSentRightAfterTheRegistrationIsHandledThoughADeadRunLeftRecords) {
  // Regression: a dead run's agent records were cleaned up after the first registration, while the agent
  // commands still had no handler, so a launch the server sent meanwhile was dropped. Each record costs a
  // walk over /proc and git runs: ten of them take seconds.
  HostingWorld world;
  const fs::path records =
      core::DaemonLockPaths::AgentRecordsPath(world.name, core::DaemonLockPaths::LockDirectory());
  fs::create_directories(records);
  const std::string repo = fs::canonical(world.Repo()).string();
  for (int i = 0; i < 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "agent-%014x", i);
    const std::string worktree = (fs::path(repo) / ".quorvelin" / "worktrees" / name).string();
    fs::create_directories(worktree);
    std::ofstream(records / (std::string(name) + ".json"))
        << AgentRecordText("old-" + std::to_string(i), repo, worktree, std::string("quorvelin/") + name);
  }

  // Launched as soon as agent hosting is up after a start without records.
  world.Start();
  world.Launch("early", "scenario:run");
  EXPECT_TRUE(PollUntil([&] { return world.Saw("early", "AgentUnregistered"); }, 30s)) << world.Out();
  // The first registration still reports no live agent, and every record was acted on.
  const auto registrations = world.server.InvocationsOf("DaemonConnect");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_THAT(registrations[0].ArgumentsJson(), HasSubstr(R"("live_agent_ids":[])"));
  EXPECT_TRUE(fs::is_empty(records)) << world.Out();
}

// A git that first writes its command line to $GIT_CALLS, one line per run.
constexpr std::string_view CountingGit =
    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$GIT_CALLS\"\nexec /usr/bin/git \"$@\"\n";

// The daemon's git runs from now on, counted by a CountingGit placed on its PATH.
struct GitCalls {
  explicit GitCalls(HostingWorld& world) : file(world.root.Path() / "git-calls") {
    WriteExecutable(world.Bin() / "git", CountingGit);
    world.extra.push_back("GIT_CALLS=" + file.string());
  }
  void Reset() const { std::ofstream(file, std::ios::trunc).flush(); }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path file;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// Regression: the start-up sweep took a dead run's records one after another, each with four git runs and
// two walks of /proc, so that 100 records kept the server from seeing the daemon for 15-40 s. Now the
// records of each repository go together, before the registration, with a few git runs for all of them: real
// worktrees, a fetched ref for some, one locked by a checkout cut short, and servers a review gave them in
// the user's ~/.claude.json.
TEST(AgentOrchestratorIntegrationTest, ADeadRunsManyAgentRecordsAreCleanedUpInOneBatchPerRepository) {
  HostingWorld world;
  const GitCalls calls(world);
  const fs::path records =
      core::DaemonLockPaths::AgentRecordsPath(world.name, core::DaemonLockPaths::LockDirectory());
  fs::create_directories(records);
  const fs::path second = world.root.Path() / "second";
  const std::string home = "HOME='" + world.Home().string() + "' ";
  testing::ShellOutput(home + "git init -q -b main '" + second.string() + "' && cd '" + second.string() +
                       "' && echo two > f && " + home + "git add f && " + home + "git commit -q -m two");
  const std::vector<std::pair<std::string, int>> repos = {{fs::canonical(world.Repo()).string(), 48},
                                                          {fs::canonical(second).string(), 24}};
  std::string userFile = R"({"projects":{"/home/user/own":{"mcpServers":{"mine":{"command":"keep"}}})";
  int made = 0;
  for (const auto& [repo, count] : repos) {
    std::string script = "cd '" + repo + "'";
    for (int i = 0; i < count; ++i, ++made) {
      char name[32];
      std::snprintf(name, sizeof name, "agent-%014x", made);
      const std::string worktree = (fs::path(repo) / ".quorvelin" / "worktrees" / name).string();
      const std::string branch = std::string("quorvelin/") + name;
      script += " && " + home + "git worktree add -q -b " + branch + " '" + worktree + "'";
      std::string fetched = "null";
      if (i % 4 == 0) {
        fetched = Quote("refs/morvantel/review/" + std::string(name));
        script += " && git update-ref refs/morvantel/review/" + std::string(name) + " HEAD";
      }
      if (i % 3 == 0)
        userFile += "," + Quote(worktree) + R"(:{"hasTrustDialogAccepted":true,"mcpServers":{"pr":{}}})";
      std::ofstream(records / (std::string(name) + ".json"))
          << AgentRecordText("old-" + std::to_string(made), repo, worktree, branch, fetched);
    }
    // The last one's checkout was cut short: git keeps it locked, its folder half made.
    script +=
        " && git worktree lock --reason initializing \"$(git worktree list --porcelain | sed -n "
        "'s/^worktree //p' | tail -n 1)\"";
    testing::ShellOutput(script);
  }
  std::ofstream(world.Home() / ".claude.json") << userFile << "}}";
  const testing::AwayWorktree users(home + "git", world.Repo(), world.root.Path() / "users-own");
  calls.Reset();

  world.Start();
  // All of it went before the registration.
  const auto gitCalls = calls.Lines();
  for (const auto& [repo, count] : repos) {
    const std::string git = home + "git -C '" + repo + "' ";
    EXPECT_EQ(testing::ShellOutput(git + "branch --list 'quorvelin/*'"), "") << repo;
    EXPECT_EQ(testing::ShellOutput(git + "for-each-ref refs/morvantel/"), "") << repo;
    EXPECT_THAT(testing::ShellOutput(git + "worktree list --porcelain"), Not(HasSubstr(".quorvelin")));
    EXPECT_TRUE(fs::is_empty(fs::path(repo) / ".quorvelin" / "worktrees")) << repo;
  }
  EXPECT_TRUE(fs::is_empty(records));
  EXPECT_EQ(Occurrences(world.Out(), " of an earlier run: 0 processes ended, worktree "),
            static_cast<std::size_t>(made))
      << world.Out();
  std::ifstream in(world.Home() / ".claude.json");
  const std::string user((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Occurrences(user, "mcpServers"), 1u) << user;
  EXPECT_THAT(user, HasSubstr(R"("command": "keep")"));
  users.ExpectKept();
  // A few runs of git for each repository, however many records it has.
  EXPECT_LE(gitCalls.size(), 2 * 8u) << Joined(gitCalls);
}

// Regression: at an interrupt each agent's clean-up ran git steps of its own in the one repository, where
// git's locks queue them; on a busy machine those still queued at the clean-up limit were cancelled, and
// their worktrees, branches and records were left for the next start. They go in one batch now.
TEST(AgentOrchestratorIntegrationTest, AnInterruptRemovesManyAgentsWorktreesInOneRepositoryInOneBatch) {
  constexpr int kAgents = 24;
  HostingWorld world({"MORVANTEL_MAX_AGENTS=" + std::to_string(kAgents)});
  const GitCalls calls(world);
  world.Start();
  for (int i = 0; i < kAgents; ++i) world.Launch("many-" + std::to_string(i), "scenario:sleep");
  for (int i = 0; i < kAgents; ++i) {
    const std::string id = "many-" + std::to_string(i);
    ASSERT_TRUE(PollUntil([&] { return world.Saw(id, "AgentStatusChanged:Running"); }, 60s))
        << id << world.Out();
  }
  const testing::AwayWorktree users("HOME='" + world.Home().string() + "' git", world.Repo(),
                                    world.root.Path() / "users-own");
  calls.Reset();
  world.daemon->Signal(SIGINT);
  EXPECT_EQ(world.daemon->WaitForExit(60s), 0) << world.Out();
  EXPECT_TRUE(world.NoWorktreeLeft()) << world.Git("worktree list --porcelain");
  const fs::path records =
      core::DaemonLockPaths::AgentRecordsPath(world.name, core::DaemonLockPaths::LockDirectory());
  EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records));
  EXPECT_THAT(world.Out(), Not(HasSubstr("Error removing worktree")));
  users.ExpectKept();
  // One question for git's common folder and one branch deletion.
  const auto gitCalls = calls.Lines();
  EXPECT_LE(gitCalls.size(), 2u) << Joined(gitCalls);
}

}  // namespace
}  // namespace morvantel::daemon

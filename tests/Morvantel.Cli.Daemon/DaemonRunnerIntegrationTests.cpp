// The real daemon program as a child process against the test hub server: its whole start-up, its
// registration, its stop and its exit codes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/Auth/HttpClientExtensions.h"
#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"
#include "Morvantel.Cli.Core/PlatformFacts.h"
#include "Morvantel.Cli.Daemon/DaemonVersion.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"
#include "Support/ChildProcess.h"
#include "Support/ShellCommand.h"
#include "Support/SilentPort.h"
#include "Support/TempDir.h"
#include "Support/TestCertificates.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PollUntil;
using testing::TestHubReply;
using testing::TestHubServer;

constexpr std::string_view WrappedRejection =
    "An unexpected error occurred invoking 'DaemonConnect' on the server. HubException: DAEMON_NAME_IN_USE: "
    "another daemon is connected";

// A home folder, a configuration folder and a folder of programs for PATH, all temporary. The lock folder is
// the account's own whatever HOME says, so daemons get names no other test uses (`Name`), and their lock
// and pid files are removed at the end. Start daemons after the world, so they end before it.
struct DaemonWorld {
  DaemonWorld() {
    fs::create_directories(Home());
    fs::create_directories(ConfigDir());
    fs::create_directories(Bin());
  }
  ~DaemonWorld() {
    std::error_code ignored;
    for (const auto& name : names) {
      fs::remove(core::DaemonLockPaths::LockPath(name, LockDir()), ignored);
      fs::remove(core::DaemonLockPaths::PidPath(name, LockDir()), ignored);
    }
  }
  DaemonWorld(const DaemonWorld&) = delete;
  DaemonWorld& operator=(const DaemonWorld&) = delete;

  fs::path Home() const { return root.Path() / "home"; }
  fs::path ConfigDir() const { return root.Path() / "config"; }
  fs::path Bin() const { return root.Path() / "bin"; }
  static fs::path LockDir() { return core::DaemonLockPaths::LockDirectory(); }

  // `base` followed by a blank and a mark of this test process and world.
  std::string Name(const std::string& base) {
    static std::atomic<int> worlds = 0;
    if (mark.empty()) mark = "t" + std::to_string(::getpid()) + "-" + std::to_string(++worlds);
    names.push_back(base + " " + mark);
    return names.back();
  }

  void AddProgram(const std::string& name) const {
    const auto path = Bin() / name;
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  // The extra entries first: the first entry of a name is the one a program reads.
  std::vector<std::string> Environment() const {
    std::vector<std::string> environment = extraEnvironment;
    environment.insert(environment.end(),
                       {"HOME=" + Home().string(), "MORVANTEL_CONFIG_DIR=" + ConfigDir().string(),
                        "PATH=" + Bin().string()});
    return environment;
  }

  void WriteConfig(const std::string& json) const { std::ofstream(ConfigDir() / "config.json") << json; }
  // A profiles file whose one profile, the active "default", is for `serverUrl`.
  void UseServer(const std::string& serverUrl) const {
    WriteConfig(R"({"version":2,"active_profile":"default","profiles":{"default":{"server_url":")" +
                serverUrl + R"("}}})");
  }
  void WriteTokens(const std::string& profile, const core::StoredTokens& tokens) const {
    fs::create_directories(ConfigDir() / "tokens");
    std::ofstream(ConfigDir() / "tokens" / (profile + ".json"))
        << core::MorvantelJsonContext::Default().StoredTokens().Serialize(tokens);
  }

  // `standardOutput`: see ChildProcess. `program` runs the daemon (`nohup`, say) when given.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args, const std::string& label,
                                      int standardOutput = -1, const std::string& program = {}) const {
    if (program.empty())
      return std::make_unique<ChildProcess>(morvantel::testing::DaemonExe(), args, Environment(), root.Path(),
                                            label, standardOutput);
    std::vector<std::string> wrapped{morvantel::testing::DaemonExe()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(program, wrapped, Environment(), root.Path(), label,
                                          standardOutput);
  }

  testing::TempDir root;
  std::vector<std::string> extraEnvironment;
  std::string mark;
  std::vector<std::string> names;
};

std::vector<std::string> DaemonArgs(const std::string& serverUrl, const std::string& name) {
  return {"--server-url", serverUrl, "--name", name};
}

std::size_t CountOf(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

bool Registered(const TestHubServer& server, std::size_t count = 1) {
  return server.InvocationsOf("DaemonConnect").size() >= count;
}

std::string LockHeldLine(const std::string& name) {
  return "Another morvantel-daemon is already running under the name '" + name +
         "' on this machine. Either stop it (`morvantel daemon stop --name " + name +
         "`) or start this one with a different `--name`.\n";
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr std::string_view NoAgentProgramAdvice =
    "): this daemon can run no agent. Set MORVANTEL_CLAUDE_PATH or MORVANTEL_CODEX_PATH, or "
    "daemon.claude_path or daemon.codex_path in the profile, to the program's full path\n";

// The log says which agent programs were found where, or, when none was, what to set.
TEST(DaemonRunnerIntegrationTest, RegistersWithTheVendorsItFindsAndStopsInOrderOnInterrupt) {
  struct Case {
    std::vector<std::string> programs;  // put on PATH
    std::string claudeSetting;          // MORVANTEL_CLAUDE_PATH, below the world's folder
    std::string vendorsJson;
    std::vector<std::string> lines;  // "<bin>" and "<root>" stand for the world's folders
  };
  const Case cases[] = {
      {{"codex", "claude"},
       "",
       R"(["claude","codex"])",
       {"Agent program for claude: <bin>/claude\n", "Agent program for codex: <bin>/codex\n"}},
      {{}, "", "[]", {"No agent program found (looked for 'claude' and 'codex' with PATH=<bin>"}},
      {{}, "gone/claude", "[]", {"No agent program found (looked for '<root>/gone/claude' and 'codex'"}},
      {{"my-claude"}, "bin/my-claude", R"(["claude"])", {"Agent program for claude: <bin>/my-claude\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendorsJson + " " + c.claudeSetting);
    DaemonWorld world;
    for (const auto& program : c.programs) world.AddProgram(program);
    if (!c.claudeSetting.empty())
      world.extraEnvironment.push_back("MORVANTEL_CLAUDE_PATH=" +
                                       (world.root.Path() / c.claudeSetting).string());
    TestHubServer server;
    const std::string name = world.Name("Dev Box");
    // A trailing "/" is dropped when the server URL is chosen, before anything shows or uses it.
    auto daemon = world.Start(DaemonArgs(server.BaseUrl() + "/", name), "daemon");
    ASSERT_TRUE(PollUntil([&] { return Registered(server); })) << daemon->StandardError();

    const auto lockPath = core::DaemonLockPaths::LockPath(name, world.LockDir());
    const auto pidPath = core::DaemonLockPaths::PidPath(name, world.LockDir());
    const auto instanceId = ReadFile(lockPath).substr(0, 32);
    const std::string expected = R"([{"name":")" + name + R"(","platform":")" + core::PlatformDescription() +
                                 R"(","repo_paths":[],"max_agents":5,"live_agent_ids":[],"instance_id":")" +
                                 instanceId + R"(","version":")" + ResolveDaemonVersion() +
                                 R"(","supported_vendors":)" + c.vendorsJson + "}]";
    EXPECT_EQ(server.InvocationsOf("DaemonConnect").front().ArgumentsJson(), expected);
    EXPECT_TRUE(server.InvocationsOf("DaemonConnect").front().InvocationId().has_value());
    ASSERT_TRUE(PollUntil(
        [&] { return daemon->StandardOutput().find("Connected and registered") != std::string::npos; }));
    EXPECT_TRUE(fs::exists(pidPath));

    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->WaitForExit(), 0);
    EXPECT_FALSE(fs::exists(pidPath));
    EXPECT_TRUE(fs::exists(lockPath));
    const auto out = daemon->StandardOutput();
    EXPECT_NE(out.find(" info: morvantel.Daemon[493241027] morvantel daemon '" + name +
                       "' starting, connecting to '" + server.BaseUrl() + "'\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Connecting to '" + server.BaseUrl() + "'..."), std::string::npos) << out;
    for (std::string line : c.lines) {
      for (const auto& [mark, folder] :
           {std::pair{"<bin>", world.Bin()}, std::pair{"<root>", world.root.Path()}})
        if (const auto at = line.find(mark); at != std::string::npos)
          line.replace(at, std::string_view(mark).size(), folder.string());
      EXPECT_EQ(CountOf(out, line), 1u) << line << "\n" << out;
    }
    EXPECT_EQ(CountOf(out, " warn: morvantel.Daemon["), c.vendorsJson == "[]" ? 1u : 0u) << out;
    if (c.vendorsJson == "[]") {
      EXPECT_EQ(CountOf(out, NoAgentProgramAdvice), 1u) << out;
    }
    // The permission bridge listens before the first connection, and its line hides the token.
    const auto listening = out.find("Local permission bridge listening on http://127.0.0.1:");
    EXPECT_LT(listening, out.find("Connecting to ")) << out;
    EXPECT_EQ(out.find("/***\n", listening), out.find('\n', listening) - 4) << out;
    EXPECT_EQ(daemon->StandardError(), "");
    EXPECT_EQ(server.OpenConnectionCount(), 0);
  }
}

TEST(DaemonRunnerIntegrationTest, LeftoverWorktreeFoldersAreSweptOnceRegistered) {
  DaemonWorld world;
  const fs::path root = world.Home() / ".quorvelin" / "worktrees";
  fs::create_directories(root / "agent-0123456789abcd" / "src");
  std::ofstream(root / "notes.txt") << "kept\n";
  TestHubServer server;
  auto daemon = world.Start(DaemonArgs(server.BaseUrl(), world.Name("Sweep")), "daemon");
  const std::string line = "Cleaning up orphaned worktree: " + (root / "agent-0123456789abcd").string();
  ASSERT_TRUE(PollUntil([&] { return daemon->StandardOutput().find(line) != std::string::npos; }))
      << daemon->StandardOutput() << daemon->StandardError();
  ASSERT_TRUE(PollUntil([&] { return !fs::exists(root / "agent-0123456789abcd"); }));
  EXPECT_TRUE(fs::exists(root / "notes.txt"));
  const auto out = daemon->StandardOutput();
  EXPECT_LT(out.find("Connected and registered"), out.find(line)) << out;
  daemon->Signal(SIGINT);
  EXPECT_EQ(daemon->WaitForExit(), 0);
}

TEST(DaemonRunnerIntegrationTest, InterruptWhileTheFirstConnectionIsRetriedIsAnOrderlyStop) {
  DaemonWorld world;
  unsigned short closedPort = 0;
  {
    TestHubServer gone;
    closedPort = gone.Port();
  }
  const std::string name = world.Name("offline");
  auto daemon = world.Start(DaemonArgs("http://127.0.0.1:" + std::to_string(closedPort), name), "daemon");
  ASSERT_TRUE(PollUntil([&] {
    return daemon->StandardOutput().find("Connection attempt 1 failed, retrying in 1s") != std::string::npos;
  }));
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(), 0);
  EXPECT_FALSE(fs::exists(core::DaemonLockPaths::PidPath(name, world.LockDir())));
  EXPECT_EQ(daemon->StandardError(), "");
}

TEST(DaemonRunnerIntegrationTest, NameRejectionEndsTheRunWithThreeAtStartAndAfterAReconnect) {
  for (const bool afterReconnect : {false, true}) {
    SCOPED_TRACE(afterReconnect ? "after a reconnect" : "at the first registration");
    DaemonWorld world;
    TestHubServer server;
    std::atomic<int> registrations = 0;
    server.SetInvocationHandler([&](const testing::TestHubRecord& record) {
      if (record.Target() != "DaemonConnect") return TestHubReply::Void();
      const int index = ++registrations;
      if (afterReconnect && index == 1) return TestHubReply::Void();
      return TestHubReply::Failure(std::string(WrappedRejection));
    });
    const std::string name = world.Name("twin");
    auto daemon = world.Start(DaemonArgs(server.BaseUrl(), name), "daemon");
    if (afterReconnect) {
      ASSERT_TRUE(PollUntil(
          [&] { return daemon->StandardOutput().find("Connected and registered") != std::string::npos; }));
      server.Drop();
    }
    EXPECT_EQ(daemon->WaitForExit(), 3) << daemon->StandardOutput();
    EXPECT_EQ(registrations.load(), afterReconnect ? 2 : 1);
    EXPECT_FALSE(fs::exists(core::DaemonLockPaths::PidPath(name, world.LockDir())));
    EXPECT_TRUE(fs::exists(core::DaemonLockPaths::LockPath(name, world.LockDir())));
    const auto out = daemon->StandardOutput();
    EXPECT_EQ(CountOf(out, "Daemon name '" + name +
                               "' is already in use by another live daemon on this account. "
                               "Server rejected DaemonConnect: " +
                               std::string(WrappedRejection)),
              1u)
        << out;
  }
}

TEST(DaemonRunnerIntegrationTest, SecondDaemonOfTheSameNameExitsTwoWhileAnotherNameRunsBesideTheFirst) {
  DaemonWorld world;
  TestHubServer server;
  server.SetInvocationHandler(testing::AnsweringThePing());
  const std::string name = world.Name("shared");
  auto first = world.Start(DaemonArgs(server.BaseUrl(), name), "first");
  ASSERT_TRUE(PollUntil([&] { return Registered(server); })) << first->StandardError();

  const auto logFile = world.root.Path() / "second.log";
  const std::string sameCleaned = "S" + name.substr(1);
  auto args = DaemonArgs(server.BaseUrl(), sameCleaned);
  args.insert(args.begin(), {"--log-file", logFile.string()});
  auto second = world.Start(args, "second");
  EXPECT_EQ(second->WaitForExit(), 2);
  EXPECT_EQ(second->StandardError(), LockHeldLine(sameCleaned));

  auto other = world.Start(DaemonArgs(server.BaseUrl(), world.Name("other")), "other");
  ASSERT_TRUE(PollUntil([&] { return Registered(server, 2); })) << other->StandardError();
  EXPECT_FALSE(first->HasExited());
  // The first one's liveness tick (every 7 s) finds it recognised: no re-registration, no new connection.
  const auto firstPinged = [&] {
    for (const auto& ping : server.InvocationsOf("DaemonPing"))
      if (ping.Connection == 0) return true;
    return false;
  };
  EXPECT_TRUE(PollUntil(firstPinged, 30s));
  EXPECT_EQ(server.InvocationsOf("DaemonConnect").size(), 2u);
  EXPECT_EQ(server.ConnectionCount(), 2);
  EXPECT_EQ(server.OpenConnectionCount(), 2);

  other->Signal(SIGINT);
  first->Signal(SIGINT);
  EXPECT_EQ(other->WaitForExit(), 0);
  EXPECT_EQ(first->WaitForExit(), 0);
}

// The daemon's answer to the server's invocation `id`: the result's JSON text, or "error: " and the text;
// nothing while it has not arrived.
std::optional<std::string> AnswerTo(const TestHubServer& server, const std::string& id) {
  for (const auto& record : server.RecordsOfType(3)) {
    if (record.InvocationId() != id) continue;
    const auto& completion = record.Value.AsObject();
    if (const auto* error = completion.Find("error")) return "error: " + error->AsString();
    const auto* result = completion.Find("result");
    return result ? platform::json::WriteJson(*result) : "<void>";
  }
  return std::nullopt;
}

// A JavaScript server may send text with a lone surrogate escape: it reads as U+FFFD and the command
// runs. Arguments that cannot be read fail their own command alone; the connection stays. A path written
// as surrogate pairs, long enough that the frames carrying it cut escapes in two, reads as sent.
TEST(DaemonRunnerIntegrationTest, UnusualInboundTextFailsAtMostItsOwnCommandAndKeepsTheConnection) {
  DaemonWorld world;
  fs::create_symlink(testing::ShellOutput("command -v git"), world.Bin() / "git");
  const auto makeRepo = [](const fs::path& repo) {
    fs::create_directories(repo);
    testing::ShellOutput("git init -q '" + repo.string() + "' && git -C '" + repo.string() +
                         "' remote add origin https://github.com/o/r.git");
  };
  const fs::path repo = world.root.Path() / "repo";
  makeRepo(repo);
  // Twelve folders of sixty emoji: 8,640 bytes of escapes.
  fs::path faces = world.root.Path();
  std::string facesEscaped = faces.string();
  for (int level = 0; level < 12; ++level) {
    std::string name;
    for (int i = 0; i < 60; ++i) name += "\xF0\x9F\x98\x80";
    faces /= name;
    facesEscaped += "/";
    for (int i = 0; i < 60; ++i) facesEscaped += R"(\ud83d\ude00)";
  }
  makeRepo(faces);
  TestHubServer server;
  server.SetInvocationHandler(testing::AnsweringThePing());
  auto daemon = world.Start(DaemonArgs(server.BaseUrl(), world.Name("binding")), "daemon");
  ASSERT_TRUE(PollUntil([&] { return Registered(server); })) << daemon->StandardError();

  const std::string found = R"([")" + repo.string() + R"("])";
  const auto lookUp = [&](const std::string& owner, const std::string& candidates) {
    return R"([{"owner":")" + owner + R"(","repo":"r","candidate_paths":)" + candidates + "}]";
  };
  // Until the orchestrator is built the search answers an empty list.
  int attempt = 0;
  server.SendInvocation("FindRepoForRemote", lookUp("o", found), "ready0");
  ASSERT_TRUE(PollUntil([&] {
    const auto answer = AnswerTo(server, "ready" + std::to_string(attempt));
    if (!answer) return false;
    if (*answer == found) return true;
    server.SendInvocation("FindRepoForRemote", lookUp("o", found), "ready" + std::to_string(++attempt));
    return false;
  })) << daemon->StandardOutput();

  struct Case {
    std::string id;
    std::string arguments;
    std::string answer;
  };
  const Case cases[] = {
      {"high", lookUp(R"(o\ud800)", found), "[]"},
      {"low", lookUp(R"(\udc00)", found), "[]"},
      {"high then other escape", lookUp(R"(\ud800\u0041)", found), "[]"},
      {"pair kept", lookUp(R"(o\ud83d\ude00)", found), "[]"},
      {"paths not an array", lookUp("o", "5"), "error: Client failed to parse argument(s)."},
      {"escapes cut by frames", lookUp("o", R"([")" + facesEscaped + R"("])"),
       platform::json::WriteJson(platform::json::JsonArray{fs::canonical(faces).string()})},
      {"next command", lookUp("o", found), found},
  };
  for (const auto& c : cases) server.SendInvocation("FindRepoForRemote", c.arguments, c.id);
  for (const auto& c : cases) {
    ASSERT_TRUE(PollUntil([&] { return AnswerTo(server, c.id).has_value(); })) << c.id << "\n"
                                                                               << daemon->StandardOutput();
    EXPECT_EQ(AnswerTo(server, c.id), c.answer) << c.id;
  }
  EXPECT_EQ(server.ConnectionCount(), 1);
  EXPECT_EQ(server.InvocationsOf("DaemonConnect").size(), 1u);
  daemon->Signal(SIGINT);
  EXPECT_EQ(daemon->WaitForExit(), 0);
  const auto out = daemon->StandardOutput();
  EXPECT_EQ(CountOf(out,
                    "Failed to bind arguments received in invocation 'paths not an array' of "
                    "'FindRepoForRemote'."),
            1u)
      << out;
  EXPECT_EQ(CountOf(out, "Failed to bind"), 1u) << out;
}

std::size_t HubNegotiates(const TestHubServer& server) {
  std::size_t count = 0;
  for (const auto& request : server.Negotiates())
    count += request.Target.find("/negotiate") != std::string::npos;
  return count;
}

// A server that is recovering answers every daemon's negotiate slowly. The liveness tick (every 7 s) finds
// the link reconnecting meanwhile; stopping that attempt would start the next one from scratch, and the
// daemon would never get back. The two servers run side by side, one slower than a tick, one far slower.
TEST(DaemonRunnerIntegrationTest, SlowNegotiateAfterADropIsNotCutShortByTheLivenessTick) {
  struct Side {
    std::chrono::seconds negotiateDelay;
    DaemonWorld world{};
    TestHubServer server{};
    std::unique_ptr<ChildProcess> daemon{};
  };
  Side sides[] = {{.negotiateDelay = 9s}, {.negotiateDelay = 30s}};
  for (auto& side : sides) {
    side.server.SetInvocationHandler(testing::AnsweringThePing());
    side.daemon =
        side.world.Start(DaemonArgs(side.server.BaseUrl(),
                                    side.world.Name("slow-" + std::to_string(side.negotiateDelay.count()))),
                         "daemon");
  }
  for (auto& side : sides) {
    ASSERT_TRUE(PollUntil([&] { return Registered(side.server); })) << side.daemon->StandardOutput();
    side.server.Configure(
        [&](testing::TestHubOptions& options) { options.NegotiateDelay = side.negotiateDelay; });
    side.server.Drop();
  }
  for (auto& side : sides) {
    SCOPED_TRACE(side.negotiateDelay.count());
    // One retry delay (1 s) and one slow negotiate; the bound only guards against a hang.
    EXPECT_TRUE(PollUntil([&] { return Registered(side.server, 2); }, side.negotiateDelay + 30s))
        << side.daemon->StandardOutput();
    EXPECT_EQ(HubNegotiates(side.server), 2u) << side.daemon->StandardOutput();
    EXPECT_EQ(side.server.ConnectionCount(), 2);
    const auto out = side.daemon->StandardOutput();
    EXPECT_EQ(out.find("ping threw"), std::string::npos) << out;
    EXPECT_NE(out.find("Reconnected to server, re-registering daemon"), std::string::npos) << out;
  }
  for (auto& side : sides) {
    side.daemon->Signal(SIGINT);
    EXPECT_EQ(side.daemon->WaitForExit(), 0);
  }
}

// Lines of `text` that begin as a forged entry would.
bool HasLineStartingWith(const std::string& text, std::string_view start) {
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (std::string_view(text).substr(at).starts_with(start)) return true;
    if (text.find('\n', at) == std::string::npos) break;
  }
  return false;
}

// What the server gives as its reason for closing is what the user needs to see; it comes from outside, so
// it stays inside its entry.
TEST(DaemonRunnerIntegrationTest, TheServersCloseErrorIsLoggedWhetherOrNotItAllowsAReconnect) {
  for (const bool allowReconnect : {true, false}) {
    SCOPED_TRACE(allowReconnect ? "reconnect allowed" : "no reconnect");
    DaemonWorld world;
    TestHubServer server;
    server.SetInvocationHandler(testing::AnsweringThePing());
    auto daemon = world.Start(DaemonArgs(server.BaseUrl(), world.Name("closed")), "daemon");
    ASSERT_TRUE(PollUntil([&] { return Registered(server); })) << daemon->StandardOutput();
    server.SendClose("Server restarting for maintenance\n2001-02-03 04:05:06.789 info: FAKE", allowReconnect);
    ASSERT_TRUE(PollUntil([&] { return Registered(server, 2); })) << daemon->StandardOutput();
    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->WaitForExit(), 0);
    const auto out = daemon->StandardOutput();
    EXPECT_EQ(CountOf(out,
                      "The server closed the hub connection conn-1 with the error: Server restarting for "
                      "maintenance\\n2001-02-03 04:05:06.789 info: FAKE\n"),
              1u)
        << out;
    EXPECT_FALSE(HasLineStartingWith(out, "2001-02-03")) << out;
  }
}

// A sign-in whose renewal fails leaves the daemon connecting without a token: the log says why, and never
// shows a token.
TEST(DaemonRunnerIntegrationTest, AFailedTokenRenewalIsLoggedWithItsReasonAndWithoutTheTokens) {
  struct Case {
    std::string name;
    std::function<void(testing::TestHubOptions&)> refresh;
    std::string reason;  // how the warning's reason begins
  };
  const Case cases[] = {
      {"server error",
       [](auto& options) {
         options.RefreshStatus = 500;
         options.RefreshBody = R"({"error":"expired-secret-access is unknown"})";
       },
       "status 500)"},
      {"not a token",
       [](auto& options) {
         options.RefreshStatus = 200;
         options.RefreshBody = R"({"access_token":"expired-secret-access"}<html>)";
       },
       "the answer is not a token)"},
      {"no answer", [](auto& options) { options.RefreshDropped = true; }, "no answer: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonWorld world;
    const auto expired = core::DateTimeOffset::FromSysTime(std::chrono::system_clock::now() - 1h);
    const core::StoredTokens tokens({.AccessToken = std::string("expired-secret-access"),
                                     .RefreshToken = std::string("secret-refresh"),
                                     .ExpiresAt = expired,
                                     .GitHubUsername = std::string("octo"),
                                     .Provider = std::string("GitHubApp"),
                                     .Auth0Domain = std::nullopt,
                                     .ClientId = std::nullopt});
    TestHubServer server;
    world.UseServer(server.BaseUrl());
    world.WriteTokens("default", tokens);
    server.Configure(c.refresh);
    server.SetInvocationHandler(testing::AnsweringThePing());
    auto daemon = world.Start(DaemonArgs(server.BaseUrl(), world.Name("renewal")), "daemon");
    const std::string warning = "warn: Morvantel.Cli.Core.Auth.TokenStore[";
    ASSERT_TRUE(PollUntil([&] { return Registered(server); })) << daemon->StandardOutput();
    ASSERT_TRUE(PollUntil([&] { return daemon->StandardOutput().find(warning) != std::string::npos; }))
        << daemon->StandardOutput();
    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->WaitForExit(), 0);
    const auto out = daemon->StandardOutput();
    EXPECT_NE(out.find("Renewing the sign-in through the server failed (" + c.reason), std::string::npos)
        << out;
    for (const char* secret : {"expired-secret-access", "secret-refresh"})
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_EQ(server.Negotiates().front().Target, "/auth/refresh");
    EXPECT_EQ(server.Negotiates().at(1).Header("authorization"), "");
  }
}

// Whether the hub link's logger wrote `message` at `level` ("warn:"): "warn: <category>[id] <message>".
bool HasHubLinkEntry(const std::string& out, std::string_view level, const std::string& message) {
  const std::string head = std::string(level) + " Morvantel.Cli.Daemon.Hub.ServerConnection[";
  for (auto at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const auto end = out.find('\n', at);
    if (std::string_view(out).substr(at, end - at).ends_with("] " + message)) return true;
  }
  return false;
}

// A link lost after the daemon had connected: each failed attempt to get it back is a warning with its
// number, its reason and the wait before the next one, and a line says how long the link was down once it
// is back. The server's reason comes from outside and stays inside its entry.
TEST(DaemonRunnerIntegrationTest, AnOutageAfterALossIsToldAttemptByAttemptAndWhenTheLinkIsBack) {
  DaemonWorld world;
  TestHubServer server;
  server.SetInvocationHandler(testing::AnsweringThePing());
  auto daemon = world.Start(DaemonArgs(server.BaseUrl(), world.Name("outage")), "daemon");
  ASSERT_TRUE(PollUntil([&] { return Registered(server); })) << daemon->StandardOutput();
  server.Configure([](testing::TestHubOptions& options) {
    options.NegotiateError = "Hub offline\n2001-02-03 04:05:06.789 info: FAKE";
  });
  server.Drop();
  const std::string failed = "Reconnect attempt 1 failed, retrying in 2s";
  ASSERT_TRUE(PollUntil([&] { return HasHubLinkEntry(daemon->StandardOutput(), "warn:", failed); }))
      << daemon->StandardOutput();
  server.Configure([](testing::TestHubOptions& options) { options.NegotiateError.clear(); });
  ASSERT_TRUE(PollUntil([&] { return Registered(server, 2); })) << daemon->StandardOutput();
  const std::string back = "The hub link is back after ";
  ASSERT_TRUE(PollUntil([&] { return daemon->StandardOutput().find(back) != std::string::npos; }))
      << daemon->StandardOutput();
  daemon->Signal(SIGINT);
  EXPECT_EQ(daemon->WaitForExit(), 0);

  const auto out = daemon->StandardOutput();
  EXPECT_NE(out.find(failed +
                     "\nmorvantel::platform::HubError: Hub offline\\n2001-02-03 04:05:06.789 info: FAKE\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(HasLineStartingWith(out, "2001-02-03")) << out;
  EXPECT_EQ(CountOf(out, "Reconnect attempt "), 1u) << out;
  // Lost, one wait of 1 s, the failed attempt, one wait of 2 s: back after 3 s and a little.
  const auto at = out.find(back);
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_TRUE(HasHubLinkEntry(out, "info:", line)) << out;
  const double seconds = std::stod(line.substr(back.size()));
  EXPECT_GE(seconds, 3.0) << out;
  EXPECT_LT(seconds, 20.0) << out;
  EXPECT_EQ(CountOf(out, back), 1u) << out;
}

// A server whose message size limit DaemonConnect passes takes the link and closes it at every
// registration. The attempts, the connect loop's at the start and the hub client's reconnects after a loss,
// back off as failed ones (1, 2, 5 s, on to 30) until a registration works, and the log says what the server did
// and why it may have.
TEST(DaemonRunnerIntegrationTest, AServerThatClosesTheLinkAtEveryRegistrationIsRetriedOnTheBackOff) {
  using Clock = std::chrono::steady_clock;
  const std::string closed = "The server closed the hub link right after DaemonConnect (";
  struct Case {
    std::string name;
    bool registeredFirst;               // the limit comes after a registration, with a dropped link
    std::size_t closes;                 // registrations the server closes before the limit is lifted
    std::chrono::milliseconds atLeast;  // the back-off's waits until then
  };
  // Then a wait of 5 s before the registration that works.
  const Case cases[] = {{"from the start", false, 3, 1000ms + 2000ms},
                        {"after a reconnect", true, 2, 1000ms + 2000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonWorld world;
    TestHubServer server;
    server.SetInvocationHandler(testing::AnsweringThePing());
    const auto limit = [&](std::size_t bytes) {
      server.Configure([bytes](testing::TestHubOptions& options) { options.MaxMessageBytes = bytes; });
    };
    if (!c.registeredFirst) limit(128);
    auto daemon = world.Start(DaemonArgs(server.BaseUrl(), world.Name("limited")), "daemon");
    const int before = c.registeredFirst ? 1 : 0;
    if (c.registeredFirst) {
      ASSERT_TRUE(PollUntil([&] { return Registered(server); })) << daemon->StandardOutput();
      limit(128);
      server.Drop();
    }
    const auto cutAt = Clock::now();
    ASSERT_TRUE(PollUntil([&] { return CountOf(daemon->StandardOutput(), closed) >= c.closes; }, 60s))
        << daemon->StandardOutput();
    const auto span = Clock::now() - cutAt;
    EXPECT_EQ(server.ConnectionCount(), before + static_cast<int>(c.closes)) << daemon->StandardOutput();
    EXPECT_GE(span, c.atLeast) << daemon->StandardOutput();
    limit(0);
    const auto liftedAt = Clock::now();
    // The closed registrations are kept as the server got them: the next one is answered.
    ASSERT_TRUE(PollUntil([&] { return Registered(server, before + c.closes + 1); }, 30s))
        << daemon->StandardOutput();
    EXPECT_GE(Clock::now() - liftedAt, 4500ms) << daemon->StandardOutput();
    EXPECT_EQ(server.ConnectionCount(), before + static_cast<int>(c.closes) + 1);
    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->WaitForExit(), 0);

    const auto out = daemon->StandardOutput();
    // The size the server saw, separator included.
    const std::size_t bytes = server.InvocationsOf("DaemonConnect").at(before).Text.size() + 1;
    EXPECT_TRUE(HasHubLinkEntry(out, "warn:",
                                closed + std::to_string(bytes) +
                                    " bytes); a server whose message size limit is below that closes the "
                                    "link so"))
        << out;
    EXPECT_EQ(out.find("The Reconnected handler of the hub connection threw"), std::string::npos) << out;
    if (!c.registeredFirst) {
      EXPECT_NE(out.find("Connection attempt 3 failed, retrying in 5s"), std::string::npos) << out;
    }
  }
}

// Without a usable sign-in the server refuses every attempt with 401: the user is told once what to do, in
// the command-line tool's words for the case, and told again when a sign-in that worked breaks again.
TEST(DaemonRunnerIntegrationTest, ARefusedSignInIsToldOnceWithWhatTheUserMustDo) {
  const auto expires = [](std::chrono::system_clock::duration fromNow) {
    return core::DateTimeOffset::FromSysTime(std::chrono::system_clock::now() + fromNow);
  };
  const core::StoredTokens valid({.AccessToken = std::string("valid-secret-access"),
                                  .RefreshToken = std::string("valid-secret-refresh"),
                                  .ExpiresAt = expires(1h),
                                  .GitHubUsername = std::string("octo"),
                                  .Provider = std::string("Auth0"),
                                  .Auth0Domain = std::string("auth.example"),
                                  .ClientId = std::string("client")});
  const core::StoredTokens expired({.AccessToken = std::string("expired-secret-access"),
                                    .RefreshToken = std::nullopt,
                                    .ExpiresAt = expires(-1h),
                                    .GitHubUsername = std::string("octo"),
                                    .Provider = std::string("Auth0"),
                                    .Auth0Domain = std::string("auth.example"),
                                    .ClientId = std::string("client")});
  struct Side {
    std::string name;
    std::optional<core::StoredTokens> broken;  // what the token file holds when the sign-in is unusable
    std::string_view told;
    std::string_view notTold;
    DaemonWorld world{};
    TestHubServer server{};
    std::unique_ptr<ChildProcess> daemon{};

    void WriteTokens(const std::optional<core::StoredTokens>& tokens) const {
      const auto file = world.ConfigDir() / "tokens" / "default.json";
      fs::create_directories(file.parent_path());
      if (!tokens) {
        fs::remove(file);
        return;
      }
      std::ofstream(file.string() + ".new")
          << core::MorvantelJsonContext::Default().StoredTokens().Serialize(*tokens);
      fs::rename(file.string() + ".new", file);
    }
    void Refuse(bool refuse) {
      server.Configure(
          [refuse](testing::TestHubOptions& options) { options.NegotiateStatus = refuse ? 401 : 200; });
    }
    std::size_t Told(std::string_view line) const {
      return CountOf(daemon->StandardOutput(), std::string(line) + "\n");
    }
    bool Awaits(const std::string& text) const {
      return PollUntil([&] { return daemon->StandardOutput().find(text) != std::string::npos; });
    }
  };
  Side sides[] = {
      {"never signed in", std::nullopt, core::HttpClientExtensions::NotAuthenticatedLine,
       core::HttpClientExtensions::ExpiredLine},
      {"expired without a refresh token", expired, core::HttpClientExtensions::ExpiredLine,
       core::HttpClientExtensions::NotAuthenticatedLine},
  };
  for (auto& side : sides) {
    side.world.UseServer(side.server.BaseUrl());
    side.WriteTokens(side.broken);
    side.Refuse(true);
    side.server.SetInvocationHandler(testing::AnsweringThePing());
    side.daemon = side.world.Start(DaemonArgs(side.server.BaseUrl(), side.world.Name("signin")), "daemon");
  }
  // Two refused attempts of the first connection: one line.
  for (auto& side : sides) {
    SCOPED_TRACE(side.name);
    ASSERT_TRUE(side.Awaits("Connection attempt 2 failed, retrying in 2s")) << side.daemon->StandardOutput();
    EXPECT_EQ(side.Told(side.told), 1u) << side.daemon->StandardOutput();
    EXPECT_TRUE(HasHubLinkEntry(side.daemon->StandardOutput(), "warn:", std::string(side.told)));
    side.WriteTokens(valid);
    side.Refuse(false);
  }
  // Signed in: registered. Then the sign-in breaks again and the link is lost: told once more.
  for (auto& side : sides) {
    SCOPED_TRACE(side.name);
    ASSERT_TRUE(PollUntil([&] { return Registered(side.server); })) << side.daemon->StandardOutput();
    side.WriteTokens(side.broken);
    side.Refuse(true);
    side.server.Drop();
  }
  for (auto& side : sides) {
    SCOPED_TRACE(side.name);
    ASSERT_TRUE(side.Awaits("Reconnect attempt 2 failed, retrying in 5s")) << side.daemon->StandardOutput();
    side.daemon->Signal(SIGINT);
    EXPECT_EQ(side.daemon->WaitForExit(), 0);
    const auto out = side.daemon->StandardOutput();
    EXPECT_EQ(side.Told(side.told), 2u) << out;
    EXPECT_EQ(side.Told(side.notTold), 0u) << out;
    for (const char* secret : {"valid-secret-access", "valid-secret-refresh", "expired-secret-access"})
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
}

// What each of `servers` (named A, B, C) was shown as the daemon's sign-in, "A:work-access B:- C:-": the
// tokens of its hub requests ("none" for a request without one, "-" when it saw none), and, after "refresh",
// the tokens it was asked to renew.
std::string TokensSeen(const std::vector<const TestHubServer*>& servers) {
  std::string seen;
  std::string renewals;
  char letter = 'A';
  for (const auto* server : servers) {
    std::vector<std::string> tokens;
    auto note = [&](const std::string& token) {
      if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) tokens.push_back(token);
    };
    auto requests = server->Negotiates();
    const auto upgrades = server->Upgrades();
    requests.insert(requests.end(), upgrades.begin(), upgrades.end());
    for (const auto& request : requests) {
      if (request.Target == "/auth/refresh") {
        const auto body = platform::json::ParseJson(request.Body);
        renewals += std::string(renewals.empty() ? "" : " ") + letter + ":" +
                    std::string(body.AsObject().Find("access_token")->AsString());
        continue;
      }
      const auto header = request.Header("authorization");
      note(header.starts_with("Bearer ") ? header.substr(7) : header.empty() ? "none" : header);
    }
    std::string joined;
    for (const auto& token : tokens) joined += (joined.empty() ? "" : "|") + token;
    seen += std::string(seen.empty() ? "" : " ") + letter + ":" + (joined.empty() ? "-" : joined);
    ++letter;
  }
  return renewals.empty() ? seen : seen + " refresh " + renewals;
}

// Two signed-in profiles, "work" on server A and the active "personal" on server B. However the server is
// chosen, it is shown only the sign-in of a profile whose server_url is that server (written in any form of
// the same origin), renewals go there alone and land in that profile's file, and a server that no profile
// names gets no token at all: the log says which server and what to do.
TEST(DaemonRunnerIntegrationTest, ASignInGoesOnlyToTheServerOfItsProfile) {
  struct Case {
    // How the server is chosen: an option and its value, an environment entry, or nothing (the active
    // profile). "<A>", "<B>", "<C>" stand for the servers' URLs.
    std::string choice;
    bool expired;        // both sign-ins expired, to be renewed by the server
    std::size_t server;  // the one the daemon connects to
    std::string seen;    // TokensSeen
  };
  const Case cases[] = {
      {"--server-url <A>", false, 0, "A:work-access B:- C:-"},
      {"MORVANTEL_URL=<A>", false, 0, "A:work-access B:- C:-"},
      {"MORVANTEL_PROFILE=work", false, 0, "A:work-access B:- C:-"},
      {"", false, 1, "A:- B:personal-access C:-"},
      {"--server-url <B>/", false, 1, "A:- B:personal-access C:-"},
      {"--server-url <C>", false, 2, "A:- B:- C:none"},
      {"MORVANTEL_URL=<A>", true, 0, "A:work-renewed B:- C:- refresh A:work-access"},
      {"", true, 1, "A:- B:personal-renewed C:- refresh B:personal-access"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice + (c.expired ? " (expired)" : ""));
    TestHubServer hubA;
    TestHubServer hubB;
    TestHubServer hubC;
    const std::vector<TestHubServer*> servers{&hubA, &hubB, &hubC};
    for (auto* server : servers) server->SetInvocationHandler(testing::AnsweringThePing());
    hubA.Configure([](testing::TestHubOptions& options) {
      options.RefreshStatus = 200;
      options.RefreshBody = R"({"access_token":"work-renewed","expires_in":3600})";
    });
    hubB.Configure([](testing::TestHubOptions& options) {
      options.RefreshStatus = 200;
      options.RefreshBody = R"({"access_token":"personal-renewed","expires_in":3600})";
    });
    hubC.Configure([](testing::TestHubOptions& options) { options.NegotiateStatus = 401; });
    const auto fill = [&](std::string text) {
      for (std::size_t i = 0; i < servers.size(); ++i) {
        const std::string mark = std::string("<") + static_cast<char>('A' + i) + ">";
        if (const auto at = text.find(mark); at != std::string::npos)
          text.replace(at, mark.size(), servers[i]->BaseUrl());
      }
      return text;
    };

    DaemonWorld world;
    // Server A written as another spelling of its origin.
    world.WriteConfig(
        R"({"version":2,"active_profile":"personal","profiles":{"work":{"server_url":"HTTP://127.0.0.1:0)" +
        std::to_string(hubA.Port()) + R"(/"},"personal":{"server_url":")" + hubB.BaseUrl() + R"("}}})");
    const auto expires =
        core::DateTimeOffset::FromSysTime(std::chrono::system_clock::now() + (c.expired ? -1h : 1h));
    for (const std::string profile : {"work", "personal"}) {
      world.WriteTokens(profile, core::StoredTokens({.AccessToken = profile + "-access",
                                                     .RefreshToken = std::nullopt,
                                                     .ExpiresAt = expires,
                                                     .GitHubUsername = std::string("octo"),
                                                     .Provider = std::string("GitHubApp"),
                                                     .Auth0Domain = std::nullopt,
                                                     .ClientId = std::nullopt}));
    }
    const std::string personalBefore = ReadFile(world.ConfigDir() / "tokens" / "personal.json");
    const std::string workBefore = ReadFile(world.ConfigDir() / "tokens" / "work.json");
    std::vector<std::string> args{"--name", world.Name("tokens")};
    if (c.choice.starts_with("--")) {
      const auto blank = c.choice.find(' ');
      args.insert(args.end(), {c.choice.substr(0, blank), fill(c.choice.substr(blank + 1))});
    } else if (!c.choice.empty()) {
      world.extraEnvironment.push_back(fill(c.choice));
    }
    auto daemon = world.Start(args, "daemon");

    const std::string noProfile = "Not authenticated to " + hubC.BaseUrl() +
                                  ": no profile has this server as its server_url, and a sign-in goes only "
                                  "to its own server. Run 'morvantel login' for a profile of this server to "
                                  "authenticate.\n";
    // Every case goes on to the comparison, so a failure shows where each token went.
    EXPECT_TRUE(PollUntil([&] {
      return c.server == 2 ? daemon->StandardOutput().find(noProfile) != std::string::npos
                           : Registered(*servers[c.server]);
    })) << daemon->StandardOutput();
    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->WaitForExit(), 0);
    EXPECT_EQ(TokensSeen({&hubA, &hubB, &hubC}), c.seen) << daemon->StandardOutput();
    const std::string renewed = c.server == 0 ? "work" : "personal";
    const std::string kept = c.server == 0 ? "personal" : "work";
    if (c.expired) {
      EXPECT_NE(ReadFile(world.ConfigDir() / "tokens" / (renewed + ".json")).find(renewed + "-renewed"),
                std::string::npos);
      EXPECT_EQ(ReadFile(world.ConfigDir() / "tokens" / (kept + ".json")),
                kept == "work" ? workBefore : personalBefore);
    }
    for (const char* secret : {"work-access", "personal-access", "work-renewed", "personal-renewed"})
      EXPECT_EQ(daemon->StandardOutput().find(secret), std::string::npos) << daemon->StandardOutput();
  }
}

// A user who starts the same name again with another HOME still meets the first daemon's lock.
TEST(DaemonRunnerIntegrationTest, SecondDaemonOfTheSameNameUnderAnotherHomeExitsTwo) {
  DaemonWorld firstWorld;
  DaemonWorld secondWorld;
  TestHubServer server;
  const std::string name = firstWorld.Name("roaming");
  auto first = firstWorld.Start(DaemonArgs(server.BaseUrl(), name), "first");
  ASSERT_TRUE(PollUntil([&] { return Registered(server); })) << first->StandardError();

  auto second = secondWorld.Start(DaemonArgs(server.BaseUrl(), name), "second");
  EXPECT_EQ(second->WaitForExit(), 2) << second->StandardOutput();
  EXPECT_EQ(second->StandardError(), LockHeldLine(name));
  EXPECT_EQ(server.InvocationsOf("DaemonConnect").size(), 1u);
  EXPECT_FALSE(fs::exists(secondWorld.Home() / ".config"));

  first->Signal(SIGINT);
  EXPECT_EQ(first->WaitForExit(), 0);
}

// The server URL carries user information here: no line of the log may show it.
TEST(DaemonRunnerIntegrationTest, LogFileTakesEveryLogLineAndTheConsoleStaysEmpty) {
  DaemonWorld world;
  TestHubServer server;
  const auto logFile = world.root.Path() / "logs" / "daemon.log";
  const std::string name = world.Name("filed");
  const std::string hostAndPort = server.BaseUrl().substr(std::string_view("http://").size());
  auto args = DaemonArgs("http://user:secret@" + hostAndPort, name);
  args.insert(args.begin(), {"--log-file", logFile.string()});
  // A warning of the settings, shown before the log is open, is repeated there.
  world.extraEnvironment.push_back("MORVANTEL_MAX_AGENTS=many");
  auto daemon = world.Start(args, "daemon");
  ASSERT_TRUE(PollUntil([&] {
    return ReadFile(logFile).find("Connected and registered as '" + name + "'") != std::string::npos;
  })) << daemon->StandardError();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(), 0);
  EXPECT_EQ(daemon->StandardOutput(), "");
  EXPECT_EQ(daemon->StandardError(), "Warning: ignoring invalid MORVANTEL_MAX_AGENTS=many\n");
  const std::string log = ReadFile(logFile);
  EXPECT_EQ(CountOf(log, " warn: morvantel.Daemon  Warning: ignoring invalid MORVANTEL_MAX_AGENTS=many\n"),
            1u)
      << log;
  EXPECT_LT(log.find("MORVANTEL_MAX_AGENTS"), log.find("starting, connecting to")) << log;
  EXPECT_NE(log.find(" info: morvantel.Daemon  morvantel daemon '" + name +
                     "' starting, connecting to 'http://***@" + hostAndPort + "'\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Connecting to 'http://***@" + hostAndPort + "'..."), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
  EXPECT_EQ(fs::status(logFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DaemonRunnerIntegrationTest, LogFileShowsNoValueOfTheServerUrlsQuery) {
  DaemonWorld world;
  TestHubServer server;
  const auto logFile = world.root.Path() / "daemon.log";
  const std::string hostAndPort = server.BaseUrl().substr(std::string_view("http://").size());
  auto args =
      DaemonArgs("http://user:secret@" + hostAndPort + "/?token=t0ken&region=eu", world.Name("query"));
  args.insert(args.begin(), {"--log-file", logFile.string()});
  auto daemon = world.Start(args, "daemon");
  // The query spoils the hub's own URL, so the daemon keeps trying: its failures are logged too.
  ASSERT_TRUE(PollUntil([&] { return CountOf(ReadFile(logFile), "Connecting to ") >= 2; }))
      << daemon->StandardError() << ReadFile(logFile);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(), 0);
  const std::string log = ReadFile(logFile);
  EXPECT_NE(log.find("starting, connecting to 'http://***@" + hostAndPort + "/?token=***&region=***'\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Connecting to 'http://***@" + hostAndPort + "/?token=***&region=***'..."),
            std::string::npos)
      << log;
  for (const char* secret : {"secret", "t0ken", "=eu"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// A server, a repository or an agent can put a line feed into a value the daemon logs; written raw, it would
// start a line of its own that reads as the daemon's.
TEST(DaemonRunnerIntegrationTest, ForgedLinesInValuesFromOutsideStayInsideTheirEntry) {
  DaemonWorld world;
  world.AddProgram("claude");
  TestHubServer server;
  server.SetInvocationHandler(testing::AnsweringThePing());
  const auto logFile = world.root.Path() / "daemon.log";
  const std::string forged = "\n2001-02-03 04:05:06.789 info: FAKE";
  const fs::path repo = world.root.Path() / ("repo" + forged + " PATH\tLINE");
  fs::create_directories(repo);
  auto args = DaemonArgs(server.BaseUrl(), world.Name("forged"));
  args.insert(args.begin(), {"--log-file", logFile.string()});
  auto daemon = world.Start(args, "daemon");
  ASSERT_TRUE(PollUntil([&] { return Registered(server); })) << daemon->StandardError();
  // Commands find no handler until the daemon has swept its worktrees: probe with a launch it refuses.
  ASSERT_TRUE(PollUntil([&] {
    server.SendInvocation("LaunchAgent", R"([{"agent_id":"probe","vendor":"none"}])");
    return PollUntil([&] { return !server.InvocationsOf("LaunchFailed").empty(); }, 200ms);
  }));

  std::string repoJson;
  for (const char c : repo.string()) repoJson += c == '\n' ? "\\n" : c == '\t' ? "\\t" : std::string(1, c);
  // A launch without an agent id is dropped with a warning that names its vendor and repository; the vendor
  // holds a line feed, a NUL and an escape character, as JSON lets a server send them.
  server.SendInvocation("LaunchAgent",
                        R"([{"vendor":"a1\n2001-02-03 04:05:06.789 info: FAKE ID\u0000\u001b[2J",)"
                        R"("repo_path":")" +
                            repoJson + R"("}])");
  ASSERT_TRUE(PollUntil([&] { return ReadFile(logFile).find("Dropped a LaunchAgent") != std::string::npos; }))
      << ReadFile(logFile);
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(), 0);

  const std::string log = ReadFile(logFile);
  EXPECT_NE(log.find("a1\\n2001-02-03 04:05:06.789 info: FAKE ID\\u0000\\u001b[2J"), std::string::npos)
      << log;
  EXPECT_NE(log.find("repo\\n2001-02-03 04:05:06.789 info: FAKE PATH\\tLINE"), std::string::npos) << log;
  EXPECT_EQ(log.find('\0'), std::string::npos);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\t'), std::string::npos);
  for (std::size_t start = 0; start < log.size(); start = log.find('\n', start) + 1) {
    EXPECT_FALSE(std::string_view(log).substr(start).starts_with("2001-02-03")) << log.substr(start, 80);
    if (log.find('\n', start) == std::string::npos) break;
  }
}

TEST(DaemonRunnerIntegrationTest, EarlyFailuresEndWithTheirCodeAndOneLineBeforeAnythingIsTaken) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exitCode;
    std::string stderrPart;
  };
  DaemonWorld world;
  std::ofstream(world.root.Path() / "plain-file") << "x";
  const auto blockedLog = (world.root.Path() / "plain-file" / "daemon.log").string();
  const std::string name = world.Name("n");
  const Case cases[] = {
      {"settings error",
       {"--max-agents", "zero", "--name", name},
       1,
       "Invalid --max-agents value: zero (must be a positive integer)"},
      {"log file that cannot be opened",
       {"--log-file", blockedLog, "--server-url", "http://127.0.0.1:9", "--name", name},
       4,
       "morvantel-daemon: cannot open the log file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = world.Start(c.args, "daemon");
    EXPECT_EQ(daemon->WaitForExit(), c.exitCode);
    const auto err = daemon->StandardError();
    EXPECT_NE(err.find(c.stderrPart), std::string::npos) << err;
    EXPECT_EQ(CountOf(err, "\n"), 1u) << err;
    EXPECT_EQ(daemon->StandardOutput(), "");
    EXPECT_FALSE(fs::exists(core::DaemonLockPaths::LockPath(name, world.LockDir())));
  }
}

// Where the daemon logs, read only when the test says so: a pipe for its standard output, or a FIFO for its
// --log-file (a disk that stops taking writes). The test holds the read end.
class StalledOutput {
 public:
  StalledOutput() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  explicit StalledOutput(const fs::path& fifo) {
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    // Opened first, so that the daemon's open finds a reader.
    fds_[0] = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fds_[0] < 0) throw std::system_error(errno, std::generic_category(), "open");
    ::fcntl(fds_[0], F_SETFL, 0);
  }
  ~StalledOutput() {
    CloseWriteEnd();
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
  }
  StalledOutput(const StalledOutput&) = delete;
  StalledOutput& operator=(const StalledOutput&) = delete;

  int WriteEnd() const { return fds_[1]; }
  // Once the daemon has it.
  void CloseWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  // From now on everything is read, until the daemon's end closes the pipe.
  void StartReading() {
    reader_ = std::thread([this] {
      char buffer[65536];
      for (;;) {
        const auto n = ::read(fds_[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  std::string Text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  // Once the daemon has ended.
  std::string ReadToEnd() {
    if (reader_.joinable()) reader_.join();
    return Text();
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string text_;
};

// A standard output that nobody reads (a paused terminal, a stalled journal), or a log file that takes no
// more writes, must hold up no command and cost the link nothing. Lines wait in a bounded queue: the ones
// that fit all arrive once it is read again, the others are counted in one line.
TEST(DaemonRunnerIntegrationTest, AnOutputNobodyReadsHoldsUpNoCommandAndLinesBeyondTheQueueAreCounted) {
  struct Case {
    std::string name;
    int unknownInvocations;  // one warning line each
    bool dropsExpected;
    bool readAgain = true;  // false: the stop comes while the output is still not read
    bool logFile = false;   // the log goes to --log-file, a FIFO
  };
  const Case cases[] = {
      {"standard output", 3'000, false},
      {"standard output, more than the queue takes", 20'000, true},
      {"standard output never read again", 3'000, false, false},
      {"log file", 3'000, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonWorld world;
    TestHubServer server;
    server.SetInvocationHandler(testing::AnsweringThePing());
    const auto fifo = world.root.Path() / "daemon.log";
    auto args = DaemonArgs(server.BaseUrl(), world.Name("unread"));
    std::optional<StalledOutput> stalled;
    if (c.logFile) {
      stalled.emplace(fifo);
      args.insert(args.begin(), {"--log-file", fifo.string()});
    } else {
      stalled.emplace();
    }
    StalledOutput& out = *stalled;
    auto daemon = world.Start(args, "daemon", out.WriteEnd());
    out.CloseWriteEnd();
    ASSERT_TRUE(PollUntil([&] { return Registered(server); })) << daemon->StandardError();

    for (int i = 0; i < c.unknownInvocations; ++i)
      server.SendInvocation("NoSuchMethod" + std::to_string(i), "[]");
    constexpr int searches = 10;
    for (int i = 0; i < searches; ++i)
      server.SendInvocation("FindRepoForRemote", R"([{"owner":"o","repo":"r","candidate_paths":[]}])",
                            "find" + std::to_string(i));
    for (int i = 0; i < searches; ++i)
      ASSERT_TRUE(PollUntil([&] { return AnswerTo(server, "find" + std::to_string(i)).has_value(); }))
          << i << " " << daemon->StandardError();
    EXPECT_EQ(server.ConnectionCount(), 1);
    EXPECT_EQ(server.OpenConnectionCount(), 1);

    if (!c.readAgain) {
      // The last lines wait for the reader a bounded time; the exit does not.
      daemon->Signal(SIGINT);
      EXPECT_EQ(daemon->WaitForExit(), 0);
      continue;
    }
    // Read again: a line queued now comes out behind what waited (and the count of what did not fit).
    out.StartReading();
    int probes = 0;
    ASSERT_TRUE(PollUntil(
        [&] {
          server.SendInvocation("AfterTheStall", "[]");
          ++probes;
          return PollUntil([&] { return out.Text().find("'AfterTheStall'") != std::string::npos; }, 500ms);
        },
        60s));
    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->WaitForExit(), 0);
    const std::string text = out.ReadToEnd();
    const auto kept = CountOf(text, "No handler is registered for the hub method '");
    std::size_t dropped = 0;
    constexpr std::string_view notice = " log lines were dropped: the log's output did not keep up\n";
    for (auto at = text.find(notice); at != std::string::npos; at = text.find(notice, at + 1))
      dropped += std::stoul(text.substr(text.rfind(' ', at - 1) + 1));
    EXPECT_EQ(kept + dropped, static_cast<std::size_t>(c.unknownInvocations + probes));
    EXPECT_EQ(dropped > 0, c.dropsExpected) << dropped;
    if (c.dropsExpected) {
      EXPECT_LT(text.find(notice), text.find("'AfterTheStall'"));
    }
    // The last lines, written at the exit.
    EXPECT_NE(text.find("Application is shutting down..."), std::string::npos);
  }
}

// One mask of /proc/<pid>/status ("SigBlk", "SigCgt") holds `signal`.
bool MaskHolds(pid_t pid, std::string_view mask, int signal) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\n" + std::string(mask) + ":\t");
  if (at == std::string::npos) return false;
  const auto bits = std::stoull(status.substr(at + mask.size() + 3, 16), nullptr, 16);
  return (bits >> (signal - 1)) & 1u;
}

// The daemon's first thread waits in an open() (of a FIFO nobody has opened yet).
bool WaitsInOpen(pid_t pid) {
  const std::string call = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  return call.starts_with(std::to_string(SYS_openat) + " ");
}

// A termination request at any moment of the start ends it in order: exit 0, the pid file gone.
TEST(DaemonRunnerIntegrationTest, ATerminationRequestAtAnyMomentOfTheStartEndsItInOrder) {
  struct Case {
    std::string name;
    std::chrono::milliseconds after{0};  // after main has begun
    bool inTheLogFilesOpen = false;      // the log file is a FIFO that nobody has opened yet
  };
  const Case moments[] = {
      {"as main begins"},
      {"early in the start", 100ms},
      {"later in the start", 300ms},
      {"while the log file is opened", 0ms, true},
  };
  TestHubServer server;
  server.SetInvocationHandler(testing::AnsweringThePing());
  for (const int signal : {SIGTERM, SIGHUP, SIGQUIT}) {
    for (const auto& c : moments) {
      SCOPED_TRACE(c.name + ", signal " + std::to_string(signal));
      DaemonWorld world;
      const std::string name = world.Name("early");
      auto args = DaemonArgs(server.BaseUrl(), name);
      const auto fifo = world.root.Path() / "log.fifo";
      if (c.inTheLogFilesOpen) {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        args.insert(args.begin(), {"--log-file", fifo.string()});
      }
      auto daemon = world.Start(args, "daemon");
      const pid_t pid = daemon->Pid();
      // Main has begun once it holds the signals (or, before, has its handlers).
      EXPECT_TRUE(PollUntil([&] {
        return MaskHolds(pid, "SigBlk", SIGTERM) || MaskHolds(pid, "SigCgt", SIGTERM) || daemon->HasExited();
      }));
      if (c.inTheLogFilesOpen) {
        EXPECT_TRUE(PollUntil([&] { return WaitsInOpen(pid) || daemon->HasExited(); }));
      }
      std::this_thread::sleep_for(c.after);  // a moment of the start, not a wait for an event
      daemon->Signal(signal);
      std::thread drain;
      if (c.inTheLogFilesOpen) {
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ::fcntl(reader, F_SETFL, 0);
        drain = std::thread([reader] {
          char buffer[4096];
          while (::read(reader, buffer, sizeof buffer) > 0) {
          }
          ::close(reader);
        });
      }
      EXPECT_EQ(daemon->WaitForExit(), 0);
      if (!daemon->HasExited()) daemon->Signal(SIGKILL);  // so that the drain sees the FIFO's end
      if (drain.joinable()) drain.join();
      EXPECT_FALSE(fs::exists(core::DaemonLockPaths::PidPath(name, world.LockDir())));
      EXPECT_EQ(daemon->StandardError(), "");
    }
  }
  EXPECT_EQ(server.OpenConnectionCount(), 0);
}

// `nohup` leaves SIGHUP ignored: it stays so, and the daemon runs on when its terminal goes.
TEST(DaemonRunnerIntegrationTest, AHangupIgnoredAtTheStartStaysIgnored) {
  const std::string nohup = testing::ShellOutput("command -v nohup");
  for (const bool underNohup : {true, false}) {
    SCOPED_TRACE(underNohup ? "under nohup" : "plain");
    DaemonWorld world;
    TestHubServer server;
    server.SetInvocationHandler(testing::AnsweringThePing());
    auto daemon = world.Start(DaemonArgs(server.BaseUrl(), world.Name("hangup")), "daemon", -1,
                              underNohup ? nohup : std::string());
    ASSERT_TRUE(PollUntil([&] {
      return daemon->StandardOutput().find("Connected and registered") != std::string::npos;
    })) << daemon->StandardError();
    daemon->Signal(SIGHUP);
    if (underNohup) {
      // A round trip after the signal: by then a handler would have started the stop.
      server.SendInvocation("FindRepoForRemote", R"([{"owner":"o","repo":"r","candidate_paths":[]}])",
                            "after");
      ASSERT_TRUE(PollUntil([&] { return AnswerTo(server, "after").has_value(); }));
      EXPECT_FALSE(daemon->HasExited());
      EXPECT_EQ(daemon->StandardOutput().find("Application is shutting down"), std::string::npos);
      EXPECT_EQ(server.OpenConnectionCount(), 1);
      daemon->Signal(SIGTERM);
    }
    EXPECT_EQ(daemon->WaitForExit(), 0);
    EXPECT_NE(daemon->StandardOutput().find("Application is shutting down"), std::string::npos);
  }
}

// The log's folder removed under the running daemon (a clean-up of old logs): the rotation makes it
// again and the log goes on; when it cannot, standard error says once that file logging stopped.
TEST(DaemonRunnerIntegrationTest, ALogFolderRemovedBeforeARotationIsMadeAgainOrTheStopIsSaid) {
  for (const bool folderCanBeMade : {true, false}) {
    SCOPED_TRACE(folderCanBeMade ? "folder made again" : "a file in its place");
    DaemonWorld world;
    TestHubServer server;
    server.SetInvocationHandler(testing::AnsweringThePing());
    const auto folder = world.root.Path() / "logs";
    const auto logFile = folder / "daemon.log";
    auto args = DaemonArgs(server.BaseUrl(), world.Name("rotated"));
    args.insert(args.begin(), {"--log-file", logFile.string()});
    auto daemon = world.Start(args, "daemon");
    ASSERT_TRUE(PollUntil([&] {
      return ReadFile(logFile).find("Connected and registered") != std::string::npos;
    })) << daemon->StandardError();
    fs::remove_all(folder);
    if (!folderCanBeMade) std::ofstream(folder) << "not a folder\n";

    // Past the 10 MiB of a rotation in long warning lines (each names the unknown method).
    const std::string longName = "Long" + std::string(60'000, 'x');
    for (int i = 0; i < 200; ++i) server.SendInvocation(longName, "[]");
    if (folderCanBeMade) {
      ASSERT_TRUE(PollUntil([&] { return fs::exists(logFile); }, 60s)) << daemon->StandardError();
      ASSERT_TRUE(PollUntil([&] {
        server.SendInvocation("AfterTheRotation", "[]");
        return PollUntil([&] { return ReadFile(logFile).find("'AfterTheRotation'") != std::string::npos; },
                         500ms);
      }));
      EXPECT_EQ(daemon->StandardError(), "");
    } else {
      const std::string line =
          "morvantel-daemon: file logging stopped: cannot reopen the log file '" + logFile.string() + "': ";
      ASSERT_TRUE(PollUntil([&] { return daemon->StandardError().find(line) != std::string::npos; }, 60s));
      for (int i = 0; i < 10; ++i) server.SendInvocation("AfterTheStop", "[]");
    }
    daemon->Signal(SIGTERM);
    EXPECT_EQ(daemon->WaitForExit(), 0);
    if (!folderCanBeMade) {
      EXPECT_EQ(CountOf(daemon->StandardError(), "\n"), 1u) << daemon->StandardError();
    }
  }
}

void WriteConfigFile(const DaemonWorld& world, const fs::path& relative, const std::string& text) {
  fs::create_directories((world.ConfigDir() / relative).parent_path());
  std::ofstream(world.ConfigDir() / relative) << text;
}

// The mistakes a new user makes at the start, each told in a line that says what to change: on standard
// error when the start ends, in the log when the daemon goes on trying.
TEST(DaemonRunnerIntegrationTest, StartUpMistakesAreToldWithWhatToChange) {
  const testing::TestCertificates certificates;
  testing::TestHubOptions tlsOptions;
  tlsOptions.CertFile = certificates.CertificateFile().string();
  tlsOptions.KeyFile = certificates.KeyFile().string();
  TestHubServer plain;
  plain.SetInvocationHandler(testing::AnsweringThePing());
  TestHubServer tls(tlsOptions);
  const testing::SilentPort silent;
  const std::string plainUrl = plain.BaseUrl();
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(DaemonWorld&)>
        prepare;                  // files and environment written, arguments
    std::optional<int> exitCode;  // nothing: the daemon keeps trying, and its log tells
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {"a blank after the URL",
       [&](DaemonWorld&) {
         return std::vector<std::string>{"--server-url", plainUrl + " "};
       },
       1,
       {"Configuration errors:\n  - ServerUrl must be a valid http/https URL, got: '" + plainUrl + " '\n"}},
      {"an option without its value at the end",
       [&](DaemonWorld&) {
         return std::vector<std::string>{"--server-url", plainUrl, "--log-file"};
       },
       1,
       {"--log-file requires a value (got <end of args>). Pass a value (e.g. --log-file daemon.log) or omit "
        "the flag entirely.\n"}},
      {"a trailing comma in config.json",
       [&](DaemonWorld& world) {
         WriteConfigFile(world, "config.json",
                         R"({"version":2,"profiles":{"default":{"server_url":")" + plainUrl + R"(",}}})");
         return std::vector<std::string>{};
       },
       1,
       {"Warning: invalid config at <config>/config.json: Invalid JSON at byte offset ",
        "\nConfiguration errors:\n  - ServerUrl is required\n"}},
      {"a daemon object without max_agents",
       [&](DaemonWorld& world) {
         WriteConfigFile(world, "config.json",
                         R"({"version":2,"profiles":{"default":{"server_url":")" + plainUrl +
                             R"(","daemon":{"claude_path":"claude"}}}})");
         return std::vector<std::string>{};
       },
       std::nullopt,
       {"Connected and registered as "}},
      {"a tokens file that is not JSON",
       [&](DaemonWorld& world) {
         world.UseServer(plainUrl);
         WriteConfigFile(world, "tokens/default.json", R"({"access_token":"abc",})");
         return std::vector<std::string>{"--server-url", plainUrl};
       },
       std::nullopt,
       {"The sign-in file <config>/tokens/default.json cannot be read (Invalid JSON at byte offset ",
        "). Run 'morvantel login' to sign in again.\n"}},
      {"http:// to a TLS server",
       [&](DaemonWorld&) {
         return std::vector<std::string>{"--server-url", "http://127.0.0.1:" + std::to_string(tls.Port())};
       },
       std::nullopt,
       {"Reading the negotiate response failed: end of stream; the server may expect https://\n"}},
      {"a HOME that does not exist",
       [&](DaemonWorld& world) {
         world.extraEnvironment.push_back("HOME=" + (world.root.Path() / "gone").string());
         return std::vector<std::string>{"--server-url", plainUrl};
       },
       std::nullopt,
       {"warn: morvantel.Daemon[",
        "] The home folder '<root>/gone' does not exist: the agents' own settings "
        "(~/.claude.json, ~/.codex) cannot be kept there; set HOME to an existing folder, or leave it unset "
        "for "
        "the account's home\n",
        "Connected and registered as "}},
      {"https:// to a plain server that never answers",
       [&](DaemonWorld&) {
         return std::vector<std::string>{"--server-url", silent.Url("https")};
       },
       std::nullopt,
       {"The TLS handshake with '127.0.0.1' has had no answer for 10s; the server may speak plain "
        "http://\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonWorld world;
    auto args = c.prepare(world);
    const std::string name = world.Name("mistake");
    args.insert(args.begin(), {"--name", name});
    std::vector<std::string> told = c.told;
    for (auto& line : told) {
      for (const auto& [mark, folder] :
           {std::pair{"<config>", world.ConfigDir()}, std::pair{"<root>", world.root.Path()}})
        if (const auto at = line.find(mark); at != std::string::npos)
          line.replace(at, std::string_view(mark).size(), folder.string());
    }

    auto daemon = world.Start(args, "daemon");
    const auto tells = [&](const std::string& text) {
      return std::all_of(told.begin(), told.end(),
                         [&](const std::string& part) { return text.find(part) != std::string::npos; });
    };
    if (c.exitCode) {
      EXPECT_EQ(daemon->WaitForExit(), c.exitCode);
      EXPECT_TRUE(tells(daemon->StandardError())) << daemon->StandardError();
      continue;
    }
    EXPECT_TRUE(PollUntil([&] { return tells(daemon->StandardOutput()); }, 60s)) << daemon->StandardOutput();
    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->WaitForExit(), 0);
    if (c.name == "a HOME that does not exist") {
      EXPECT_EQ(CountOf(daemon->StandardOutput(), "does not exist"), 1u) << daemon->StandardOutput();
    }
    if (c.name == "a daemon object without max_agents") {
      const auto connects = plain.InvocationsOf("DaemonConnect");
      EXPECT_TRUE(std::any_of(connects.begin(), connects.end(), [&](const auto& record) {
        const auto json = record.ArgumentsJson();
        return json.find(R"("name":")" + name + R"(")") != std::string::npos &&
               json.find(R"("max_agents":5,)") != std::string::npos;
      }));
    }
  }
}

// A refused certificate says why, for whom, and for an issuer not trusted what to set: on the hub link, and in
// the HTTP client, which renews the expired sign-in at the same server first.
TEST(DaemonRunnerIntegrationTest, ARefusedCertificateIsToldWithTheVerdictTheHostAndTheRemedy) {
  const testing::TestCertificates trusted;
  const testing::TestCertificates otherHost("DNS:other.test");
  const testing::TestCertificates expired("DNS:localhost", -1);
  const std::string remedy =
      "; if a private CA issued the server's certificate, set SSL_CERT_FILE to a PEM file holding that CA's "
      "certificate";
  struct Case {
    const testing::TestCertificates* server;
    bool caTrusted;
    std::string verdict;
  };
  const Case cases[] = {
      {&trusted, false, "unable to get local issuer certificate" + remedy},
      {&otherHost, true, "hostname mismatch"},
      {&expired, true, "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    DaemonWorld world;
    if (c.caTrusted) world.extraEnvironment.push_back("SSL_CERT_FILE=" + c.server->CaFile().string());
    const core::StoredTokens tokens(
        {.AccessToken = std::string("expired-secret-access"),
         .RefreshToken = std::string("secret-refresh"),
         .ExpiresAt = core::DateTimeOffset::FromSysTime(std::chrono::system_clock::now() - 1h),
         .GitHubUsername = std::string("octo"),
         .Provider = std::string("GitHubApp"),
         .Auth0Domain = std::nullopt,
         .ClientId = std::nullopt});
    WriteConfigFile(world, "tokens/default.json",
                    core::MorvantelJsonContext::Default().StoredTokens().Serialize(tokens));
    testing::TestHubOptions options;
    options.CertFile = c.server->CertificateFile().string();
    options.KeyFile = c.server->KeyFile().string();
    TestHubServer server(options);
    const std::string url = "https://localhost:" + std::to_string(server.Port());
    world.UseServer(url);
    auto daemon = world.Start(DaemonArgs(url, world.Name("tls")), "daemon");
    const std::string refused = "certificate verify failed for 'localhost': " + c.verdict;
    const std::string hubLine = "HttpRequestError: The TLS handshake failed: " + refused + "\n";
    const std::string httpLine = "Renewing the sign-in through the server failed (no answer: POST " + url +
                                 " failed: the TLS handshake: " + refused + ")";
    EXPECT_TRUE(PollUntil([&] {
      const auto out = daemon->StandardOutput();
      return out.find(hubLine) != std::string::npos && out.find(httpLine) != std::string::npos;
    })) << daemon->StandardOutput();
    daemon->Signal(SIGINT);
    EXPECT_EQ(daemon->WaitForExit(), 0);
    EXPECT_TRUE(server.Negotiates().empty()) << "nothing is sent to a peer that was refused";
  }
}

}  // namespace
}  // namespace morvantel::daemon

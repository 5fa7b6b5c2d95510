// The real daemon program as a child process against the test hub server: its whole start-up, its
// registration, its stop and its exit codes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/Auth/HttpClientExtensions.h"
#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"
#include "Morvantel.Cli.Core/PlatformFacts.h"
#include "Morvantel.Cli.Daemon/DaemonVersion.h"
#include "Morvantel.Platform/Json/JsonWriter.h"
#include "Support/ChildProcess.h"
#include "Support/ShellCommand.h"
#include "Support/TempDir.h"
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

  std::vector<std::string> Environment() const {
    std::vector<std::string> environment = {
        "HOME=" + Home().string(), "MORVANTEL_CONFIG_DIR=" + ConfigDir().string(), "PATH=" + Bin().string()};
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    return environment;
  }

  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args, const std::string& label) const {
    return std::make_unique<ChildProcess>(testing::DaemonExe(), args, Environment(), root.Path(), label);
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
                       "' starting, connecting to " + server.BaseUrl() + "\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Connecting to " + server.BaseUrl() + "..."), std::string::npos) << out;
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
    fs::create_directories(world.ConfigDir() / "tokens");
    std::ofstream(world.ConfigDir() / "tokens" / "default.json")
        << core::MorvantelJsonContext::Default().StoredTokens().Serialize(tokens);
    TestHubServer server;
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
  auto daemon = world.Start(args, "daemon");
  ASSERT_TRUE(PollUntil([&] {
    return ReadFile(logFile).find("Connected and registered as '" + name + "'") != std::string::npos;
  })) << daemon->StandardError();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->WaitForExit(), 0);
  EXPECT_EQ(daemon->StandardOutput(), "");
  EXPECT_EQ(daemon->StandardError(), "");
  const std::string log = ReadFile(logFile);
  EXPECT_NE(log.find(" info: morvantel.Daemon  morvantel daemon '" + name +
                     "' starting, connecting to http://***@" + hostAndPort + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Connecting to http://***@" + hostAndPort + "..."), std::string::npos) << log;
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
  EXPECT_NE(log.find("starting, connecting to http://***@" + hostAndPort + "/?token=***&region=***\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Connecting to http://***@" + hostAndPort + "/?token=***&region=***..."),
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

}  // namespace
}  // namespace morvantel::daemon

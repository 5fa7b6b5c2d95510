/*
 * Runs DaemonHeartbeatLoop against a real ServerConnection that is connected and registered to a
 * TestHubServer. The server's answers to DaemonPing and DaemonConnect are scripted, and each tick
 * is checked for the warnings it logs, the registrations each connection receives, and whether a
 * forced reconnect follows. LinkFixture builds the token store, repo-path store and connection on
 * one io_context in a temporary home, counts the reconnect and name-in-use callbacks, and disposes
 * the connection after requesting stop. A tick is driven by blocking on TickAsync or RunAsync;
 * effects that can outlast it, such as a forced reconnect, are awaited with WaitUntil.
 */
#include "Morvantel.Cli.Daemon/Hub/DaemonHeartbeatLoop.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Core/Auth/TokenStore.h"
#include "Morvantel.Cli.Core/Config/RepoPathStore.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Http/HttpTransport.h"
#include "Support/CapturingLogSink.h"
#include "Support/TempDir.h"
#include "Support/TestHubServer.h"

namespace morvantel::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::hub::HubConnectionState;
using testing::TestHubRecord;
using testing::TestHubReply;

// The category the heartbeat logger writes under. HeartbeatLines filters on it to separate the
// heartbeat's own lines from the connection's.
constexpr std::string_view HeartbeatCategory = "Morvantel.Cli.Daemon.Agents.AgentOrchestrator";
constexpr auto Generous = 20s;  // a deadline that only guards against a hang

// ExpectLines compares each of these with both Message and Template, so the heartbeat must log
// them as fixed text with no placeholders.
const std::string FalseLine = "Heartbeat: server does not recognise this connection — re-registering daemon";
const std::string ReRegisterFailedLine = "Heartbeat: re-register failed — escalating to forced reconnect";
const std::string DeadlineLine = "Heartbeat: ping exceeded deadline — forcing reconnect";
const std::string PingThrewLine = "Heartbeat: ping threw — forcing reconnect";
const std::string ForceFailedLine = "Heartbeat: force reconnect failed — will retry next tick";

// One expected warning: its text, and what the attached error must contain (nothing: no error attached;
// "": any error).
struct ExpectedLine {
  std::string Message;
  std::optional<std::string> ErrorPart;
};

// Five equal delays make every reconnect attempt of the link wait the same short time.
ServerConnectionTimings FastTimings(std::chrono::milliseconds retryDelay) {
  ServerConnectionTimings timings;
  timings.RetryDelays = {retryDelay, retryDelay, retryDelay, retryDelay, retryDelay};
  return timings;
}

// A real hub link, connected and registered to a test hub server, plus what it reported.
class LinkFixture {
 public:
  // `retryDelay` also paces the hub client's own reconnect after a lost transport.
  explicit LinkFixture(std::chrono::milliseconds retryDelay = 20ms)
      : tokens_(io.get_executor(), transport_, {.ConfigDir = home_ / "config"}),
        repoPaths_(io.get_executor(), workers_, (home_ / "repos.json").string()),
        connection(
            io.get_executor(), Settings(server.BaseUrl()),
            ServerConnectionServices{
                .Tokens = tokens_, .RepoPaths = repoPaths_, .Http = transport_, .Logs = logs.Factory()},
            logs.CreateLogger(ServerConnection::LogCategory), FastTimings(retryDelay)) {
    // Counted on the loop. Forced-reconnect cases wait for this counter to reach 1, and all others
    // expect it to stay 0.
    connection.OnReconnectedCallback.Add([this] { ++reconnectedCallbacks; });
    connection.OnNameInUse.Add([this](const std::string& message) {
      ++nameInUseCount;
      nameInUseMessage = message;
    });
  }

  // Stopping first lets DisposeAsync end any loop still running. A failure is reported with
  // ADD_FAILURE rather than thrown, because it happens inside a destructor.
  ~LinkFixture() {
    stopping.RequestStop();
    try {
      platform::BlockOn(io, connection.DisposeAsync());
    } catch (...) {
      ADD_FAILURE() << "DisposeAsync failed";
    }
  }

  // Blocks until the first connect and registration finish. The token comes from stopping, which
  // the forced-reconnect path also observes.
  void Connect() { platform::BlockOn(io, connection.ConnectAsync(stopping.Token())); }

  bool WaitUntil(std::function<bool()> condition) {
    // Returns false if the condition does not hold within Generous; callers wrap it in
    // ASSERT_TRUE.
    return platform::BlockOn(io, testing::WaitUntilAsync(std::move(condition), Generous));
  }

  void Tick(DaemonHeartbeatLoop& heartbeat, platform::CancellationToken cancel = {}) {
    platform::BlockOn(io, heartbeat.TickAsync(std::move(cancel)));
  }

  // pingTimeout is the per-ping deadline. Only the "no answer" case shortens it, to 50 ms, so it
  // expires inside the test.
  DaemonHeartbeatLoop MakeHeartbeat(std::chrono::milliseconds pingTimeout) {
    return DaemonHeartbeatLoop(connection, logs.CreateLogger(HeartbeatCategory), pingTimeout);
  }

  std::vector<testing::CapturedLogEntry> HeartbeatLines() const {
    std::vector<testing::CapturedLogEntry> lines;
    for (auto& entry : logs.Sink().Entries())
      if (entry.Category == HeartbeatCategory) lines.push_back(entry);
    return lines;
  }

  // Index 0 is the first hub connection and 1 the one opened by a reconnect. Counting per
  // connection separates a re-registration from the registration of a new connection.
  std::size_t DaemonConnectsOn(int connectionIndex) const {
    std::size_t count = 0;
    for (const auto& record : server.InvocationsOf("DaemonConnect"))
      count += record.Connection == connectionIndex ? 1 : 0;
    return count;
  }

  testing::TestHubServer server;

 private:
  testing::TempDir home_;

 public:
  asio::io_context io;

 private:
  platform::WorkerPool workers_{1};
  platform::http::HttpTransport transport_;
  core::TokenStore tokens_;
  core::RepoPathStore repoPaths_;

 public:
  testing::CapturedLogs logs;
  ServerConnection connection;
  platform::StopSource stopping;
  std::atomic<int> reconnectedCallbacks{0};
  std::atomic<int> nameInUseCount{0};
  std::string nameInUseMessage;  // written on the loop before nameInUseCount rises

 private:
  // Gives the link a fixed name, id, version and vendor list; the name-in-use reply in the tick
  // cases mentions this same name.
  static DaemonConfig Settings(std::string serverUrl) {
    DaemonConfig settings;
    settings.Name = "heartbeat-test";
    settings.ServerUrl = std::move(serverUrl);
    settings.InstanceId = "0123456789abcdef0123456789abcdef";
    settings.Version = "1.0.0";
    settings.SupportedVendors = {"claude"};
    return settings;
  }
};

// Size mismatch stops the check early with ASSERT, so the loop never indexes past actual.
// ErrorPart nullopt requires no attached error. "" accepts any error, because find("") returns 0
// on any non-empty text.
void ExpectLines(const std::vector<testing::CapturedLogEntry>& actual,
                 const std::vector<ExpectedLine>& expected, const std::string& context) {
  ASSERT_EQ(actual.size(), expected.size()) << context;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& line = actual[i];
    EXPECT_EQ(line.Message, expected[i].Message) << context;
    EXPECT_EQ(line.Template, expected[i].Message) << context;
    EXPECT_EQ(line.Level, platform::logging::LogLevel::Warning) << context;
    EXPECT_TRUE(line.EventName.empty()) << context;
    if (!expected[i].ErrorPart) {
      EXPECT_TRUE(line.Exception.empty()) << context << ": " << line.Exception;
    } else {
      EXPECT_FALSE(line.Exception.empty()) << context;
      EXPECT_NE(line.Exception.find(*expected[i].ErrorPart), std::string::npos)
          << context << ": " << line.Exception;
    }
  }
}

// The server's answers to one tick, and everything the tick must leave behind.
struct TickCase {
  std::string Name;
  TestHubReply Ping;
  TestHubReply ReRegister = TestHubReply::Void();  // the answer to the second DaemonConnect
  // Defaults to Generous, so only a case that sets a short deadline can time out.
  std::chrono::milliseconds PingTimeout = Generous;
  std::vector<ExpectedLine> Lines{};
  std::size_t ReRegistrations = 0;  // DaemonConnects on the first connection after the one of the connect
  bool ForcedReconnect = false;     // a second connection, and OnReconnectedCallback raised once
  bool NameInUse = false;
};

TEST(DaemonHeartbeatLoopTests, TickReactsToEachServerAnswer) {
  // "not recognised, then the registration fails" traces as: ping false logs FalseLine, the second
  // DaemonConnect fails and logs ReRegisterFailedLine with the server text, and a forced reconnect
  // opens connection 1 with one registration. A null or quoted-text ping answer is not a JSON
  // boolean, so it counts as a thrown ping with a JsonError.
  const TickCase cases[] = {
      {.Name = "recognised", .Ping = TestHubReply::Result("true")},
      {.Name = "not recognised",
       .Ping = TestHubReply::Result("false"),
       .Lines = {{FalseLine, std::nullopt}},
       .ReRegistrations = 1},
      {.Name = "not recognised, then the registration fails",
       .Ping = TestHubReply::Result("false"),
       .ReRegister = TestHubReply::Failure("Registration store unavailable"),
       .Lines = {{FalseLine, std::nullopt}, {ReRegisterFailedLine, "Registration store unavailable"}},
       .ReRegistrations = 1,
       .ForcedReconnect = true},
      {.Name = "not recognised, then the name is rejected",
       .Ping = TestHubReply::Result("false"),
       .ReRegister = TestHubReply::Failure("DAEMON_NAME_IN_USE: heartbeat-test is live elsewhere"),
       .Lines = {{FalseLine, std::nullopt}},
       .ReRegistrations = 1,
       .NameInUse = true},
      {.Name = "no answer within the deadline",
       .Ping = TestHubReply::NoAnswer(),
       .PingTimeout = 50ms,
       .Lines = {{DeadlineLine, std::nullopt}},
       .ForcedReconnect = true},
      {.Name = "server error",
       .Ping = TestHubReply::Failure("Ping handler crashed"),
       .Lines = {{PingThrewLine, "Ping handler crashed"}},
       .ForcedReconnect = true},
      {.Name = "null answer",
       .Ping = TestHubReply::Result("null"),
       .Lines = {{PingThrewLine, "JsonError"}},
       .ForcedReconnect = true},
      {.Name = "text answer",
       .Ping = TestHubReply::Result(R"("true")"),
       .Lines = {{PingThrewLine, "JsonError"}},
       .ForcedReconnect = true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::atomic<int> daemonConnects{0};  // outlives the server, whose thread counts in it
    LinkFixture fixture;
    fixture.server.SetInvocationHandler([&](const TestHubRecord& record) {
      if (record.Target() == "DaemonPing") return c.Ping;
      // The first DaemonConnect is the registration done by Connect and the second is the tick's
      // re-registration. Any later one, from the new connection after a forced reconnect, gets
      // Void so that reconnect succeeds.
      if (record.Target() == "DaemonConnect" && ++daemonConnects == 2) return c.ReRegister;
      return TestHubReply::Void();
    });
    fixture.Connect();
    auto heartbeat = fixture.MakeHeartbeat(c.PingTimeout);

    fixture.Tick(heartbeat);

    ExpectLines(fixture.HeartbeatLines(), c.Lines, c.Name);
    // One registration from Connect, plus the re-registrations the case expects on that same
    // connection.
    EXPECT_EQ(fixture.DaemonConnectsOn(0), 1 + c.ReRegistrations);
    EXPECT_EQ(fixture.nameInUseCount.load(), c.NameInUse ? 1 : 0);
    // The name-in-use callback must carry the server's error text exactly, and stay empty when not
    // raised.
    EXPECT_EQ(fixture.nameInUseMessage, c.NameInUse ? c.ReRegister.Error : "");
    if (c.ForcedReconnect) {
      // The reconnect can still be running when the tick returns, so the test waits for its
      // callback before counting connections.
      ASSERT_TRUE(fixture.WaitUntil([&] { return fixture.reconnectedCallbacks.load() >= 1; }));
      EXPECT_EQ(fixture.server.ConnectionCount(), 2);
      EXPECT_EQ(fixture.DaemonConnectsOn(1), 1u);
    } else {
      // Nothing was stopped, so the first connection is still the only one.
      EXPECT_EQ(fixture.connection.Connection().State(), HubConnectionState::Connected);
      EXPECT_EQ(fixture.server.ConnectionCount(), 1);
      EXPECT_EQ(fixture.server.OpenConnectionCount(), 1);
    }
    EXPECT_EQ(fixture.reconnectedCallbacks.load(), c.ForcedReconnect ? 1 : 0);
  }
}

// A tick that finds the link on its way back (the hub client reconnecting by itself after a lost transport,
// or the connect loop after a close) leaves that attempt alone: stopping it would start the next one from
// scratch, and an attempt slower than one tick would never finish.
TEST(DaemonHeartbeatLoopTests, PingWhileTheLinkIsComingBackLeavesTheAttemptAlone) {
  struct Case {
    std::string Name;
    bool ServerClose;  // false: the transport is dropped, and the hub client reconnects by itself
    HubConnectionState During;
  };
  // Dropping the transport leaves the hub client reconnecting by itself (Reconnecting). A server
  // close hands the link back to the connect loop (Connecting).
  const Case cases[] = {{"lost transport", false, HubConnectionState::Reconnecting},
                        {"closed by the server", true, HubConnectionState::Connecting}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    LinkFixture fixture;
    fixture.server.SetInvocationHandler(testing::AnsweringThePing());
    fixture.Connect();
    // Negotiates are held until the tick has run.
    fixture.server.Configure([](testing::TestHubOptions& options) { options.NegotiateDelay = 1500ms; });
    if (c.ServerClose) {
      fixture.server.SendClose(std::nullopt, false);
    } else {
      fixture.server.Drop();
    }
    // Waits until the link is in the in-between state and the second negotiate has arrived; held
    // by NegotiateDelay, that negotiate is still pending when the tick runs.
    ASSERT_TRUE(fixture.WaitUntil([&] {
      return fixture.connection.Connection().State() == c.During && fixture.server.Negotiates().size() == 2;
    }));
    auto heartbeat = fixture.MakeHeartbeat(Generous);

    fixture.Tick(heartbeat);

    const auto lines = fixture.HeartbeatLines();
    ASSERT_EQ(lines.size(), 1u);
    // A Debug line naming the state, not a warning, and no ping is sent at all.
    EXPECT_EQ(lines[0].Level, platform::logging::LogLevel::Debug);
    EXPECT_EQ(lines[0].Message, "Heartbeat: the hub connection is " +
                                    std::string(platform::hub::HubConnectionStateName(c.During)) +
                                    "; leaving its connect attempt alone");
    EXPECT_EQ(fixture.connection.Connection().State(), c.During);
    ASSERT_TRUE(fixture.WaitUntil([&] { return fixture.reconnectedCallbacks.load() >= 1; }));
    // Still two negotiates: the tick did not restart the pending attempt, which then completed on
    // its own as connection 1.
    EXPECT_EQ(fixture.server.Negotiates().size(), 2u);
    EXPECT_EQ(fixture.server.ConnectionCount(), 2);
    EXPECT_EQ(fixture.DaemonConnectsOn(1), 1u);
    EXPECT_EQ(fixture.connection.Connection().State(), HubConnectionState::Connected);
    EXPECT_TRUE(fixture.server.InvocationsOf("DaemonPing").empty());
  }
}

TEST(DaemonHeartbeatLoopTests, CallerStopWhileThePingIsPendingEndsTheTickQuietly) {
  LinkFixture fixture;
  // The ping is never answered, so only the caller's stop can end the tick before Generous.
  fixture.server.SetInvocationHandler([](const TestHubRecord& record) {
    return record.Target() == "DaemonPing" ? TestHubReply::NoAnswer() : TestHubReply::Void();
  });
  fixture.Connect();
  auto heartbeat = fixture.MakeHeartbeat(Generous);
  platform::StopSource caller;

  auto run = [&]() -> asio::awaitable<bool> {
    bool done = false;
    // Spawned rather than blocked on, so this coroutine can request stop while the tick waits; the
    // completion handler only marks it done.
    asio::co_spawn(fixture.io, heartbeat.TickAsync(caller.Token()), [&](std::exception_ptr) { done = true; });
    const bool pinged = co_await testing::WaitUntilAsync(
        [&] { return !fixture.server.InvocationsOf("DaemonPing").empty(); }, Generous);
    caller.RequestStop();
    const bool ended = co_await testing::WaitUntilAsync([&] { return done; }, Generous);
    co_return pinged&& ended;
  };
  ASSERT_TRUE(platform::BlockOn(fixture.io, run()));

  // A stop requested by the caller is not a failure: no line, no reconnect, and the first
  // connection stays up.
  EXPECT_TRUE(fixture.HeartbeatLines().empty());
  EXPECT_EQ(fixture.connection.Connection().State(), HubConnectionState::Connected);
  EXPECT_EQ(fixture.server.ConnectionCount(), 1);
  EXPECT_EQ(fixture.reconnectedCallbacks.load(), 0);
}

TEST(DaemonHeartbeatLoopTests, RunTicksEveryPeriodUntilTheCallerStops) {
  LinkFixture fixture;
  fixture.server.SetInvocationHandler(testing::AnsweringThePing());
  fixture.Connect();
  auto heartbeat = fixture.MakeHeartbeat(Generous);
  platform::StopSource caller;

  auto run = [&]() -> asio::awaitable<bool> {
    bool done = false;
    // The heartbeat ticks every 20 ms. At least three pings show repeated ticks before the caller
    // stops it.
    asio::co_spawn(fixture.io, heartbeat.RunAsync(20ms, caller.Token()),
                   [&](std::exception_ptr) { done = true; });
    const bool ticked = co_await testing::WaitUntilAsync(
        [&] { return fixture.server.InvocationsOf("DaemonPing").size() >= 3; }, Generous);
    caller.RequestStop();
    const bool ended = co_await testing::WaitUntilAsync([&] { return done; }, Generous);
    co_return ticked&& ended;
  };
  ASSERT_TRUE(platform::BlockOn(fixture.io, run()));

  const auto pings = fixture.server.InvocationsOf("DaemonPing").size();
  // 100 ms is five periods; an unchanged ping count proves RunAsync really ended.
  platform::BlockOn(fixture.io, platform::DelayAsync(100ms));
  EXPECT_EQ(fixture.server.InvocationsOf("DaemonPing").size(), pings);
  EXPECT_TRUE(fixture.HeartbeatLines().empty());
  EXPECT_EQ(fixture.DaemonConnectsOn(0), 1u);
}

// The re-registration runs under the hub link's token, not under the ping's: a caller stop that arrives
// while DaemonConnect is pending lets it finish.
TEST(DaemonHeartbeatLoopTests, ReRegistrationIsNotBoundByTheCallersToken) {
  std::atomic<int> daemonConnects{0};
  LinkFixture fixture;
  fixture.server.SetInvocationHandler([&](const TestHubRecord& record) {
    if (record.Target() == "DaemonPing") return TestHubReply::Result("false");
    // The re-registration is never answered by the server. The test completes it by hand after the
    // caller has stopped.
    if (record.Target() == "DaemonConnect" && ++daemonConnects == 2) return TestHubReply::NoAnswer();
    return TestHubReply::Void();
  });
  fixture.Connect();
  auto heartbeat = fixture.MakeHeartbeat(Generous);
  platform::StopSource caller;

  auto run = [&]() -> asio::awaitable<bool> {
    bool done = false;
    asio::co_spawn(fixture.io, heartbeat.TickAsync(caller.Token()), [&](std::exception_ptr) { done = true; });
    const bool registering =
        co_await testing::WaitUntilAsync([&] { return fixture.DaemonConnectsOn(0) == 2; }, Generous);
    caller.RequestStop();
    if (registering) {
      // Entry 1 is the re-registration. Its id is sent back as a completion with no error, so the
      // pending DaemonConnect succeeds.
      const auto pending = fixture.server.InvocationsOf("DaemonConnect").at(1).InvocationId();
      fixture.server.SendCompletion(pending.value_or(""), std::nullopt);
    }
    const bool ended = co_await testing::WaitUntilAsync([&] { return done; }, Generous);
    co_return registering&& ended;
  };
  ASSERT_TRUE(platform::BlockOn(fixture.io, run()));

  // Only the "not recognised" line: the re-registration ran to success despite the caller's stop,
  // so there is no failure line and no reconnect.
  ExpectLines(fixture.HeartbeatLines(), {{FalseLine, std::nullopt}}, "caller stop during registration");
  EXPECT_EQ(fixture.connection.Connection().State(), HubConnectionState::Connected);
  EXPECT_EQ(fixture.server.ConnectionCount(), 1);
  EXPECT_EQ(fixture.reconnectedCallbacks.load(), 0);
}

// The host begins stopping while a ping fails: the forced stop's wait ends under the stopping signal, which
// the hub link passes on as a failure.
TEST(DaemonHeartbeatLoopTests, FailedForcedReconnectIsLoggedAndTheTickStillCompletes) {
  LinkFixture fixture;
  fixture.server.SetInvocationHandler([](const TestHubRecord& record) {
    return record.Target() == "DaemonPing" ? TestHubReply::Failure("Ping handler crashed")
                                           : TestHubReply::Void();
  });
  fixture.Connect();
  auto heartbeat = fixture.MakeHeartbeat(Generous);
  // Stopping is requested before the tick, so the forced reconnect that follows the failed ping
  // cannot succeed.
  fixture.stopping.RequestStop();

  fixture.Tick(heartbeat);

  // Both lines are expected, the second with some attached error, and the tick itself still
  // returns normally.
  ExpectLines(fixture.HeartbeatLines(), {{PingThrewLine, "Ping handler crashed"}, {ForceFailedLine, ""}},
              "stopping");
  EXPECT_EQ(fixture.reconnectedCallbacks.load(), 0);
}

}  // namespace
}  // namespace morvantel::daemon

/*
 * Tests ServerConnection, the daemon's hub link, in two layers. Its pure rules (hub URL, retry
 * delays, name-in-use detection) are called directly. A real link is then run on one io_context
 * against TestHubServer, or a plain TestHttpServer, to check the registration payload and auth
 * headers, the unbounded connect loop, name rejection, reconnect after a drop or close, forced
 * reconnect, inbound command dispatch and the exact arguments of each outbound call.
 * ServerConnectionTest builds on HubLinkFixture. Make creates the link and wires its reconnect and
 * name-in-use callbacks, and MakeConnected also runs ConnectAsync to completion. Operations that
 * must overlap server changes are spawned, and the loop is pumped with RunUntil.
 */
#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Core/PlatformFacts.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"
#include "Support/AsyncTesting.h"
#include "Support/CapturingLogSink.h"
#include "Support/HubLinkFixture.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"
#include "Support/TestHttpServer.h"
#include "Support/TestHubServer.h"

namespace morvantel::daemon {
namespace {

namespace asio = boost::asio;
namespace mt = morvantel::testing;
using namespace std::chrono_literals;
using platform::logging::LogLevel;

// Lines under this category are the link's own; the hub client underneath logs under another.
constexpr std::string_view Category = ServerConnection::LogCategory;

// Re-serializes the "result" member of a completion record, so expectations compare exact JSON
// text; "<no result>" marks its absence.
std::string ResultOf(const mt::TestHubRecord& completion) {
  const auto* result = completion.Value.AsObject().Find("result");
  return result ? platform::json::WriteJson(*result) : "<no result>";
}

// Only a string error is returned; any other shape reads as "<no error>".
std::string ErrorOf(const mt::TestHubRecord& completion) {
  const auto* error = completion.Value.AsObject().Find("error");
  return error && error->IsString() ? error->AsString() : "<no error>";
}

// Serializes a string with the same hub payload options the link uses, so the expected platform
// field matches byte for byte.
std::string JsonText(const std::string& text) {
  return platform::json::Serialize(text, platform::hub::HubPayloadOptions);
}

// The loop runner needs a result it can default-construct.
asio::awaitable<std::optional<core::PermissionDecision>> Decide(
    asio::awaitable<core::PermissionDecision> call) {
  co_return co_await std::move(call);
}

// The lines of the hub link alone (the hub client logs under its own category, some with the same event
// names).
std::vector<mt::CapturedLogEntry> OwnLinesOf(const mt::CapturedLogs& logs, std::string_view eventName) {
  std::vector<mt::CapturedLogEntry> lines;
  for (auto& entry : logs.Sink().WithEvent(eventName))
    if (entry.Category == Category) lines.push_back(entry);
  return lines;
}

// Filled by the co_spawn completion handler. Error stays null when the task ends normally.
struct Outcome {
  bool Done = false;
  std::exception_ptr Error;
};

// One hub link on a real loop against a real hub server, with HOME, the configuration folder, repos.json and
// the token files in a temporary folder.
class ServerConnectionTest : public mt::HubLinkFixture {
 protected:
  // Event-queue retries of 10/20 ms keep posting fast. Handshake and connect time-outs of 10 s
  // stay well above local latency.
  ServerConnectionTest() {
    settings_.Name = "my daemon";
    settings_.MaxConcurrentAgents = 3;
    settings_.SupportedVendors = {"claude", "codex"};
    timings_.ForcedStopLimit = 2s;
    timings_.Hub.HandshakeTimeout = 10s;
    timings_.Hub.ConnectTimeout = 10s;
    timings_.Events = {.FirstRetryDelay = 10ms, .MaxRetryDelay = 20ms};
  }

  // Stop comes first so any connect loop ends. The link is disposed, and the loop gets 20 ms more
  // before the connection object is destroyed.
  ~ServerConnectionTest() override {
    stop_.RequestStop();
    if (connection_) {
      Run(connection_->DisposeAsync());
      Settle(20ms);
      connection_.reset();
    }
  }

  // Replaces any earlier link. The callbacks capture this, so the counters belong to the fixture,
  // not to one connection.
  ServerConnection& Make() {
    connection_ = std::make_unique<ServerConnection>(io_.get_executor(), settings_, Services(),
                                                     logs_.CreateLogger(Category), timings_);
    connection_->OnReconnectedCallback.Add([this] { ++reconnectedCallbacks_; });
    connection_->OnNameInUse.Add([this](const std::string& message) { nameInUse_.push_back(message); });
    return *connection_;
  }

  // Connected and registered once.
  ServerConnection& MakeConnected() {
    Make();
    // Spawned so a failing attempt cannot block the test forever. If it never connects, the first
    // failed attempt's error is shown.
    auto connected = Spawn(connection_->ConnectAsync(stop_.Token()));
    const bool done = RunUntil([&] { return connected->Done; });
    EXPECT_TRUE(done && !connected->Error) << FirstFailure();
    return *connection_;
  }

  // The outcome is shared with the completion handler, so it stays valid however long the task
  // runs.
  std::shared_ptr<Outcome> Spawn(asio::awaitable<void> task) {
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(io_, std::move(task), [outcome](std::exception_ptr error) {
      outcome->Done = true;
      outcome->Error = error;
    });
    return outcome;
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    return platform::BlockOn(io_, std::move(task));
  }
  // Runs the task to its end and returns the exception it ended with, for mt::Holds checks.
  std::exception_ptr Failure(asio::awaitable<void> task) { return Run(mt::FailureOf(std::move(task))); }
  // The deadline only guards against a hang.
  bool RunUntil(std::function<bool()> condition, std::chrono::milliseconds guard = 20s) {
    return Run(mt::WaitUntilAsync(std::move(condition), guard));
  }
  // Lets the loop run for a while, to show that something does not happen.
  void Settle(std::chrono::milliseconds duration = 150ms) { Run(platform::DelayAsync(duration)); }

  std::vector<mt::CapturedLogEntry> Lines(std::string_view eventName) const {
    std::vector<mt::CapturedLogEntry> lines;
    for (auto& entry : logs_.Sink().WithEvent(eventName))
      if (entry.Category == Category) lines.push_back(entry);
    return lines;
  }
  std::vector<mt::CapturedLogEntry> OwnLines() const {
    std::vector<mt::CapturedLogEntry> lines;
    for (auto& entry : logs_.Sink().Entries())
      if (entry.Category == Category) lines.push_back(entry);
    return lines;
  }
  // What the first failed attempt reported, for a test that did not connect.
  std::string FirstFailure() const {
    auto failed = Lines("LogConnectionAttemptFailed");
    return failed.empty() ? "no failed attempt" : failed[0].Exception;
  }
  std::size_t DaemonConnects() const { return server_.InvocationsOf("DaemonConnect").size(); }

  // Scans the server's records of type 3 for the given invocation id.
  std::optional<mt::TestHubRecord> CompletionFor(const std::string& id) const {
    for (auto& record : server_.RecordsOfType(3))
      if (record.InvocationId() == id) return record;
    return std::nullopt;
  }
  // On time-out the EXPECT records the failure and an empty record is returned, so the checks that
  // follow fail instead of crashing.
  mt::TestHubRecord AwaitCompletion(const std::string& id) {
    EXPECT_TRUE(RunUntil([&] { return CompletionFor(id).has_value(); })) << "completion " << id;
    return CompletionFor(id).value_or(mt::TestHubRecord{});
  }

  // Writes the token file the link reads at connect; only the access token varies between tests.
  void WriteToken(const std::string& accessToken) {
    temp_.Write(
        "config/tokens/default.json",
        R"({"access_token":")" + accessToken +
            R"(","refresh_token":"r","expires_at":"2999-01-01T00:00:00+00:00","github_username":"me"})");
  }

  int reconnectedCallbacks_ = 0;
  std::vector<std::string> nameInUse_;
  std::unique_ptr<ServerConnection> connection_;
};

// ---- pure rules
// ------------------------------------------------------------------------------------------------

TEST(ServerConnectionRulesTest, HubUrlDropsEveryTrailingSlash) {
  // Every trailing slash is dropped and "/hubs/sessions" is appended, while any base path such as
  // "/base" is kept.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h:5", "https://h:5/hubs/sessions"},
      {"https://h:5/", "https://h:5/hubs/sessions"},
      {"https://h:5//", "https://h:5/hubs/sessions"},
      {"https://h:5/base///", "https://h:5/base/hubs/sessions"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(ServerConnection::HubUrl(url), expected) << url;
}

TEST(ServerConnectionRulesTest, RetryDelaysGoByPreviousAttemptsAndNeverEnd) {
  // The default delays are indexed by the number of earlier retries: 1, 2, 5, 10 and 30 s, then 30
  // s for every later count, a million included. The policy never gives up.
  const ServerConnection::RetryPolicy policy{ServerConnectionTimings{}.RetryDelays};
  const std::vector<std::chrono::seconds> expected{1s, 2s, 5s, 10s, 30s, 30s, 30s};
  for (std::size_t count = 0; count < expected.size(); ++count) {
    platform::hub::RetryContext context;
    context.PreviousRetryCount = static_cast<std::int64_t>(count);
    EXPECT_EQ(policy.NextRetryDelay(context), expected[count]) << count;
  }
  platform::hub::RetryContext late;
  late.PreviousRetryCount = 1'000'000;
  EXPECT_EQ(policy.NextRetryDelay(late), 30s);
}

TEST(ServerConnectionRulesTest, IsNameInUseOnlyForAServerErrorThatSaysSo) {
  struct Case {
    std::exception_ptr Error;
    bool Expected;
  };
  // Only a HubError counts, and only with the exact upper-case code at the start of its message or
  // right after "HubException: ". Lower case, a leading space, another error type or a null
  // pointer all give false.
  const Case cases[] = {
      {std::make_exception_ptr(platform::HubError("DAEMON_NAME_IN_USE")), true},
      {std::make_exception_ptr(platform::HubError("DAEMON_NAME_IN_USE: held by host-2")), true},
      {std::make_exception_ptr(platform::HubError(
           "An unexpected error occurred invoking 'DaemonConnect' on the server. HubException: "
           "DAEMON_NAME_IN_USE: held by host-2")),
       true},
      {std::make_exception_ptr(platform::HubError("daemon_name_in_use")), false},
      {std::make_exception_ptr(platform::HubError(" DAEMON_NAME_IN_USE")), false},
      {std::make_exception_ptr(platform::HubError("Something else")), false},
      {std::make_exception_ptr(platform::MorvantelError("DAEMON_NAME_IN_USE")), false},
      {std::make_exception_ptr(platform::NotConnectedError("DAEMON_NAME_IN_USE")), false},
      {nullptr, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(ServerConnection::IsNameInUse(cases[i].Error), cases[i].Expected) << "case " << i;
}

// ---- registration
// ----------------------------------------------------------------------------------------------

TEST_F(ServerConnectionTest, RegistersWithTheExactDaemonConnectAndTheStoredToken) {
  temp_.Write("config/repos.json", R"([{"path":"/work/a","last_used":"2024-01-01T00:00:00+00:00"},)"
                                   R"({"path":"/work/b","last_used":"2024-06-01T00:00:00+00:00"}])");
  WriteToken("tok-1");
  settings_.AllowedRepos = {"/work/a/*", "/src/*", "/src//", "/Work/b"};
  auto& connection = MakeConnected();
  // The provider is set only after the first registration, so that one sends [] and
  // RegisterDaemon's second sends ["a1","a2"].
  connection.LiveAgentIdsProvider.Set([] { return std::vector<std::string>{"a1", "a2"}; });
  Run(connection.RegisterDaemon());

  auto connects = server_.InvocationsOf("DaemonConnect");
  ASSERT_EQ(connects.size(), 2u);
  const std::string head =
      R"([{"name":"my daemon","platform":)" + JsonText(core::PlatformDescription()) +
      R"(,"repo_paths":["/work/b","/work/a","/src","/Work/b"],"max_agents":3,"live_agent_ids":)";
  const std::string tail =
      R"(,"instance_id":"0123456789abcdef0123456789abcdef","version":"1.2.3","supported_vendors":["claude","codex"]}])";
  EXPECT_EQ(connects[0].ArgumentsJson(), head + "[]" + tail) << "no provider yet";
  EXPECT_EQ(connects[1].ArgumentsJson(), head + R"(["a1","a2"])" + tail);
  EXPECT_TRUE(connects[0].InvocationId().has_value());

  auto negotiates = server_.Negotiates();
  ASSERT_EQ(negotiates.size(), 1u);
  // The stored token goes on both the negotiate request and the upgrade.
  EXPECT_EQ(negotiates[0].Header("authorization"), "Bearer tok-1");
  EXPECT_EQ(server_.Upgrades().at(0).Header("authorization"), "Bearer tok-1");
  auto connected = Lines("LogConnected");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].Message, "Connected and registered as 'my daemon'");
  EXPECT_EQ(connected[0].Level, LogLevel::Information);
}

TEST_F(ServerConnectionTest, WithoutStoredTokensItConnectsWithoutAuthorization) {
  MakeConnected();
  ASSERT_EQ(server_.Negotiates().size(), 1u);
  // With no token file, both requests carry no authorization value.
  EXPECT_EQ(server_.Negotiates()[0].Header("authorization"), "");
  EXPECT_EQ(server_.Upgrades().at(0).Header("authorization"), "");
  EXPECT_EQ(DaemonConnects(), 1u);
}

// The log shows the URL as configured, but never its user information.
TEST_F(ServerConnectionTest, EveryTrailingSlashGivesOneHubPathWhileTheLogShowsTheUrlAsConfigured) {
  struct Case {
    std::string userInfo;  // before the host
    std::string suffix;    // after the port
  };
  // Zero, one and two trailing slashes, plus a URL with user information. Every variant must reach
  // the same negotiate path.
  for (const Case& c : {Case{"", ""}, Case{"", "/"}, Case{"", "//"}, Case{"user:secret@", ""}}) {
    const std::string& suffix = c.suffix;
    mt::TestHubServer server;
    mt::CapturedLogs logs;
    const std::string hostAndPort = server.BaseUrl().substr(std::string_view("http://").size());
    settings_.ServerUrl = "http://" + c.userInfo + hostAndPort + suffix;
    ServerConnectionServices services{tokens_, repoPaths_, http_, logs.Factory()};
    ServerConnection connection(io_.get_executor(), settings_, services, logs.CreateLogger(Category),
                                timings_);
    platform::StopSource stop;
    Run(connection.ConnectAsync(stop.Token()));

    ASSERT_EQ(server.Negotiates().size(), 1u) << suffix;
    EXPECT_TRUE(server.Negotiates()[0].Target.starts_with("/hubs/sessions/negotiate?")) << suffix;
    auto connecting = OwnLinesOf(logs, "LogConnecting");
    ASSERT_EQ(connecting.size(), 1u);
    // The logged URL keeps its trailing slashes but shows user information as "***@". The secret
    // must appear in no line of any category.
    const std::string shown =
        "http://" + std::string(c.userInfo.empty() ? "" : "***@") + hostAndPort + suffix;
    EXPECT_EQ(connecting[0].Message, "Connecting to '" + shown + "'...");
    for (const auto& entry : logs.Sink().Entries())
      EXPECT_EQ(entry.Message.find("secret"), std::string::npos) << entry.Message;
    EXPECT_EQ(connecting[0].Level, LogLevel::Information);
    stop.RequestStop();
    Run(connection.DisposeAsync());
  }
}

TEST_F(ServerConnectionTest, MergedPathsAppendEachAllowedPatternOnce) {
  struct Case {
    std::vector<std::string> Recent;
    std::vector<std::string> Allowed;
    std::vector<std::string> Expected;
  };
  const Case cases[] = {
      {{"/c/a"}, {}, {"/c/a"}},
      {{"/c/a"}, {"/c/src/*"}, {"/c/a", "/c/src"}},
      {{"/c/src"}, {"/c/src/*"}, {"/c/src"}},
      {{}, {"/x/*", "/x/", "/y//*"}, {"/x", "/y"}},
  };
  for (const auto& c : cases) {
    std::string json = "[";
    for (std::size_t i = 0; i < c.Recent.size(); ++i)
      json += (i ? "," : "") + std::string(R"({"path":")") + c.Recent[i] +
              R"(","last_used":"2024-01-01T00:00:00+00:00"})";
    temp_.Write("config/repos.json", json + "]");
    settings_.AllowedRepos = c.Allowed;
    ServerConnectionServices services{tokens_, repoPaths_, http_, logs_.Factory()};
    ServerConnection connection(io_.get_executor(), settings_, services, logs_.CreateLogger(Category),
                                timings_);
    // Merging works without a connection; the link is only disposed afterwards.
    EXPECT_EQ(Run(connection.MergeRepoPathsAsync()), c.Expected);
    Run(connection.DisposeAsync());
  }
}

// ---- connect loop
// ----------------------------------------------------------------------------------------------

TEST_F(ServerConnectionTest, FirstConnectRetriesWithoutLimitNumberingEveryAttemptThenSucceeds) {
  // The first delay keeps its real length, so the seconds in the line are real seconds.
  timings_.RetryDelays = {1000ms, 5ms, 5ms, 5ms, 10ms};
  // Every negotiate is answered with 503, so each attempt fails until the status is switched back
  // to 200.
  server_.Configure([](mt::TestHubOptions& options) { options.NegotiateStatus = 503; });
  auto& connection = Make();
  auto connected = Spawn(connection.ConnectAsync(stop_.Token()));
  ASSERT_TRUE(RunUntil([&] { return Lines("LogConnectionAttemptFailed").size() >= 7; }));
  server_.Configure([](mt::TestHubOptions& options) { options.NegotiateStatus = 200; });
  ASSERT_TRUE(RunUntil([&] { return connected->Done; }));

  EXPECT_EQ(connected->Error, nullptr);
  auto failed = Lines("LogConnectionAttemptFailed");
  ASSERT_GE(failed.size(), 7u);
  // Attempts are numbered from 1. The first delay of 1000 ms is shown as "1s".
  EXPECT_EQ(failed[0].Message, "Connection attempt 1 failed, retrying in 1s");
  for (std::size_t i = 0; i < failed.size(); ++i) {
    EXPECT_EQ(failed[i].Argument("Attempt"), std::to_string(i + 1));
    EXPECT_EQ(failed[i].Level, LogLevel::Warning);
    EXPECT_FALSE(failed[i].Exception.empty()) << "the error is attached";
  }
  // One LogConnecting per attempt: each failed one plus the successful last.
  EXPECT_EQ(Lines("LogConnecting").size(), failed.size() + 1);
  EXPECT_EQ(Lines("LogConnected").size(), 1u);
  EXPECT_EQ(DaemonConnects(), 1u);
}

TEST_F(ServerConnectionTest, AFailedRegistrationIsRetriedOnTheConnectionAlreadyOpen) {
  std::atomic<int> calls{0};
  server_.SetInvocationHandler([&calls](const mt::TestHubRecord& record) {
    // Only the first registration fails. It counts as a failed attempt, and the retry registers
    // again on the connection already open, with no second negotiate.
    if (record.Target() == "DaemonConnect" && calls++ == 0) return mt::TestHubReply::Failure("database busy");
    return mt::TestHubReply::Void();
  });
  MakeConnected();

  auto failed = Lines("LogConnectionAttemptFailed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].Exception.find("database busy"), std::string::npos);
  EXPECT_EQ(DaemonConnects(), 2u);
  EXPECT_EQ(server_.ConnectionCount(), 1) << "registered again without a second start";
  EXPECT_EQ(server_.Negotiates().size(), 1u);
  EXPECT_EQ(Lines("LogNameInUse").size(), 0u);
}

TEST_F(ServerConnectionTest, AReconnectingConnectionIsStoppedBeforeTheNextAttemptStartsIt) {
  // 300 ms retries give time to drop the transport while the loop waits after the failed
  // registration.
  timings_.RetryDelays = {300ms, 300ms, 300ms, 300ms, 300ms};
  std::atomic<int> calls{0};
  server_.SetInvocationHandler([&calls](const mt::TestHubRecord& record) {
    if (record.Target() == "DaemonConnect" && calls++ == 0) return mt::TestHubReply::Failure("database busy");
    return mt::TestHubReply::Void();
  });
  auto& connection = Make();
  auto connected = Spawn(connection.ConnectAsync(stop_.Token()));
  ASSERT_TRUE(RunUntil([&] { return Lines("LogConnectionAttemptFailed").size() == 1; }));
  // The lost transport is the loop's to repair: the hub client does not reconnect beside it.
  server_.Configure([](mt::TestHubOptions& options) { options.NegotiateStatus = 503; });
  // With negotiates refused, the drop fails the loop's next attempt, the second failed line. The
  // loop then connects once negotiates are allowed again.
  server_.Drop();
  ASSERT_TRUE(RunUntil([&] { return Lines("LogConnectionAttemptFailed").size() == 2; }));
  server_.Configure([](mt::TestHubOptions& options) { options.NegotiateStatus = 200; });
  ASSERT_TRUE(RunUntil([&] { return connected->Done; }));

  EXPECT_EQ(connected->Error, nullptr);
  EXPECT_EQ(connection.Connection().State(), platform::hub::HubConnectionState::Connected);
  EXPECT_EQ(DaemonConnects(), 2u);
  // 400 ms is longer than one retry delay, so a second loop or reconnect would have shown by now.
  Settle(400ms);
  EXPECT_EQ(Lines("LogConnectionClosed").size(), 0u) << "the loop's own stop starts no second loop";
  EXPECT_EQ(Lines("LogReconnected").size(), 0u);
  EXPECT_EQ(DaemonConnects(), 2u);
}

TEST_F(ServerConnectionTest, StopWhileConnectingFailsConnectWithCancellationAndTheEventQueueStillRuns) {
  mt::TestHttpServer api;
  // Negotiates are refused, so the hub never connects. Event posts succeed, showing the event
  // queue runs independently of the hub link.
  api.SetHandler([](const mt::RecordedRequest& request) {
    return request.Target.find("/negotiate") != std::string::npos ? mt::ScriptedResponse::WithStatus(503)
                                                                  : mt::ScriptedResponse::Ok();
  });
  settings_.ServerUrl = api.BaseUrl();
  auto& connection = Make();
  core::AgentRunHeartbeat::Values heartbeat;
  heartbeat.SessionId = std::string("s1");
  // Appended before ConnectAsync. The post must reach the API while the connect loop is still
  // failing.
  Run(connection.AppendAgentRunEventAsync("a1", core::AgentRunHeartbeat(heartbeat)));
  auto connected = Spawn(connection.ConnectAsync(stop_.Token()));
  ASSERT_TRUE(RunUntil([&] {
    for (auto& request : api.Requests())
      if (request.Target == "/api/agent-runs/a1/events") return true;
    return false;
  }));
  ASSERT_TRUE(RunUntil([&] { return Lines("LogConnectionAttemptFailed").size() >= 2; }));
  EXPECT_FALSE(connected->Done);

  stop_.RequestStop();
  ASSERT_TRUE(RunUntil([&] { return connected->Done; }));
  // A stop during the loop ends ConnectAsync with OperationCanceledError, and the link's own
  // stopping token is cancelled too.
  EXPECT_TRUE(mt::Holds<platform::OperationCanceledError>(connected->Error));
  EXPECT_TRUE(connection.StoppingToken().IsCancellationRequested());
}

// ---- name rejection
// --------------------------------------------------------------------------------------------

const std::string NameInUseForms[] = {
    "DAEMON_NAME_IN_USE: 'my daemon' is held by host-2",
    "An unexpected error occurred invoking 'DaemonConnect' on the server. HubException: DAEMON_NAME_IN_USE: "
    "held\r\nforged line",
};

// Each form is tried on a fresh server and log. The second carries CR/LF inside the server text.
TEST_F(ServerConnectionTest, ANameRejectionAtTheFirstConnectEndsTheLoopAndIsReportedOnce) {
  for (const std::string& message : NameInUseForms) {
    mt::TestHubServer server;
    mt::CapturedLogs logs;
    server.SetInvocationHandler([message](const mt::TestHubRecord& record) {
      return record.Target() == "DaemonConnect" ? mt::TestHubReply::Failure(message)
                                                : mt::TestHubReply::Void();
    });
    settings_.ServerUrl = server.BaseUrl();
    ServerConnectionServices services{tokens_, repoPaths_, http_, logs.Factory()};
    ServerConnection connection(io_.get_executor(), settings_, services, logs.CreateLogger(Category),
                                timings_);
    std::vector<std::string> raised;
    connection.OnNameInUse.Add([&raised](const std::string& text) { raised.push_back(text); });
    platform::StopSource stop;
    // Failure blocks until ConnectAsync ends. Settle then shows that no later attempt is made.
    const std::exception_ptr error = Failure(connection.ConnectAsync(stop.Token()));
    Settle(100ms);

    ASSERT_TRUE(mt::Holds<platform::HubError>(error));
    try {
      std::rethrow_exception(error);
    } catch (const platform::HubError& e) {
      // The thrown HubError carries the server text unchanged, CR/LF included; only the log line
      // is sanitized.
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(raised, std::vector<std::string>{message});
    auto lines = OwnLinesOf(logs, "LogNameInUse");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Level, LogLevel::Error);
    EXPECT_EQ(lines[0].Message.find_first_of("\r\n"), std::string::npos) << "server text cannot forge lines";
    EXPECT_TRUE(lines[0].Message.starts_with(
        "Daemon name 'my daemon' is already in use by another live daemon on this account. Server rejected "
        "DaemonConnect: "));
    // A name rejection is reported once as an Error line and the name-in-use event, not as a
    // failed attempt, and the loop ends after one negotiate.
    EXPECT_TRUE(OwnLinesOf(logs, "LogConnectionAttemptFailed").empty());
    EXPECT_EQ(server.Negotiates().size(), 1u) << "no further attempt";
    EXPECT_EQ(server.InvocationsOf("DaemonConnect").size(), 1u);
    stop.RequestStop();
    Run(connection.DisposeAsync());
  }
}

TEST_F(ServerConnectionTest, ANameRejectionAtARegistrationAfterAReconnectOrACloseEndsQuietly) {
  struct Case {
    std::string Name;
    std::function<void(mt::TestHubServer&)> Lose;
  };
  const Case cases[] = {
      {"automatic reconnect", [](mt::TestHubServer& server) { server.Drop(); }},
      {"close", [](mt::TestHubServer& server) { server.SendClose(); }},
  };
  for (const auto& c : cases) {
    mt::TestHubServer server;
    mt::CapturedLogs logs;
    std::atomic<int> calls{0};
    server.SetInvocationHandler([&calls](const mt::TestHubRecord& record) {
      // The first registration succeeds, and every later one is rejected with the name-in-use
      // form.
      if (record.Target() == "DaemonConnect" && calls++ > 0)
        return mt::TestHubReply::Failure(NameInUseForms[1]);
      return mt::TestHubReply::Void();
    });
    settings_.ServerUrl = server.BaseUrl();
    ServerConnectionServices services{tokens_, repoPaths_, http_, logs.Factory()};
    ServerConnection connection(io_.get_executor(), settings_, services, logs.CreateLogger(Category),
                                timings_);
    std::vector<std::string> raised;
    int callbacks = 0;
    connection.OnNameInUse.Add([&raised](const std::string& text) { raised.push_back(text); });
    connection.OnReconnectedCallback.Add([&callbacks] { ++callbacks; });
    platform::StopSource stop;
    Run(connection.ConnectAsync(stop.Token()));
    c.Lose(server);
    // After a drop or a close, the rejected re-registration raises the event once. It writes no
    // failed-attempt line and no reconnected callback, and no third registration follows.
    ASSERT_TRUE(RunUntil([&] { return raised.size() == 1; })) << c.Name;
    Settle(150ms);

    EXPECT_EQ(raised, std::vector<std::string>{NameInUseForms[1]}) << c.Name;
    EXPECT_EQ(OwnLinesOf(logs, "LogNameInUse").size(), 1u) << c.Name;
    auto failed = OwnLinesOf(logs, "LogConnectionAttemptFailed");
    EXPECT_TRUE(failed.empty()) << c.Name << ": " << (failed.empty() ? "" : failed[0].Exception);
    EXPECT_EQ(server.InvocationsOf("DaemonConnect").size(), 2u) << c.Name;
    EXPECT_EQ(callbacks, 0) << c.Name;
    stop.RequestStop();
    Run(connection.DisposeAsync());
  }
}

// ---- reconnect and close
// ---------------------------------------------------------------------------------------

TEST_F(ServerConnectionTest, ALostConnectionRegistersAgainAndRaisesTheCallbackOnce) {
  struct Case {
    std::string Name;
    std::function<void(mt::TestHubServer&)> Lose;
    std::string EventName;
    std::string Message;
    LogLevel Level;
  };
  // A dropped transport is recovered by the hub client (Information line). A server close is
  // logged as a Warning and recovered by the link; both end with one callback.
  const Case cases[] = {
      {"dropped transport", [](mt::TestHubServer& server) { server.Drop(); }, "LogReconnected",
       "Reconnected to server, re-registering daemon", LogLevel::Information},
      {"server close", [](mt::TestHubServer& server) { server.SendClose("going away"); },
       "LogConnectionClosed", "SignalR connection closed, will reconnect", LogLevel::Warning},
  };
  for (const auto& c : cases) {
    mt::TestHubServer server;
    mt::CapturedLogs logs;
    settings_.ServerUrl = server.BaseUrl();
    ServerConnectionServices services{tokens_, repoPaths_, http_, logs.Factory()};
    ServerConnection connection(io_.get_executor(), settings_, services, logs.CreateLogger(Category),
                                timings_);
    int callbacks = 0;
    connection.OnReconnectedCallback.Add([&callbacks] { ++callbacks; });
    platform::StopSource stop;
    Run(connection.ConnectAsync(stop.Token()));
    c.Lose(server);
    ASSERT_TRUE(RunUntil([&] { return callbacks >= 1; })) << c.Name;
    Settle();

    auto lines = OwnLinesOf(logs, c.EventName);
    ASSERT_EQ(lines.size(), 1u) << c.Name;
    EXPECT_EQ(lines[0].Message, c.Message);
    EXPECT_EQ(lines[0].Level, c.Level);
    EXPECT_EQ(callbacks, 1) << c.Name;
    auto connects = server.InvocationsOf("DaemonConnect");
    ASSERT_EQ(connects.size(), 2u) << c.Name;
    // The second registration runs on connection 1, the new connection.
    EXPECT_EQ(connects[1].Connection, 1);
    EXPECT_EQ(server.ConnectionCount(), 2);
    stop.RequestStop();
    Run(connection.DisposeAsync());
  }
}

TEST_F(ServerConnectionTest, ACloseWhileAConnectLoopRunsStartsNoSecondLoop) {
  timings_.RetryDelays = {300ms, 300ms, 300ms, 300ms, 300ms};
  std::atomic<int> calls{0};
  // The registration after the first close fails, and the server then ends that connection too, while the
  // loop waits for its next attempt.
  server_.SetInvocationHandler([this, &calls](const mt::TestHubRecord& record) {
    // Calls 0 and 2 succeed. Call 1, the registration after the first close, closes its own
    // connection and fails, so the loop must retry while a close arrives.
    if (record.Target() != "DaemonConnect" || calls++ != 1) return mt::TestHubReply::Void();
    server_.SendClose(std::nullopt, std::nullopt, record.Connection);
    return mt::TestHubReply::Failure("database busy");
  });
  MakeConnected();
  server_.SendClose();
  ASSERT_TRUE(RunUntil([&] { return reconnectedCallbacks_ >= 1; }));
  Settle(400ms);

  EXPECT_EQ(reconnectedCallbacks_, 1);
  // Only one close line: the close during the running loop started no second loop, and the loop's
  // retry made the third connection and registration.
  EXPECT_EQ(Lines("LogConnectionClosed").size(), 1u);
  EXPECT_EQ(DaemonConnects(), 3u);
  EXPECT_EQ(server_.ConnectionCount(), 3);
  EXPECT_EQ(connection_->Connection().State(), platform::hub::HubConnectionState::Connected);
}

TEST_F(ServerConnectionTest, ACloseAfterTheStopOrDuringDisposalDoesNothing) {
  // false: the server closes after the stop. true: the link is disposed after the stop. Neither
  // may log a close or connect again.
  for (const bool dispose : {false, true}) {
    mt::TestHubServer server;
    mt::CapturedLogs logs;
    settings_.ServerUrl = server.BaseUrl();
    ServerConnectionServices services{tokens_, repoPaths_, http_, logs.Factory()};
    ServerConnection connection(io_.get_executor(), settings_, services, logs.CreateLogger(Category),
                                timings_);
    platform::StopSource stop;
    Run(connection.ConnectAsync(stop.Token()));
    stop.RequestStop();
    if (dispose) {
      Run(connection.DisposeAsync());
    } else {
      server.SendClose();
      ASSERT_TRUE(RunUntil([&] { return server.OpenConnectionCount() == 0; }));
    }
    Settle();

    EXPECT_TRUE(OwnLinesOf(logs, "LogConnectionClosed").empty()) << dispose;
    EXPECT_EQ(OwnLinesOf(logs, "LogConnecting").size(), 1u) << dispose;
    EXPECT_EQ(server.Negotiates().size(), 1u) << dispose;
    if (!dispose) Run(connection.DisposeAsync());
  }
}

TEST_F(ServerConnectionTest, ForceReconnectStopsAndTheCloseReconnects) {
  auto& connection = MakeConnected();
  // Stops the connection; the close handler then reconnects and registers. Within the 2 s limit no
  // "abandoning wait" line is written.
  Run(connection.ForceReconnectAsync());
  ASSERT_TRUE(RunUntil([&] { return reconnectedCallbacks_ >= 1; }));
  Settle();

  EXPECT_EQ(reconnectedCallbacks_, 1);
  EXPECT_EQ(Lines("LogConnectionClosed").size(), 1u);
  EXPECT_EQ(DaemonConnects(), 2u);
  EXPECT_EQ(server_.ConnectionCount(), 2);
  EXPECT_FALSE(logs_.Sink().ContainsMessage("abandoning wait"));
}

// Every liveness tick may force a reconnect while the stop still hangs: the warning comes once per outage.
TEST_F(ServerConnectionTest, AForcedStopPastItsLimitLogsTheWarningOncePerOutageAndReturns) {
  // The server never answers the client's close. A forced stop therefore outlasts its 100 ms
  // limit, while the 1500 ms close time-out still ends it later.
  timings_.ForcedStopLimit = 100ms;
  timings_.Hub.CloseTimeout = 1500ms;
  server_.Configure([](mt::TestHubOptions& options) { options.HangOnClientClose = true; });
  auto& connection = MakeConnected();
  const auto warnings = [&] {
    std::vector<mt::CapturedLogEntry> found;
    for (auto& entry : OwnLines())
      if (entry.Message == "ForceReconnectAsync: StopAsync exceeded 5 s — abandoning wait")
        found.push_back(entry);
    return found;
  };

  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE(outage);
    const int callbacks = reconnectedCallbacks_;
    Run(connection.ForceReconnectAsync());
    Run(connection.ForceReconnectAsync());
    // Two forced reconnects per outage give a single warning each time, written as a plain line
    // with no event name and id 0.
    ASSERT_EQ(warnings().size(), static_cast<std::size_t>(outage));
    EXPECT_EQ(warnings().back().Level, LogLevel::Warning);
    EXPECT_EQ(warnings().back().EventName, "");
    EXPECT_EQ(warnings().back().EventId, 0);
    // The stop still finishes behind it (the close time-out ends the hanging handshake), and the close
    // handler reconnects and registers: the outage is over.
    ASSERT_TRUE(RunUntil([&] { return reconnectedCallbacks_ > callbacks; }));
    EXPECT_EQ(DaemonConnects(), 1u + outage);
  }
}

// ---- inbound
// ---------------------------------------------------------------------------------------------------

TEST_F(ServerConnectionTest, WithoutHandlersCommandsAreDroppedQuietlyAndResultsSayNoHandler) {
  struct Case {
    std::string Method;
    std::string Arguments;
    std::optional<std::string> Result;  // set: sent with an id, and the answer's JSON
  };
  // Commands without an answer are dropped with no handler. The four that expect one get a default
  // result: "no handler" objects, and [] for FindRepoForRemote.
  const Case cases[] = {
      {"LaunchAgent", R"([{"agent_id":"a1"}])", {}},
      {"StopAgent", R"(["a1"])", {}},
      {"SendInput", R"([{"agent_id":"a1","text":"hi"}])", {}},
      {"SendSpecialKey", R"(["a1","Enter"])", {}},
      {"ResizeTerminal", R"([{"agent_id":"a1","cols":80,"rows":24}])", {}},
      {"CancelEval", R"([{"eval_run_id":"e1"}])", {}},
      {"PrepareEval", R"([{"eval_run_id":"e1","session_id":"s1"}])",
       R"({"success":false,"error":"no handler","canonical_session_id":null,"trace_entries":0,"trace_chars":0,)"
       R"("tool_results_total":0,"tool_results_truncated":0,"bytes_saved":0})"},
      {"RunQuestion", R"([{"eval_run_id":"e1","index":0,"total":1}])",
       R"({"success":false,"verdict":null,"error":"no handler","input_tokens":0,"output_tokens":0})"},
      {"FinalizeEval", R"([{"eval_run_id":"e1"}])",
       R"({"success":false,"error":"no handler","aggregate":null})"},
      {"FindRepoForRemote", R"([{"owner":"o","repo":"r","candidate_paths":["/x"]}])", "[]"},
  };
  MakeConnected();
  // Ids 101 to 104 go, in order, to the four cases that expect a result; the second loop
  // re-derives them the same way.
  int id = 100;
  for (const auto& c : cases)
    server_.SendInvocation(c.Method, c.Arguments,
                           c.Result ? std::optional(std::to_string(++id)) : std::optional<std::string>());
  // The commands without an id are handled in order before the last one is taken.
  server_.SendInvocation("FindRepoForRemote", R"([{"owner":"o","repo":"r"}])", "last");
  AwaitCompletion("last");

  id = 100;
  for (const auto& c : cases) {
    if (!c.Result) continue;
    const auto completion = AwaitCompletion(std::to_string(++id));
    EXPECT_EQ(ResultOf(completion), *c.Result) << c.Method;
  }
  // No line at Warning or above in any category, so missing handlers are not treated as faults.
  for (auto& entry : logs_.Sink().Entries())
    EXPECT_LT(entry.Level, LogLevel::Warning) << entry.Category << ": " << entry.Message;
  EXPECT_TRUE(Lines("LogHandlerThrew").empty());
}

TEST_F(ServerConnectionTest, AttachedHandlersReceiveTheDecodedCommands) {
  auto& connection = MakeConnected();
  std::vector<std::string> seen;
  connection.OnLaunchAgent.Add([&seen](const core::LaunchAgentCommand& command) -> asio::awaitable<void> {
    seen.push_back("launch " + command.AgentId().value_or("?") + " " + command.Vendor().value_or("?") +
                   (command.Kind() == core::LaunchKind::Review ? " review" : " default"));
    co_return;
  });
  connection.OnStopAgent.Add([&seen](const std::string& agentId) -> asio::awaitable<void> {
    seen.push_back("stop " + agentId);
    co_return;
  });
  connection.OnSendInput.Add([&seen](const core::SendInputCommand& command) -> asio::awaitable<void> {
    seen.push_back("input " + command.Text().value_or("?"));
    co_return;
  });
  connection.OnSendSpecialKey.Add(
      [&seen](const std::string& agentId, const std::string& key) -> asio::awaitable<void> {
        seen.push_back("key " + agentId + " " + key);
        co_return;
      });
  connection.OnResizeTerminal.Add(
      [&seen](const core::ResizeTerminalCommand& command) -> asio::awaitable<void> {
        seen.push_back("resize " + std::to_string(command.Cols()) + "x" + std::to_string(command.Rows()));
        co_return;
      });
  connection.OnCancelEval.Set([&seen](const core::CancelEvalCommand& command) -> asio::awaitable<void> {
    seen.push_back("cancel " + command.EvalRunId().value_or("?"));
    co_return;
  });
  connection.OnFindRepoForRemote.Set(
      [](core::FindRepoForRemoteRequest request) -> asio::awaitable<std::vector<std::string>> {
        co_return std::vector<std::string>{"/src/" + request.Repo().value_or("?")};
      });
  connection.OnPrepareEval.Set([](const core::PrepareEvalCommand&) -> asio::awaitable<core::PrepareResult> {
    throw std::runtime_error("judge unavailable");
    co_return core::PrepareResult({});
  });
  connection.OnFinalizeEval.Set(
      [](const core::FinalizeEvalCommand&) { return asio::awaitable<core::FinalizeResult>(); });

  // "AGENT_ID" in upper case still decodes to a1, and "Review" selects the review kind.
  server_.SendInvocation("LaunchAgent", R"([{"AGENT_ID":"a1","vendor":"codex","kind":"Review"}])");
  server_.SendInvocation("StopAgent", R"(["a2"])");
  server_.SendInvocation("SendInput", R"([{"agent_id":"a1","text":"hello"}])");
  server_.SendInvocation("SendSpecialKey", R"(["a1","Escape"])");
  server_.SendInvocation("ResizeTerminal", R"([{"agent_id":"a1","cols":120,"rows":40}])");
  server_.SendInvocation("CancelEval", R"([{"eval_run_id":"e9"}])");
  server_.SendInvocation("FindRepoForRemote", R"([{"owner":"o","repo":"tool"}])", "find");
  server_.SendInvocation("PrepareEval", R"([{"eval_run_id":"e1"}])", "prepare");
  server_.SendInvocation("FinalizeEval", R"([{"eval_run_id":"e1"}])", "finalize");

  EXPECT_EQ(ResultOf(AwaitCompletion("find")), R"(["/src/tool"])");
  // A throwing result handler's message becomes the completion's error.
  EXPECT_EQ(ErrorOf(AwaitCompletion("prepare")), "judge unavailable") << "a slot's error reaches the server";
  EXPECT_EQ(ResultOf(AwaitCompletion("finalize")),
            R"({"success":false,"error":"no handler","aggregate":null})")
      << "a slot that gives no operation counts as empty";
  // Fire-and-forget commands reach their handlers in the order sent.
  EXPECT_EQ(seen, (std::vector<std::string>{"launch a1 codex review", "stop a2", "input hello",
                                            "key a1 Escape", "resize 120x40", "cancel e9"}));
  EXPECT_TRUE(Lines("LogHandlerThrew").empty());
}

TEST_F(ServerConnectionTest, AThrowingAgentHandlerIsLoggedOnceAndTheNextCommandIsHandled) {
  auto& connection = MakeConnected();
  std::vector<std::string> launched;
  // The bad launch throws after awaiting, and the StopAgent handler throws on its first run;
  // neither stops the good launch after them.
  connection.OnLaunchAgent.Add([&launched](const core::LaunchAgentCommand& command) -> asio::awaitable<void> {
    const std::string id = command.AgentId().value_or("?");
    co_await platform::DelayAsync(1ms);
    if (id == "bad") throw std::runtime_error("worktree missing");
    launched.push_back(id);
  });
  connection.OnStopAgent.Add([](const std::string&) -> asio::awaitable<void> {
    throw std::runtime_error("thrown before any operation");
  });
  server_.SendInvocation("LaunchAgent", R"([{"agent_id":"bad"}])");
  server_.SendInvocation("StopAgent", R"(["x"])");
  server_.SendInvocation("LaunchAgent", R"([{"agent_id":"good"}])");
  ASSERT_TRUE(RunUntil([&] { return launched.size() == 1; }));
  Settle(50ms);

  EXPECT_EQ(launched, std::vector<std::string>{"good"});
  auto threw = Lines("LogHandlerThrew");
  // Each throw gives one Error line naming the hub method, with the handler's message attached.
  ASSERT_EQ(threw.size(), 2u);
  EXPECT_EQ(threw[0].Message, "Hub method 'LaunchAgent' handler threw — invocation dropped");
  EXPECT_EQ(threw[0].Level, LogLevel::Error);
  EXPECT_NE(threw[0].Exception.find("worktree missing"), std::string::npos);
  EXPECT_EQ(threw[1].Message, "Hub method 'StopAgent' handler threw — invocation dropped");
  EXPECT_NE(threw[1].Exception.find("thrown before any operation"), std::string::npos);
}

// ---- outbound
// --------------------------------------------------------------------------------------------------

TEST_F(ServerConnectionTest, EachOutboundOperationMakesItsOneHubCall) {
  using Call = std::function<asio::awaitable<void>(ServerConnection&)>;
  // Invoke true means the call carries an invocation id and waits for an answer; false means it is
  // sent without one. Absent optionals are written as null, and int values keep their full range.
  struct Case {
    std::string Method;
    Call Make;
    bool Invoke;
    std::string Arguments;
  };
  const Case cases[] = {
      {"AgentRegistered",
       [](ServerConnection& c) { return c.AgentRegisteredAsync("a1", "fix it", "opus", std::nullopt, "/r"); },
       true, R"([{"agent_id":"a1","prompt":"fix it","model":"opus","effort":null,"repo_path":"/r"}])"},
      {"AgentStatusChanged",
       [](ServerConnection& c) { return c.AgentStatusChangedAsync("a1", "Running", std::nullopt); }, true,
       R"([{"agent_id":"a1","status":"Running","session_id":null}])"},
      {"AgentUnregistered", [](ServerConnection& c) { return c.AgentUnregisteredAsync("a1"); }, true,
       R"([{"agent_id":"a1"}])"},
      {"LaunchFailed", [](ServerConnection& c) { return c.LaunchFailedAsync("a1", "no repo"); }, true,
       R"([{"agent_id":"a1","reason":"no repo"}])"},
      {"SendTerminalOutput", [](ServerConnection& c) { return c.SendTerminalOutputAsync("a1", "aGk="); },
       false, R"([{"agent_id":"a1","base64_data":"aGk="}])"},
      {"EvalStarted", [](ServerConnection& c) { return c.EvalStartedAsync("e1", "s1", "judge", 4); }, false,
       R"([{"eval_run_id":"e1","session_id":"s1","judge_model":"judge","total_questions":4}])"},
      {"EvalQuestionStarted",
       [](ServerConnection& c) { return c.EvalQuestionStartedAsync("e1", "s1", 1, 4, "cat", "q1"); }, false,
       R"([{"eval_run_id":"e1","session_id":"s1","index":1,"total":4,"category":"cat","question_id":"q1"}])"},
      {"EvalQuestionCompleted",
       [](ServerConnection& c) {
         return c.EvalQuestionCompletedAsync("e1", "s1", 1, 4, "cat", "q1", -7, "ok");
       },
       false,
       R"([{"eval_run_id":"e1","session_id":"s1","index":1,"total":4,"category":"cat","question_id":"q1",)"
       R"("score":-7,"verdict":"ok"}])"},
      {"EvalQuestionFailed",
       [](ServerConnection& c) {
         return c.EvalQuestionFailedAsync("e1", "s1", 1, 4, std::nullopt, "q1", "boom");
       },
       false,
       R"([{"eval_run_id":"e1","session_id":"s1","index":1,"total":4,"category":null,"question_id":"q1",)"
       R"("reason":"boom"}])"},
      {"EvalFinished",
       [](ServerConnection& c) { return c.EvalFinishedAsync("e1", "s1", 2147483647, "fine"); }, false,
       R"([{"eval_run_id":"e1","session_id":"s1","overall_score":2147483647,"summary":"fine"}])"},
      {"EvalFailed", [](ServerConnection& c) { return c.EvalFailedAsync("e1", "s1", "judge died"); }, false,
       R"([{"eval_run_id":"e1","session_id":"s1","reason":"judge died"}])"},
      {"EvalRetrospectiveStarted",
       [](ServerConnection& c) { return c.EvalRetrospectiveStartedAsync("s1", "e1"); }, false,
       R"([{"session_id":"s1","eval_run_id":"e1"}])"},
      {"EvalRetrospectiveCompleted",
       [](ServerConnection& c) { return c.EvalRetrospectiveCompletedAsync("s1", "e1"); }, false,
       R"([{"session_id":"s1","eval_run_id":"e1"}])"},
      {"EvalRetrospectiveFailed",
       [](ServerConnection& c) { return c.EvalRetrospectiveFailedAsync("s1", "e1", "late"); }, false,
       R"([{"session_id":"s1","eval_run_id":"e1","reason":"late"}])"},
  };
  auto& connection = MakeConnected();
  for (const auto& c : cases) {
    Run(c.Make(connection));
    ASSERT_TRUE(RunUntil([&] { return !server_.InvocationsOf(c.Method).empty(); })) << c.Method;
    auto calls = server_.InvocationsOf(c.Method);
    ASSERT_EQ(calls.size(), 1u) << c.Method;
    EXPECT_EQ(calls[0].InvocationId().has_value(), c.Invoke) << c.Method;
    EXPECT_EQ(calls[0].ArgumentsJson(), c.Arguments) << c.Method;
  }
  // The two lines are the connect and connected lines from MakeConnected.
  EXPECT_EQ(OwnLines().size(), 2u) << "outbound calls log nothing";
}

TEST_F(ServerConnectionTest, RequestPermissionSendsAbsentRawValuesAsNullAndReadsTheDecision) {
  server_.SetInvocationHandler([](const mt::TestHubRecord& record) {
    // The reply's "updated_input" is null, so UpdatedInput reads as absent, while
    // "apply_permissions" is kept as raw JSON.
    if (record.Target() == "RequestPermission")
      return mt::TestHubReply::Result(
          R"({"behavior":"allow","apply_permissions":[{"rule":"x"}],"updated_input":null})");
    return mt::TestHubReply::Void();
  });
  auto& connection = MakeConnected();
  auto input = platform::json::ParseJson(R"({"command":"ls -la"})");
  const auto decision = Run(Decide(
      connection.RequestPermissionAsync("s1", "Bash", input, std::nullopt, platform::CancellationToken())));
  const auto second = Run(Decide(connection.RequestPermissionAsync(
      "s2", std::nullopt, std::nullopt, std::nullopt, platform::CancellationToken())));
  ASSERT_TRUE(decision && second);

  auto calls = server_.InvocationsOf("RequestPermission");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].InvocationId().has_value());
  EXPECT_EQ(calls[0].ArgumentsJson(), R"(["s1","Bash",{"command":"ls -la"},null])");
  // Every absent argument is sent as null in its position.
  EXPECT_EQ(calls[1].ArgumentsJson(), R"(["s2",null,null,null])");
  EXPECT_EQ(decision->Behavior(), "allow");
  ASSERT_TRUE(decision->ApplyPermissions().has_value());
  EXPECT_EQ(platform::json::WriteJson(*decision->ApplyPermissions()), R"([{"rule":"x"}])");
  EXPECT_FALSE(decision->UpdatedInput().has_value());
  EXPECT_EQ(second->Behavior(), "allow");
}

TEST_F(ServerConnectionTest, OutboundCallsFailAtOnceWhenNotConnectedAndWithTheServersError) {
  server_.SetInvocationHandler([](const mt::TestHubRecord& record) {
    return record.Target() == "AgentUnregistered" ? mt::TestHubReply::Failure("unknown agent")
                                                  : mt::TestHubReply::Void();
  });
  auto& connection = Make();
  // Before ConnectAsync, both invoked and sent calls fail immediately with NotConnectedError.
  EXPECT_TRUE(mt::Holds<platform::NotConnectedError>(Failure(connection.AgentUnregisteredAsync("a1"))));
  EXPECT_TRUE(
      mt::Holds<platform::NotConnectedError>(Failure(connection.SendTerminalOutputAsync("a1", "eA=="))));
  Run(connection.ConnectAsync(stop_.Token()));
  const std::exception_ptr error = Failure(connection.AgentUnregisteredAsync("a1"));
  // Once connected, the server's failure arrives as a HubError that is not a name rejection.
  ASSERT_TRUE(mt::Holds<platform::HubError>(error));
  EXPECT_FALSE(ServerConnection::IsNameInUse(error));
}

TEST_F(ServerConnectionTest, UpdateRepoPathsSendsTheMergedPathsAndSwallowsItsFailures) {
  temp_.Write("config/repos.json", R"([{"path":"/work/a","last_used":"2024-01-01T00:00:00+00:00"}])");
  settings_.AllowedRepos = {"/src/*"};
  auto& connection = Make();
  // Fails quietly: only a Debug line, and no exception reaches the caller.
  Run(connection.UpdateRepoPathsAsync());  // not connected
  Run(connection.ConnectAsync(stop_.Token()));
  Run(connection.UpdateRepoPathsAsync());
  server_.SetInvocationHandler([](const mt::TestHubRecord& record) {
    return record.Target() == "DaemonUpdateRepoPaths" ? mt::TestHubReply::Failure("nope")
                                                      : mt::TestHubReply::Void();
  });
  Run(connection.UpdateRepoPathsAsync());

  auto calls = server_.InvocationsOf("DaemonUpdateRepoPaths");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].InvocationId().has_value());
  EXPECT_EQ(calls[0].ArgumentsJson(), R"([["/work/a","/src"]])");
  auto failed = Lines("LogRepoPathUpdateFailed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].Level, LogLevel::Debug);
  EXPECT_EQ(failed[0].Message, "Failed to update repo paths on server");
  EXPECT_NE(failed[1].Exception.find("nope"), std::string::npos);
  EXPECT_EQ(failed[1].Level, LogLevel::Debug);
  // Besides the connect lines, each failed update adds only one Debug line.
  EXPECT_EQ(OwnLines().size(), 4u) << "connecting, connected and the two debug lines only";
}

}  // namespace
}  // namespace morvantel::daemon

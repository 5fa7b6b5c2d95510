/*
 * Drives a real HubConnection against a local TestHubServer on one io_context and checks the exact
 * wire text and behaviour the client shows. The areas covered are connecting, redirects and
 * tokens, framing, calls, inbound dispatch, keep-alive, close, reconnect, stop, dispose, TLS and
 * logging. The HubConnectionTest fixture owns the loop, a LoggerFactory at Trace level and a
 * MemorySink that keeps every log line. Run blocks on one awaitable, Spawn starts one in the
 * background and fills an Outcome, and RunUntil and Settle let the loop turn until a condition
 * holds or for a set time. Connection notifications and handlers write into plain vectors and
 * flags that the test reads between these runs, so nothing changes while the test is reading.
 * Tests usually end by disposing the connection while its server is still alive.
 */
#include "Morvantel.Platform/Hub/HubConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Hub/HubProtocol.h"
#include "Morvantel.Platform/Logging/ILogSink.h"
#include "Morvantel.Platform/Logging/LoggerFactory.h"
#include "Support/SilentPort.h"
#include "Support/TestCertificates.h"
#include "Support/TestHubServer.h"

// A value record made for these tests: the client knows no record of the system.
namespace morvantel::platform::hub::testrecords {
// A record with one optional string and one int. Through the JsonContract below, a client-result
// handler can take it as a typed argument and read it back with ToValues.
class TestCommand {
 public:
  struct Values {
    std::optional<std::string> AgentId;
    std::int32_t Cols = 0;
  };
  explicit TestCommand(Values values) : values_(std::move(values)) {}
  const Values& ToValues() const noexcept { return values_; }

 private:
  Values values_;
};
}  // namespace morvantel::platform::hub::testrecords

namespace morvantel::platform::json {
// Registers TestCommand as a value record with the JSON members AgentId and Cols. The AgentOf
// cases below show that a key spelled AGENT_ID still binds to AgentId, that an unknown member is
// ignored, and that a string for Cols fails binding.
template <>
struct JsonContract<hub::testrecords::TestCommand>
    : RecordContractBase<hub::testrecords::TestCommand, RecordKind::Value> {
  static constexpr std::string_view TypeName = "TestCommand";
  static constexpr auto Members =
      std::tuple{Field<&Values::AgentId>("AgentId"), Field<&Values::Cols>("Cols")};
};
}  // namespace morvantel::platform::json

namespace morvantel::platform::hub {
namespace {

using namespace std::chrono_literals;
namespace mt = morvantel::testing;
using testrecords::TestCommand;
using Arguments = const json::JsonArray&;

// Keeps every log entry in memory so tests can check level, message and exception text afterwards.
// The mutex serialises Write against the readers in case the connection logs while the test reads.
class MemorySink final : public logging::ILogSink {
 public:
  struct Line {
    logging::LogLevel Level;
    std::string Category;
    std::string Message;
    std::string Exception;
  };
  void Write(const logging::LogEntry& entry) override {
    std::lock_guard lock(mutex_);
    lines_.push_back({entry.Level, std::string(entry.Category), entry.Message, entry.Exception});
  }
  // Returns a copy taken under the lock, so callers can loop over it while more lines are being
  // written.
  std::vector<Line> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Counts only exact matches of both level and whole message; a line that merely contains the
  // text is not counted.
  int Count(logging::LogLevel level, const std::string& message) const {
    int n = 0;
    for (const auto& line : Lines()) n += line.Level == level && line.Message == message ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// Rethrows the error and names the first listed type it matches; null gives "none". The handlers
// are tried top to bottom, so a more derived type must stay above any base it has, or tests would
// see the base's name.
std::string KindOf(const std::exception_ptr& error) {
  if (!error) return "none";
  try {
    std::rethrow_exception(error);
  } catch (const HubProtocolError&) {
    return "HubProtocolError";
  } catch (const HubError&) {
    return "HubError";
  } catch (const NotConnectedError&) {
    return "NotConnectedError";
  } catch (const ConnectionClosedError&) {
    return "ConnectionClosedError";
  } catch (const OperationCanceledError&) {
    return "OperationCanceledError";
  } catch (const TimeoutError&) {
    return "TimeoutError";
  } catch (const HttpRequestError&) {
    return "HttpRequestError";
  } catch (const JsonError&) {
    return "JsonError";
  } catch (const MorvantelError&) {
    return "MorvantelError";
  } catch (const std::exception&) {
    return "std::exception";
  }
}

// Gives what() of the error, or an empty string for null. Tests compare the result with "" to mean
// that no error was raised.
std::string TextOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// What the notifications reported; touched on the loop only.
struct Notifications {
  // One entry per OnClosed call; a null entry means the connection closed without an error.
  std::vector<std::exception_ptr> Closed;
  // The connection id passed to each OnReconnected call, in order.
  std::vector<std::optional<std::string>> Reconnected;
};

// The outcome of a call started in the background.
struct Outcome {
  // Set only by Spawn's completion handler, so a test can wait for it with RunUntil.
  bool Done = false;
  // Null when the task succeeded.
  std::exception_ptr Error;
  // Null JsonValue for void tasks, because Spawn adapts them to return one.
  json::JsonValue Value;
};

// Each test gets a fresh loop, logger factory and sink. The constructor adds the sink before any
// connection exists, so even the first start's logs are captured.
class HubConnectionTest : public ::testing::Test {
 protected:
  HubConnectionTest() { logs_.AddSink(sink_); }

  // Points the options at the server and the fixture's logs. Connect and handshake limits are
  // generous so slow machines do not fail starts. CloseTimeout is short, so stops and disposals,
  // which it bounds, end quickly.
  HubOptions OptionsFor(const mt::TestHubServer& server) {
    HubOptions options;
    options.Url = server.Url();
    options.Logs = &logs_;
    options.Timings.HandshakeTimeout = 10s;
    options.Timings.ConnectTimeout = 10s;
    options.Timings.CloseTimeout = 500ms;
    return options;
  }

  // A policy that always retries after the same delay, whatever the count or reason, so it never
  // gives up.
  static RetryPolicy Every(std::chrono::milliseconds delay) {
    return [delay](const RetryContext&) { return std::optional(delay); };
  }

  // Records Closed and Reconnected notifications into `seen`. The callbacks hold `seen` by
  // reference, so it must outlive every notification the connection can still raise.
  void Watch(HubConnection& hub, Notifications& seen) {
    hub.OnClosed([&seen](std::exception_ptr error) -> asio::awaitable<void> {
      seen.Closed.push_back(error);
      co_return;
    });
    hub.OnReconnected([&seen](std::optional<std::string> id) -> asio::awaitable<void> {
      seen.Reconnected.push_back(id);
      co_return;
    });
  }

  // Drives the fixture's loop through BlockOn until the task finishes, returning its value.
  // Failure relies on the task's error coming out of this call.
  template <class T>
  T Run(asio::awaitable<T> task) {
    return BlockOn(io_, std::move(task));
  }

  // The error a call ends with ("none" when it succeeds).
  std::exception_ptr Failure(asio::awaitable<void> task) {
    // Catches whatever Run throws, so tests can check an error's kind and text without try blocks;
    // a null result means success.
    try {
      Run(std::move(task));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  std::exception_ptr Failure(asio::awaitable<json::JsonValue> task) {
    // Wraps a task that returns a value in a void coroutine that discards the value, so both kinds
    // share one error path.
    return Failure([](asio::awaitable<json::JsonValue> t) -> asio::awaitable<void> {
      co_await std::move(t);
    }(std::move(task)));
  }

  // Starts the task on the loop without waiting and returns the Outcome its completion fills in.
  // The lambda holds its own reference, so the Outcome lives as long as either side needs it. The
  // task makes progress only while the test drives the loop with Run, RunUntil or Settle.
  std::shared_ptr<Outcome> Spawn(asio::awaitable<json::JsonValue> task) {
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(io_, std::move(task), [outcome](std::exception_ptr error, json::JsonValue value) {
      outcome->Done = true;
      outcome->Error = error;
      outcome->Value = std::move(value);
    });
    return outcome;
  }
  std::shared_ptr<Outcome> Spawn(asio::awaitable<void> task) {
    // Void tasks are adapted to return a null JsonValue, so one completion handler serves both
    // overloads.
    return Spawn([](asio::awaitable<void> t) -> asio::awaitable<json::JsonValue> {
      co_await std::move(t);
      co_return json::JsonValue();
    }(std::move(task)));
  }

  // Runs the loop until `condition` holds; the time-out only guards against a hang.
  bool RunUntil(std::function<bool()> condition, std::chrono::milliseconds guard = 20s) {
    // Returns false when the guard runs out first. Tests wrap it in ASSERT_TRUE, so a condition
    // that never comes true fails the test after the guard instead of hanging it.
    return Run(mt::WaitUntilAsync(std::move(condition), guard));
  }
  // Lets the loop run for a while, to show that something does not happen.
  void Settle(std::chrono::milliseconds duration) { Run(DelayAsync(duration)); }

  static int PingCount(const mt::TestHubServer& server) {
    // Counts the client's records of type 6, the `{"type":6}` ping that the connect test expects
    // right after the handshake.
    return static_cast<int>(server.RecordsOfType(6).size());
  }

  static std::optional<mt::TestHubRecord> CompletionFor(const mt::TestHubServer& server,
                                                        const std::string& id) {
    // Looks for the type 3 record that the client sent for invocation `id`, which carries a
    // handler's result or error; only the first match is returned.
    for (auto& record : server.RecordsOfType(3))
      if (record.InvocationId() == id) return record;
    return std::nullopt;
  }

  asio::io_context io_;
  // Trace level lets every log line reach the sink, including those the logging test scans for
  // secrets.
  logging::LoggerFactory logs_{logging::LogLevel::Trace};
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

// ---- connecting -------------------------------------------------------------------------------------

TEST_F(HubConnectionTest, ConnectsWithTheRealWireFormatAndTheTokenOnlyInTheHeader) {
  // Each pass builds a fresh server and connection. The first pass uses a provider that yields a
  // token; the second uses one that yields nullopt, so neither request should carry a bearer
  // value.
  for (bool withToken : {true, false}) {
    SCOPED_TRACE(withToken ? "with a token" : "without a token");
    mt::TestHubOptions serverOptions;
    // Makes the server hand out a connection token with characters that must be percent-encoded in
    // the upgrade query.
    serverOptions.TokensNeedEncoding = true;
    mt::TestHubServer server(serverOptions);
    HubOptions options = OptionsFor(server);
    int tokenCalls = 0;
    if (withToken) {
      options.AccessToken = [&tokenCalls]() -> asio::awaitable<std::optional<std::string>> {
        ++tokenCalls;
        co_return "secret-token";
      };
    } else {
      options.AccessToken = []() -> asio::awaitable<std::optional<std::string>> { co_return std::nullopt; };
    }
    HubConnection hub(io_.get_executor(), options);
    EXPECT_EQ(hub.State(), HubConnectionState::Disconnected);
    Run(hub.StartAsync());
    EXPECT_EQ(hub.State(), HubConnectionState::Connected);
    // conn-1 is the first connection id this server hands out; a reconnect later sees conn-2.
    EXPECT_EQ(hub.ConnectionId(), "conn-1");
    // Records can reach the server after StartAsync returns, so the test waits for the first one
    // before reading the lists.
    ASSERT_TRUE(RunUntil([&] { return !server.Records().empty(); }));

    EXPECT_EQ(server.Handshakes().at(0), R"({"protocol":"json","version":1})");
    EXPECT_EQ(server.Records().at(0).Text, R"({"type":6})") << "a ping right after the handshake";
    const mt::TestHubRequest negotiate = server.Negotiates().at(0);
    EXPECT_EQ(negotiate.Method, "POST");
    EXPECT_EQ(negotiate.Target, "/hubs/sessions/negotiate?negotiateVersion=1");
    const mt::TestHubRequest upgrade = server.Upgrades().at(0);
    // Every reserved character in the token must be escaped in the query, or the server would read
    // a different id.
    EXPECT_EQ(upgrade.Target, "/hubs/sessions?id=tok%2F1%2Bx%3D%26y")
        << "the connection token percent-encoded";
    EXPECT_EQ(upgrade.Header("sec-websocket-extensions"), "") << "no per-message compression is offered";
    // With no token, both requests must come without a bearer value; Header gives "" here, just as
    // it does for the compression header above.
    const std::string bearer = withToken ? "Bearer secret-token" : "";
    EXPECT_EQ(negotiate.Header("authorization"), bearer);
    EXPECT_EQ(upgrade.Header("authorization"), bearer);
    // The token travels only in the Authorization header, never in an access_token query
    // parameter.
    EXPECT_EQ(upgrade.Target.find("access_token"), std::string::npos);
    // One provider call serves both the negotiate and the upgrade of one attempt.
    EXPECT_EQ(tokenCalls, withToken ? 1 : 0);
    Run(hub.DisposeAsync());
  }
}

TEST_F(HubConnectionTest, FailedStartsLeaveItDisconnectedWithoutClosed) {
  struct Case {
    const char* Name;
    std::function<void(mt::TestHubOptions&)> Setup;
    std::string Kind;
    std::string Text;  // the whole message, or a part of it for transport errors
    bool Exact;
  };
  // Each case pairs a server misbehaviour with the exception kind and exact text that the start
  // must fail with.
  const std::vector<Case> cases = {
      {"negotiate refused", [](auto& o) { o.NegotiateStatus = 401; }, "HttpRequestError",
       "The negotiate request failed with status 401.", true},
      {"negotiate unavailable", [](auto& o) { o.NegotiateStatus = 503; }, "HttpRequestError",
       "The negotiate request failed with status 503.", true},
      {"negotiate error", [](auto& o) { o.NegotiateError = "This connection is not allowed."; }, "HubError",
       "This connection is not allowed.", true},
      {"no WebSockets offered", [](auto& o) { o.OfferWebSockets = false; }, "HubProtocolError",
       "The server does not offer the WebSockets transport with the Text transfer format.", true},
      {"handshake error", [](auto& o) { o.HandshakeError = "Requested protocol 'json' is not available."; },
       "HubError", "Server returned handshake error: Requested protocol 'json' is not available.", true},
      {"handshake never answered", [](auto& o) { o.AnswerHandshake = false; }, "TimeoutError",
       "The server did not answer the handshake in time.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mt::TestHubServer server;
    server.Configure(c.Setup);
    HubOptions options = OptionsFor(server);
    // A short handshake timeout keeps the unanswered-handshake case quick. The fast retry policy
    // is there to show that it does not apply to a start.
    options.Timings.HandshakeTimeout = 300ms;
    options.Retry = Every(10ms);
    HubConnection hub(io_.get_executor(), options);
    Notifications seen;
    Watch(hub, seen);
    const std::exception_ptr error = Failure(hub.StartAsync());
    EXPECT_EQ(KindOf(error), c.Kind);
    if (c.Exact) {
      EXPECT_EQ(TextOf(error), c.Text);
    }
    EXPECT_EQ(hub.State(), HubConnectionState::Disconnected);
    // Leaves time for any stray Closed notification or retry to appear before asserting that none
    // did.
    Settle(50ms);
    EXPECT_TRUE(seen.Closed.empty());
    EXPECT_EQ(server.Negotiates().size(), 1u) << "a failed start is not retried by the client";

    // A failed start leaves the connection startable.
    server.Configure([](auto& o) { o = mt::TestHubOptions{}; });
    Run(hub.StartAsync());
    EXPECT_EQ(hub.State(), HubConnectionState::Connected);
    Run(hub.DisposeAsync());
  }

  // The server is destroyed when this block ends, leaving a URL whose port has nothing listening,
  // so the start fails while connecting.
  std::string url;
  {
    mt::TestHubServer gone;
    url = gone.Url();
  }
  // Apart from the URL, this connection keeps default options, without the fixture's logs or
  // timings.
  HubOptions options;
  options.Url = url;
  HubConnection hub(io_.get_executor(), options);
  const std::exception_ptr error = Failure(hub.StartAsync());
  EXPECT_EQ(KindOf(error), "HttpRequestError");
  EXPECT_NE(TextOf(error).find("Connecting to the hub failed"), std::string::npos) << TextOf(error);
}

TEST_F(HubConnectionTest, FollowsANegotiateRedirectWithItsAccessToken) {
  mt::TestHubServer server;
  // The negotiate answer carries a redirect URL on the same server and an access token of its own.
  // The client must negotiate again there with t2 instead of the provider's t1, and upgrade with
  // t2 as well.
  server.Configure([&](auto& o) {
    o.RedirectUrl = server.BaseUrl() + "/hubs/redirected";
    o.RedirectAccessToken = "t2";
  });
  HubOptions options = OptionsFor(server);
  options.AccessToken = []() -> asio::awaitable<std::optional<std::string>> { co_return "t1"; };
  HubConnection hub(io_.get_executor(), options);
  Run(hub.StartAsync());
  const auto negotiates = server.Negotiates();
  // Both negotiates reach this one server: the first at the original hub path, the second at the
  // redirected path.
  ASSERT_EQ(negotiates.size(), 2u);
  EXPECT_EQ(negotiates[0].Header("authorization"), "Bearer t1");
  EXPECT_EQ(negotiates[1].Target, "/hubs/redirected/negotiate?negotiateVersion=1");
  EXPECT_EQ(negotiates[1].Header("authorization"), "Bearer t2");
  const auto upgrade = server.Upgrades().at(0);
  EXPECT_EQ(upgrade.Target.rfind("/hubs/redirected?id=", 0), 0u) << upgrade.Target;
  EXPECT_EQ(upgrade.Header("authorization"), "Bearer t2");
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, ARedirectSendsTheUsersTokenOnlyToItsOwnOrigin) {
  struct Case {
    const char* Name;
    bool OtherOrigin;
    std::string RedirectToken;
    std::string Expected;  // the Authorization header after the redirect
  };
  // The two servers listen on different ports, so they are different origins. The cases check
  // whether the user's token follows the redirect and whether a token sent with the redirect
  // replaces it.
  const std::vector<Case> cases = {
      {"the same origin keeps the user's token", false, "", "Bearer user-token"},
      {"another origin gets no token", true, "", ""},
      {"another origin gets the redirect's own token", true, "its-token", "Bearer its-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mt::TestHubServer server;
    mt::TestHubOptions otherOptions;
    // The second server serves its hub at the redirected path so it can take the follow-up
    // negotiate and upgrade.
    otherOptions.HubPath = "/hubs/redirected";
    mt::TestHubServer other(otherOptions);
    mt::TestHubServer& target = c.OtherOrigin ? other : server;
    server.Configure([&](auto& o) {
      o.RedirectUrl = target.BaseUrl() + "/hubs/redirected";
      o.RedirectAccessToken = c.RedirectToken;
    });
    HubOptions options = OptionsFor(server);
    options.AccessToken = []() -> asio::awaitable<std::optional<std::string>> { co_return "user-token"; };
    HubConnection hub(io_.get_executor(), options);
    Run(hub.StartAsync());
    // The first negotiate always goes to the original server with the user's token, whatever the
    // redirect says.
    EXPECT_EQ(server.Negotiates().at(0).Header("authorization"), "Bearer user-token");
    // back() picks the redirected negotiate: when the target is the same server, its list also
    // holds the first one.
    const auto negotiates = target.Negotiates();
    ASSERT_FALSE(negotiates.empty());
    EXPECT_EQ(negotiates.back().Target, "/hubs/redirected/negotiate?negotiateVersion=1");
    EXPECT_EQ(negotiates.back().Header("authorization"), c.Expected);
    EXPECT_EQ(target.Upgrades().at(0).Header("authorization"), c.Expected);
    Run(hub.DisposeAsync());
  }
}

// A plain server takes the TLS hello for the start of a request and waits for the rest.
TEST_F(HubConnectionTest, AHandshakeWithoutAnAnswerSaysTheServerMaySpeakPlainHttp) {
  const mt::SilentPort silent;
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  // The URL asks for https on a port that never answers the TLS hello, so the 300 ms connect
  // timeout ends the handshake and produces the hint in the message.
  options.Url = silent.Url("https") + "/hubs/sessions";
  options.Timings.ConnectTimeout = 300ms;
  HubConnection hub(io_.get_executor(), options);
  const std::exception_ptr error = Failure(hub.StartAsync());
  EXPECT_EQ(KindOf(error), "HttpRequestError");
  EXPECT_EQ(TextOf(error), "The TLS handshake timed out; the server may speak plain http://");
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, ARedirectFromHttpsToHttpIsRefused) {
  const mt::TestCertificates certificates;
  mt::TestHubOptions secureOptions;
  secureOptions.CertFile = certificates.CertificateFile().string();
  secureOptions.KeyFile = certificates.KeyFile().string();
  mt::TestHubServer secure(secureOptions);
  mt::TestHubServer plain;
  // The secure server's negotiate redirects to the plain server's URL, so following it would send
  // the user's token unencrypted.
  secure.Configure([&](auto& o) { o.RedirectUrl = plain.Url(); });
  HubOptions options = OptionsFor(secure);
  // Trusts the test certificates' CA, so the secure server's certificate verifies and the failure
  // comes from the redirect alone.
  options.Tls.ExtraCaFile = certificates.CaFile().string();
  options.AccessToken = []() -> asio::awaitable<std::optional<std::string>> { co_return "user-token"; };
  HubConnection hub(io_.get_executor(), options);
  const std::exception_ptr error = Failure(hub.StartAsync());
  EXPECT_EQ(KindOf(error), "HubProtocolError");
  EXPECT_EQ(TextOf(error), "The negotiate response redirects from https to http; the redirect was refused.");
  // The refusal happens before any request reaches the plain server.
  EXPECT_EQ(secure.Negotiates().size(), 1u);
  EXPECT_TRUE(plain.Negotiates().empty());
  EXPECT_EQ(hub.State(), HubConnectionState::Disconnected);
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, VersionZeroNegotiateUsesTheConnectionIdAsId) {
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  // negotiateVersion=0 in the hub URL selects the older negotiate, whose answer has no separate
  // connection token.
  options.Url = server.Url() + "?negotiateVersion=0";
  HubConnection hub(io_.get_executor(), options);
  Run(hub.StartAsync());
  // The existing query is kept, and the connection id conn-1 is appended as id.
  EXPECT_EQ(server.Upgrades().at(0).Target, "/hubs/sessions?negotiateVersion=0&id=conn-1");
  Run(hub.DisposeAsync());
}

// ---- framing and messages ---------------------------------------------------------------------------

TEST_F(HubConnectionTest, FramingAcrossAndWithinWebSocketMessages) {
  // Builds one Echo invocation with argument n, ended by the 0x1e record separator that splits
  // records within a message.
  auto echo = [](int n) {
    return R"({"type":1,"target":"Echo","arguments":[)" + std::to_string(n) + "]}\x1e";
  };
  mt::TestHubServer server;
  // The server sends echo(1) together with its handshake answer, which the first step checks.
  server.Configure([&](auto& o) { o.AfterHandshake = echo(1); });
  HubConnection hub(io_.get_executor(), OptionsFor(server));
  std::vector<std::string> echoed;
  hub.On("Echo", [&echoed](Arguments arguments) -> asio::awaitable<void> {
    echoed.push_back(arguments.at(0).NumberText());
    co_return;
  });
  Run(hub.StartAsync());

  struct Step {
    const char* Name;
    std::vector<std::string> Messages;
    std::vector<std::string> EchoedSoFar;
  };
  const std::string split = echo(2);
  // After each step's messages, the test waits until the handler has seen as many echoes as
  // expected, then compares the whole list, so a lost, repeated or reordered record fails. In the
  // last step, echo(6) is 42 characters of JSON plus the separator, so substr(0, 42) stops just
  // before the separator and the second message carries the separator alone.
  const std::vector<Step> steps = {
      {"the handshake answer and a record in one message", {}, {"1"}},
      {"a record split over two messages", {split.substr(0, 20), split.substr(20)}, {"1", "2"}},
      {"three records in one message, with types the client ignores between them",
       {echo(3) + R"({"type":99,"x":1})" + "\x1e" + echo(4) + R"({"type":2,"invocationId":"9","item":1})" +
        "\x1e" + echo(5)},
       {"1", "2", "3", "4", "5"}},
      {"a ping and a record split at its separator",
       {std::string(R"({"type":6})") + "\x1e" + echo(6).substr(0, 42), echo(6).substr(42)},
       {"1", "2", "3", "4", "5", "6"}},
  };
  for (const auto& step : steps) {
    for (const auto& message : step.Messages) server.SendRaw(message);
    EXPECT_TRUE(RunUntil([&] { return echoed.size() >= step.EchoedSoFar.size(); })) << step.Name;
    EXPECT_EQ(echoed, step.EchoedSoFar) << step.Name;
  }
  EXPECT_EQ(hub.State(), HubConnectionState::Connected);
  // None of these framings counts as malformed, so the first connection is still the only one.
  EXPECT_EQ(server.ConnectionCount(), 1);
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, AMalformedRecordBreaksTheConnectionAndItReconnects) {
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  options.Retry = Every(10ms);
  HubConnection hub(io_.get_executor(), options);
  Notifications seen;
  Watch(hub, seen);
  Run(hub.StartAsync());
  // The JSON is cut off at the separator. The client treats this as a broken connection and, with
  // a retry policy, reconnects as conn-2 without raising Closed.
  server.SendRaw("{\"type\":1,\"target\":\x1e");
  ASSERT_TRUE(RunUntil([&] { return seen.Reconnected.size() == 1; }));
  EXPECT_EQ(seen.Reconnected[0], "conn-2");
  EXPECT_EQ(hub.ConnectionId(), "conn-2");
  EXPECT_EQ(hub.State(), HubConnectionState::Connected);
  EXPECT_TRUE(seen.Closed.empty());
  Run(hub.DisposeAsync());
}

// ---- calls ------------------------------------------------------------------------------------------

TEST_F(HubConnectionTest, InvokeAndSendCarryResultsErrorsAndIds) {
  mt::TestHubServer server;
  // Results are raw JSON text: Add answers 42, Text a JSON string, Fail an error, and any other
  // target an empty completion.
  server.SetInvocationHandler([](const mt::TestHubRecord& record) {
    if (record.Target() == "Add") return mt::TestHubReply::Result("42");
    if (record.Target() == "Fail") return mt::TestHubReply::Failure("DAEMON_NAME_IN_USE: taken");
    if (record.Target() == "Text") return mt::TestHubReply::Result("\"x\"");
    return mt::TestHubReply::Void();
  });
  HubConnection hub(io_.get_executor(), OptionsFor(server));
  Run(hub.StartAsync());

  EXPECT_EQ(Run(hub.InvokeAsync<std::int32_t>("Add", HubArguments::Of(std::int32_t{40}, std::int32_t{2}))),
            42);
  const auto add = server.InvocationsOf("Add").at(0);
  // The first invoke on a connection gets invocationId "0", and the arguments are written in the
  // order given.
  EXPECT_EQ(add.Text, R"({"type":1,"invocationId":"0","target":"Add","arguments":[40,2]})");

  const std::exception_ptr failed = Failure(hub.InvokeAsync("Fail", {}));
  EXPECT_EQ(KindOf(failed), "HubError");
  // The error text reaches the caller exactly as the server sent it, prefix included.
  EXPECT_EQ(TextOf(failed), "DAEMON_NAME_IN_USE: taken") << "the server's text verbatim";

  // An untyped invoke answered with an empty completion yields a null JsonValue.
  EXPECT_TRUE(Run(hub.InvokeAsync("Void", {})).IsNull());

  // Text answers a string where an int32 is asked for, so decoding the result fails with
  // JsonError.
  try {
    Run(hub.InvokeAsync<std::int32_t>("Text", {}));
    ADD_FAILURE() << "a result that does not decode must fail the call";
  } catch (const JsonError&) {
  }
  EXPECT_EQ(hub.State(), HubConnectionState::Connected) << "a bad result fails that call only";
  // The server's handler ignores arguments, so Add without any still answers 42.
  EXPECT_EQ(Run(hub.InvokeAsync<std::int32_t>("Add", {})), 42);

  Run(hub.SendAsync("Notify", HubArguments::Of(std::string("hi"))));
  ASSERT_TRUE(RunUntil([&] { return !server.InvocationsOf("Notify").empty(); }));
  // A send is written as an invocation without an invocationId, so no completion is expected.
  EXPECT_EQ(server.InvocationsOf("Notify").at(0).Text, R"({"type":1,"target":"Notify","arguments":["hi"]})");

  // Add, Fail, Void, Text and the second Add took ids 0 to 4 in that order, and the send took
  // none.
  std::vector<std::string> ids;
  for (const auto& record : server.RecordsOfType(1))
    if (auto id = record.InvocationId()) ids.push_back(*id);
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2", "3", "4"})) << "ids increase per connection";
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, CallsFromAnotherThreadHopToTheLoopAndBack) {
  mt::TestHubServer server;
  server.SetInvocationHandler([](const mt::TestHubRecord&) { return mt::TestHubReply::Result("42"); });
  HubConnection hub(io_.get_executor(), OptionsFor(server));
  Run(hub.StartAsync());
  asio::io_context other;
  std::atomic<int> result{0};
  std::atomic<bool> resumedOnItsOwnThread{false};
  // Keeps other.run() from returning before the coroutine is done; resetting it at the end lets
  // the worker thread finish.
  auto keepRunning = asio::make_work_guard(other);
  // A coroutine on a second io_context, run by its own thread, calls the connection, which belongs
  // to io_.
  std::thread worker([&] {
    asio::co_spawn(
        other,
        [&]() -> asio::awaitable<void> {
          co_await hub.SendAsync("FromWorker", {});
          const std::int32_t value = co_await hub.InvokeAsync<std::int32_t>("Add", {});
          // The invoke must resume the caller on its own executor, not on the connection's loop.
          resumedOnItsOwnThread = other.get_executor().running_in_this_thread();
          result = value;
          keepRunning.reset();
        },
        asio::detached);
    other.run();
  });
  // The main thread drives io_ meanwhile, because the calls hop to that loop; the worker can only
  // finish while io_ runs.
  const bool done = RunUntil([&] { return result.load() != 0; });
  worker.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(result.load(), 42);
  EXPECT_TRUE(resumedOnItsOwnThread.load());
  EXPECT_EQ(server.InvocationsOf("FromWorker").size(), 1u);
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, CallsFailAtOnceUnlessConnected) {
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  // A 60 s delay holds the connection in Reconnecting for the rest of the test.
  options.Retry = Every(60s);
  HubConnection hub(io_.get_executor(), options);
  Notifications seen;
  Watch(hub, seen);
  // Before any start, both calls fail at once instead of waiting for a connection.
  EXPECT_EQ(KindOf(Failure(hub.InvokeAsync("Add", {}))), "NotConnectedError");
  EXPECT_EQ(KindOf(Failure(hub.SendAsync("Add", {}))), "NotConnectedError");

  Run(hub.StartAsync());
  server.Drop();
  ASSERT_TRUE(RunUntil([&] { return hub.State() == HubConnectionState::Reconnecting; }));
  EXPECT_EQ(KindOf(Failure(hub.InvokeAsync("Add", {}))), "NotConnectedError");
  EXPECT_EQ(KindOf(Failure(hub.SendAsync("Add", {}))), "NotConnectedError");

  // A stop during the reconnect delay ends it for good.
  Run(hub.StopAsync());
  EXPECT_EQ(hub.State(), HubConnectionState::Disconnected);
  ASSERT_TRUE(RunUntil([&] { return seen.Closed.size() == 1; }));
  // Stopping during the reconnect delay raises Closed with an OperationCanceledError.
  EXPECT_EQ(KindOf(seen.Closed[0]), "OperationCanceledError");
  // Only the original negotiate was made: the stopped reconnect never attempted one.
  EXPECT_EQ(server.Negotiates().size(), 1u);
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, ACancelledInvokeIgnoresItsLateCompletion) {
  mt::TestHubServer server;
  server.SetInvocationHandler([](const mt::TestHubRecord& record) {
    // Slow never gets a completion, so only the cancellation can end the call.
    return record.Target() == "Slow" ? mt::TestHubReply::NoAnswer() : mt::TestHubReply::Result("7");
  });
  HubConnection hub(io_.get_executor(), OptionsFor(server));
  Run(hub.StartAsync());
  StopSource cancel;
  auto slow = Spawn(hub.InvokeAsync("Slow", {}, cancel.Token()));
  // The test waits until the server has the invocation, so the cancellation hits a call that is
  // already on the wire.
  ASSERT_TRUE(RunUntil([&] { return !server.InvocationsOf("Slow").empty(); }));
  cancel.RequestStop();
  ASSERT_TRUE(RunUntil([&] { return slow->Done; }));
  EXPECT_EQ(KindOf(slow->Error), "OperationCanceledError");
  // Type 5 is the CancelInvocation record, and none is sent.
  EXPECT_TRUE(server.RecordsOfType(5).empty()) << "no CancelInvocation is sent";

  // The completion for the cancelled id arrives late. It must be dropped without disturbing the
  // connection or the next call's result.
  server.SendCompletion(*server.InvocationsOf("Slow").at(0).InvocationId(), std::string("99"));
  EXPECT_EQ(Run(hub.InvokeAsync<std::int32_t>("Other", {})), 7);
  EXPECT_EQ(hub.State(), HubConnectionState::Connected);
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, PendingInvokesFailWhenTheConnectionIsLost) {
  mt::TestHubServer server;
  // No invocation is answered, so both calls stay pending until the connection is lost.
  server.SetInvocationHandler([](const mt::TestHubRecord&) { return mt::TestHubReply::NoAnswer(); });
  HubConnection hub(io_.get_executor(), OptionsFor(server));
  Notifications seen;
  Watch(hub, seen);
  Run(hub.StartAsync());
  auto first = Spawn(hub.InvokeAsync("A", {}));
  auto second = Spawn(hub.InvokeAsync("B", {}));
  // Waiting for both invocation records on the server shows that both calls are pending on the
  // client before the drop.
  ASSERT_TRUE(RunUntil([&] { return server.RecordsOfType(1).size() == 2; }));
  server.Drop();
  ASSERT_TRUE(RunUntil([&] { return first->Done && second->Done; }));
  // Every pending call fails with ConnectionClosedError when the transport goes away.
  EXPECT_EQ(KindOf(first->Error), "ConnectionClosedError");
  EXPECT_EQ(KindOf(second->Error), "ConnectionClosedError");
  // Without a retry policy a lost connection closes for good.
  ASSERT_TRUE(RunUntil([&] { return seen.Closed.size() == 1; }));
  EXPECT_EQ(KindOf(seen.Closed[0]), "ConnectionClosedError");
  EXPECT_EQ(hub.State(), HubConnectionState::Disconnected);
  Run(hub.DisposeAsync());
}

// ---- inbound ----------------------------------------------------------------------------------------

TEST_F(HubConnectionTest, OneDispatcherInArrivalOrderThatNeverBlocksTheReceiveLoop) {
  mt::TestHubServer server;
  server.SetInvocationHandler([](const mt::TestHubRecord&) { return mt::TestHubReply::Result("3"); });
  HubConnection hub(io_.get_executor(), OptionsFor(server));
  std::vector<std::string> events;
  bool releaseBlock = false;
  bool releaseWithId = false;
  AsyncSignal released(io_.get_executor());
  // This handler has an id, so its result goes back as a completion. It loops on `released`,
  // because NotifyAll wakes every waiter and only its own flag lets it finish.
  hub.OnResult("WithId", [&](Arguments) -> asio::awaitable<json::JsonValue> {
    events.push_back("with id started");
    while (!releaseWithId) co_await released.WaitAsync();
    events.push_back("with id ended");
    co_return json::JsonValue("done");
  });
  // Has no id. It first awaits a call to the server, whose completion the receive loop must
  // deliver while this handler is still running, and then waits for its release.
  hub.On("Block", [&](Arguments) -> asio::awaitable<void> {
    events.push_back("block started");
    // A handler that awaits the server: the receive loop must still deliver the completion.
    const std::int32_t sum = co_await hub.InvokeAsync<std::int32_t>("Add", {});
    events.push_back("block got " + std::to_string(sum));
    while (!releaseBlock) co_await released.WaitAsync();
    events.push_back("block ended");
  });
  hub.On("Second", [&](Arguments) -> asio::awaitable<void> {
    events.push_back("second");
    co_return;
  });
  Run(hub.StartAsync());

  // Arrival order is WithId (with id w1), then Block, then Second.
  server.SendInvocation("WithId", "[]", "w1");
  server.SendInvocation("Block", "[]");
  server.SendInvocation("Second", "[]");
  // The invocation with an id is started and the next one taken at once.
  ASSERT_TRUE(RunUntil([&] { return events.size() == 3; }));
  // WithId started and the dispatcher moved on to Block, which got its answer, while Second still
  // waits behind Block.
  EXPECT_EQ(events, (std::vector<std::string>{"with id started", "block started", "block got 3"}));

  releaseWithId = true;
  released.NotifyAll();
  // Releasing WithId sends its result as the w1 completion.
  ASSERT_TRUE(RunUntil([&] { return CompletionFor(server, "w1").has_value(); }));
  EXPECT_EQ(CompletionFor(server, "w1")->Text, R"({"type":3,"invocationId":"w1","result":"done"})");
  Settle(100ms);
  // Second has not run, because Block, which has no id, is still holding the dispatcher.
  EXPECT_EQ(events.back(), "with id ended") << "the second invocation without an id waits for the first";

  releaseBlock = true;
  released.NotifyAll();
  // Releasing Block lets it end, and only then does Second run.
  ASSERT_TRUE(RunUntil([&] { return events.size() == 6; }));
  EXPECT_EQ(events[4], "block ended");
  EXPECT_EQ(events[5], "second");
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, AHandlerAwaitingTheServerIsAnsweredWhateverQueuesBehindIt) {
  mt::TestHubServer server;
  server.SetInvocationHandler([](const mt::TestHubRecord&) { return mt::TestHubReply::Result("3"); });
  HubConnection hub(io_.get_executor(), OptionsFor(server));
  std::vector<std::int32_t> handled;
  std::int32_t sum = 0;
  hub.On<std::int32_t>("Command", [&](std::int32_t n) -> asio::awaitable<void> {
    // Only command 0 awaits the server. Its completion arrives behind every queued invocation, so
    // the client must keep reading past all of them to deliver it.
    if (n == 0) sum = co_await hub.InvokeAsync<std::int32_t>("Add", {});
    handled.push_back(n);
  });
  Run(hub.StartAsync());
  // All of them are on their way before the client reads the first, so the completion the first
  // handler awaits arrives behind every one of them.
  constexpr std::int32_t Count = 1100;
  std::string batch;
  for (std::int32_t i = 0; i < Count; ++i) {
    batch += R"({"type":1,"target":"Command","arguments":[)" + std::to_string(i) + "]}\x1e";
    // The records are sent in batches of 100, so 1100 records take 11 sends. std::exchange hands
    // over the batch and empties it, and the Count - 1 check would flush a remainder.
    if (i % 100 == 99 || i == Count - 1) server.SendRaw(std::exchange(batch, {}));
  }
  ASSERT_TRUE(RunUntil([&] { return handled.size() == static_cast<std::size_t>(Count); }))
      << handled.size() << " handled";
  std::vector<std::int32_t> inOrder(Count);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  // Handlers ran one at a time in arrival order, even while the first was waiting for the server.
  EXPECT_EQ(handled, inOrder);
  EXPECT_EQ(sum, 3);
  EXPECT_EQ(hub.State(), HubConnectionState::Connected);
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, InvocationsOverTheQueueBoundAreALoggedProtocolErrorThatLosesTheConnection) {
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  // Limits the invocation bytes that may queue behind the running handler to 1024.
  options.MaxQueuedInvocationBytes = 1024;
  options.Retry = Every(10ms);
  HubConnection hub(io_.get_executor(), options);
  Notifications seen;
  Watch(hub, seen);
  bool release = false;
  AsyncSignal released(io_.get_executor());
  int started = 0;
  hub.On("Block", [&](Arguments) -> asio::awaitable<void> {
    ++started;
    while (!release) co_await released.WaitAsync();
  });
  Run(hub.StartAsync());
  server.SendInvocation("Block", "[]");
  // The first Block starts and stays blocked, so everything after it must queue.
  ASSERT_TRUE(RunUntil([&] { return started == 1; }));
  // One record is 42 characters plus the separator, 43 bytes. A hundred of them make 4300 bytes,
  // well over 1024, so the bound is crossed inside this one batch.
  const std::string record = std::string(R"({"type":1,"target":"Block","arguments":[]})") + "\x1e";
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += record;
  server.SendRaw(batch);
  ASSERT_TRUE(RunUntil([&] { return seen.Reconnected.size() == 1; }));
  // The overflow is logged once at Error with the connection id, and the connection is dropped and
  // reconnected.
  EXPECT_EQ(sink_->Count(logging::LogLevel::Error,
                         "The hub connection conn-1 is closed: the server sent more than 1024 bytes of "
                         "invocations ahead of the one being handled."),
            1);
  EXPECT_EQ(started, 1) << "the invocations queued behind the first were dropped with the connection";
  release = true;
  released.NotifyAll();
  // Releasing the old handler after the reconnect starts nothing, because the queued invocations
  // were dropped.
  Settle(20ms);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(hub.State(), HubConnectionState::Connected);
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, ClientResultsErrorsAndBindingFailures) {
  mt::TestHubServer server;
  HubConnection hub(io_.get_executor(), OptionsFor(server));
  int voidRuns = 0;
  int sumRuns = 0;
  // Template arguments name the result type first and then the argument types. Arguments are bound
  // from the JSON array before the handler runs.
  hub.OnResult<std::int32_t, std::int32_t, std::int32_t>(
      "Sum", [&sumRuns](std::int32_t a, std::int32_t b) -> asio::awaitable<std::int32_t> {
        ++sumRuns;
        co_return a + b;
      });
  hub.OnResult<std::optional<std::string>, TestCommand>(
      "AgentOf", [](TestCommand command) -> asio::awaitable<std::optional<std::string>> {
        co_return command.ToValues().AgentId;
      });
  // Throws from inside its coroutine; the exception text becomes the completion's error.
  hub.OnResult("Throws", [](Arguments) -> asio::awaitable<json::JsonValue> {
    throw std::runtime_error("boom: the handler failed");
    co_return json::JsonValue();
  });
  // Registered with On, so it has no result. An invocation with an id is still answered with an
  // error after it runs.
  hub.On("VoidOnly", [&voidRuns](Arguments) -> asio::awaitable<void> {
    ++voidRuns;
    co_return;
  });
  Run(hub.StartAsync());

  struct Case {
    const char* Target;
    const char* ArgumentsJson;
    const char* Id;
    std::string Completion;  // the members after the id
  };
  // Each case sends one invocation with an id and gives the members expected after the id in its
  // completion. For example, Sum with [2,3] answers result 5, and Sum with [1] fails binding for a
  // missing argument.
  const std::vector<Case> cases = {
      {"Sum", "[2,3]", "r1", R"("result":5)"},
      {"AgentOf", R"([{"AGENT_ID":"a","cols":80,"unknown":[1]}])", "r2", R"("result":"a")"},
      {"Throws", "[]", "r3", R"("error":"boom: the handler failed")"},
      {"Nobody", "[]", "r4", R"("error":"Client didn't provide a result.")"},
      {"VoidOnly", "[]", "r5", R"("error":"Client didn't provide a result.")"},
      {"Sum", R"(["x",1])", "r6", R"("error":"Client failed to parse argument(s).")"},
      {"Sum", "[1]", "r7", R"("error":"Client failed to parse argument(s).")"},
      {"AgentOf", R"([{"cols":"5"}])", "r8", R"("error":"Client failed to parse argument(s).")"},
  };
  for (const auto& c : cases) server.SendInvocation(c.Target, c.ArgumentsJson, std::string(c.Id));
  // Without an id nothing is answered, whatever happens.
  server.SendInvocation("Sum", R"(["x",1])");
  server.SendInvocation("Throws", "[]");
  server.SendInvocation("Nobody", "[]");
  // Sent last; the test takes its completion as the sign that the earlier ones have been answered.
  server.SendInvocation("Sum", "[1,1]", std::string("last"));
  ASSERT_TRUE(RunUntil([&] { return CompletionFor(server, "last").has_value(); }));
  for (const auto& c : cases) {
    auto completion = CompletionFor(server, c.Id);
    ASSERT_TRUE(completion) << c.Id;
    EXPECT_EQ(completion->Text,
              std::string(R"({"type":3,"invocationId":")") + c.Id + "\"," + c.Completion + "}")
        << c.Target;
  }
  // One completion per case plus one for "last"; the invocations without an id add none.
  EXPECT_EQ(server.RecordsOfType(3).size(), cases.size() + 1);
  // Sum ran for r1 and for "last". r6, r7 and the id-less ["x",1] failed binding before reaching
  // it.
  EXPECT_EQ(sumRuns, 2) << "a binding failure never reaches the handler";
  // VoidOnly ran for r5, even though the server still got an error completion.
  EXPECT_EQ(voidRuns, 1);

  using logging::LogLevel;
  // Each failed binding with an id is logged once, naming its id and target.
  for (const char* id : {"r6", "r7"})
    EXPECT_EQ(sink_->Count(LogLevel::Error, "Failed to bind arguments received in invocation '" +
                                                std::string(id) + "' of 'Sum'."),
              1);
  // The id-less binding failure is logged with "(none)" for the id.
  EXPECT_EQ(
      sink_->Count(LogLevel::Error, "Failed to bind arguments received in invocation '(none)' of 'Sum'."), 1);
  // Twice: once for r3 and once for the id-less Throws.
  EXPECT_EQ(sink_->Count(LogLevel::Error, "A handler for the hub method 'Throws' threw an exception."), 2);
  EXPECT_EQ(hub.State(), HubConnectionState::Connected);
  Run(hub.DisposeAsync());
}

// ---- liveness ---------------------------------------------------------------------------------------

TEST_F(HubConnectionTest, KeepAlivePingOnlyAfterTheIntervalWithoutSending) {
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  // Pings after 600 ms without any send.
  options.Timings.KeepAliveInterval = 600ms;
  HubConnection hub(io_.get_executor(), options);
  Run(hub.StartAsync());
  ASSERT_TRUE(RunUntil([&] { return PingCount(server) == 1; })) << "the ping after the handshake";
  // Twelve sends 60 ms apart span about 720 ms, longer than the interval, yet no ping follows,
  // because each send restarts the 600 ms wait.
  for (int i = 0; i < 12; ++i) {
    Run(hub.SendAsync("Tick", {}));
    Settle(60ms);
  }
  EXPECT_EQ(PingCount(server), 1) << "every send resets the keep-alive";
  // Once sending stops, a second ping follows after the interval.
  ASSERT_TRUE(RunUntil([&] { return PingCount(server) == 2; }));
  EXPECT_EQ(server.RecordsOfType(6).back().Text, R"({"type":6})");
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, ServerTimeoutLosesTheConnectionUnlessTheServerSpeaks) {
  {
    SCOPED_TRACE("a silent server");
    mt::TestHubServer server;
    HubOptions options = OptionsFor(server);
    // The server sends nothing after the handshake, so 300 ms of silence loses the connection and
    // the retry policy reconnects it.
    options.Timings.ServerTimeout = 300ms;
    options.Retry = Every(10ms);
    HubConnection hub(io_.get_executor(), options);
    Notifications seen;
    Watch(hub, seen);
    Run(hub.StartAsync());
    ASSERT_TRUE(RunUntil([&] { return !seen.Reconnected.empty(); }));
    bool loggedTimeout = false;
    for (const auto& line : sink_->Lines())
      loggedTimeout |= line.Exception.find("Server timeout (300 ms) elapsed") != std::string::npos;
    EXPECT_TRUE(loggedTimeout);
    Run(hub.DisposeAsync());
  }
  {
    SCOPED_TRACE("a server that pings");
    mt::TestHubOptions serverOptions;
    // A server ping every 50 ms counts as hearing from the server.
    serverOptions.PingInterval = 50ms;
    mt::TestHubServer server(serverOptions);
    HubOptions options = OptionsFor(server);
    options.Timings.ServerTimeout = 800ms;
    options.Retry = Every(10ms);
    HubConnection hub(io_.get_executor(), options);
    Run(hub.StartAsync());
    // Two seconds are more than twice the 800 ms timeout, yet the first connection must survive
    // because pings keep arriving.
    Settle(2s);
    EXPECT_EQ(server.ConnectionCount(), 1);
    EXPECT_EQ(hub.State(), HubConnectionState::Connected);
    Run(hub.DisposeAsync());
  }
}

// ---- close, reconnect, stop -------------------------------------------------------------------------

TEST_F(HubConnectionTest, ServerCloseReconnectsOnlyWhenAllowed) {
  struct Case {
    const char* Name;
    std::optional<std::string> Error;
    std::optional<bool> AllowReconnect;
    bool Reconnects;
    std::string ClosedKind;
    std::string ClosedText;
  };
  // Only an explicit allowReconnect of true leads to a reconnect. Otherwise Closed carries the
  // server's error as a HubError, or null when the server gave none.
  const std::vector<Case> cases = {
      {"allowReconnect true", std::string("restarting"), true, true, "", ""},
      {"allowReconnect false, with an error", std::string("bye"), false, false, "HubError",
       "The server closed the connection with the following error: bye"},
      {"allowReconnect absent, no error", std::nullopt, std::nullopt, false, "none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mt::TestHubServer server;
    HubOptions options = OptionsFor(server);
    options.Retry = Every(10ms);
    HubConnection hub(io_.get_executor(), options);
    Notifications seen;
    Watch(hub, seen);
    Run(hub.StartAsync());
    server.SendClose(c.Error, c.AllowReconnect);
    if (c.Reconnects) {
      ASSERT_TRUE(RunUntil([&] { return seen.Reconnected.size() == 1; }));
      EXPECT_EQ(hub.State(), HubConnectionState::Connected);
      EXPECT_TRUE(seen.Closed.empty());
      // The reconnect made a second negotiate, and Closed was not raised on the way.
      EXPECT_EQ(server.Negotiates().size(), 2u);
    } else {
      ASSERT_TRUE(RunUntil([&] { return seen.Closed.size() == 1; }));
      EXPECT_EQ(KindOf(seen.Closed[0]), c.ClosedKind);
      EXPECT_EQ(TextOf(seen.Closed[0]), c.ClosedText);
      EXPECT_EQ(hub.State(), HubConnectionState::Disconnected);
      Settle(100ms);
      EXPECT_TRUE(seen.Reconnected.empty());
      // With reconnect refused, the retry policy is never consulted and no second negotiate
      // happens.
      EXPECT_EQ(server.Negotiates().size(), 1u);
    }
    Run(hub.DisposeAsync());
  }
}

TEST_F(HubConnectionTest, AClosedHandlerMayStartTheConnectionAgainAtOnce) {
  mt::TestHubServer server;
  HubConnection hub(io_.get_executor(), OptionsFor(server));
  std::exception_ptr restartError;
  bool restarted = false;
  // Starts again from inside the Closed handler. This must work because the connection is already
  // Disconnected when the handler runs.
  hub.OnClosed([&](std::exception_ptr) -> asio::awaitable<void> {
    try {
      co_await hub.StartAsync();
      restarted = true;
    } catch (...) {
      restartError = std::current_exception();
    }
  });
  Run(hub.StartAsync());
  server.SendClose(std::string("bye"), false);
  ASSERT_TRUE(RunUntil([&] { return restarted || restartError; }));
  EXPECT_EQ(TextOf(restartError), "");
  EXPECT_EQ(hub.State(), HubConnectionState::Connected);
  // The restart opened a second connection on the same server.
  EXPECT_EQ(server.ConnectionCount(), 2);
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, RetryPolicyIsAskedWithCountsThatRestartAfterASuccess) {
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  std::vector<RetryContext> asked;
  options.Retry = [&asked](const RetryContext& context) {
    asked.push_back(context);
    return std::optional(10ms);
  };
  HubConnection hub(io_.get_executor(), options);
  Notifications seen;
  Watch(hub, seen);
  Run(hub.StartAsync());

  // With the negotiate failing and the transport dropped, every reconnect attempt fails and asks
  // the policy again.
  server.Configure([](auto& o) { o.NegotiateStatus = 503; });
  server.Drop();
  ASSERT_TRUE(RunUntil([&] { return asked.size() >= 4; }));
  server.Configure([](auto& o) { o.NegotiateStatus = 200; });
  ASSERT_TRUE(RunUntil([&] { return seen.Reconnected.size() == 1; }));
  // Each ask's PreviousRetryCount equals the number of asks before it in this reconnect: 0, 1, 2
  // and so on.
  for (std::size_t i = 0; i < asked.size(); ++i)
    EXPECT_EQ(asked[i].PreviousRetryCount, static_cast<std::int64_t>(i));
  // The first ask carries the loss itself; later asks carry the failure of the attempt before
  // them.
  EXPECT_EQ(KindOf(asked[0].RetryReason), "ConnectionClosedError") << "the loss itself";
  EXPECT_EQ(TextOf(asked[1].RetryReason), "The negotiate request failed with status 503.")
      << "the failed attempt";
  // ElapsedTime never goes down within one reconnect.
  for (std::size_t i = 1; i < asked.size(); ++i) EXPECT_GE(asked[i].ElapsedTime, asked[i - 1].ElapsedTime);

  const std::size_t before = asked.size();
  server.Drop();
  ASSERT_TRUE(RunUntil([&] { return seen.Reconnected.size() == 2; }));
  // A successful reconnect resets the count, so the next loss starts again at 0.
  EXPECT_EQ(asked.at(before).PreviousRetryCount, 0);
  EXPECT_TRUE(seen.Closed.empty());
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, APolicyThatGivesUpClosesWithTheLastError) {
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  options.Retry = [](const RetryContext& context) -> std::optional<std::chrono::milliseconds> {
    // The policy is asked with counts 0 and 1, each of which retries after 10 ms; at count 2 it
    // gives up.
    if (context.PreviousRetryCount >= 2) return std::nullopt;
    return 10ms;
  };
  HubConnection hub(io_.get_executor(), options);
  Notifications seen;
  Watch(hub, seen);
  Run(hub.StartAsync());
  server.Configure([](auto& o) { o.NegotiateStatus = 503; });
  server.Drop();
  ASSERT_TRUE(RunUntil([&] { return seen.Closed.size() == 1; }));
  EXPECT_EQ(TextOf(seen.Closed[0]), "The negotiate request failed with status 503.");
  EXPECT_EQ(hub.State(), HubConnectionState::Disconnected);
  // The original negotiate plus two failed retries make 3 negotiates. Closed carries the last
  // attempt's error.
  EXPECT_EQ(server.Negotiates().size(), 3u);
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, TheFirstReconnectWaitsTheRealFirstDelay) {
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  options.Retry = [](const RetryContext& context) -> std::optional<std::chrono::milliseconds> {
    // The first reconnect must wait Delays[0], 1 s; later ones step through the list and stay at
    // 30 s.
    static constexpr std::array<std::chrono::milliseconds, 5> Delays{1s, 2s, 5s, 10s, 30s};
    return Delays[std::min<std::size_t>(context.PreviousRetryCount, Delays.size() - 1)];
  };
  HubConnection hub(io_.get_executor(), options);
  Notifications seen;
  Watch(hub, seen);
  Run(hub.StartAsync());
  server.Drop();
  Settle(500ms);
  // Half the first delay has passed and no attempt has been made yet.
  EXPECT_EQ(server.Negotiates().size(), 1u) << "no attempt before the first delay (1 s)";
  ASSERT_TRUE(RunUntil([&] { return seen.Reconnected.size() == 1; }));
  EXPECT_EQ(server.Negotiates().size(), 2u);
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, StopSendsCloseFailsPendingCallsAndRaisesClosedOnce) {
  mt::TestHubServer server;
  server.SetInvocationHandler([](const mt::TestHubRecord&) { return mt::TestHubReply::NoAnswer(); });
  HubOptions options = OptionsFor(server);
  options.Retry = Every(10ms);
  HubConnection hub(io_.get_executor(), options);
  Notifications seen;
  Watch(hub, seen);
  Run(hub.StartAsync());
  // The invoke is never answered, so it is still pending when the stop comes.
  auto pending = Spawn(hub.InvokeAsync("Slow", {}));
  ASSERT_TRUE(RunUntil([&] { return !server.InvocationsOf("Slow").empty(); }));

  Run(hub.StopAsync());
  EXPECT_EQ(hub.State(), HubConnectionState::Disconnected);
  ASSERT_TRUE(RunUntil([&] { return pending->Done && seen.Closed.size() == 1; }));
  // The stop fails the pending call with ConnectionClosedError.
  EXPECT_EQ(KindOf(pending->Error), "ConnectionClosedError");
  // A stop the user asks for raises Closed without an error.
  EXPECT_EQ(KindOf(seen.Closed[0]), "none");
  // Exactly one type 7 close record was sent.
  EXPECT_EQ(server.RecordsOfType(7).size(), 1u);
  EXPECT_EQ(server.RecordsOfType(7).at(0).Text, R"({"type":7})");

  Run(hub.StopAsync());  // already Disconnected: nothing
  Settle(100ms);
  EXPECT_EQ(seen.Closed.size(), 1u);
  EXPECT_EQ(server.Negotiates().size(), 1u) << "a stop never reconnects";
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, StopIsBoundedAgainstAPeerThatNeverCompletesTheClose) {
  mt::TestHubOptions serverOptions;
  // The server never completes the close the client starts.
  serverOptions.HangOnClientClose = true;
  mt::TestHubServer server(serverOptions);
  HubOptions options = OptionsFor(server);
  options.Timings.CloseTimeout = 300ms;
  HubConnection hub(io_.get_executor(), options);
  Notifications seen;
  Watch(hub, seen);
  Run(hub.StartAsync());

  // The caller's token ends only the caller's wait.
  TimeoutSource caller(io_.get_executor(), 20ms);
  EXPECT_EQ(KindOf(Failure(hub.StopAsync(caller.Token()))), "OperationCanceledError");
  // The stop itself still completes.
  ASSERT_TRUE(
      RunUntil([&] { return hub.State() == HubConnectionState::Disconnected && seen.Closed.size() == 1; }));
  EXPECT_EQ(server.RecordsOfType(7).size(), 1u);

  // Without a token the call returns once the bounded close is done.
  Run(hub.StartAsync());
  // Without a token, the call returns once the close is done or CloseTimeout runs out.
  Run(hub.StopAsync());
  EXPECT_EQ(hub.State(), HubConnectionState::Disconnected);
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, StopDuringAStartFailsTheStartWithoutClosed) {
  mt::TestHubOptions serverOptions;
  // The handshake is never answered, and its 60 s timeout keeps the start pending until the stop
  // ends it.
  serverOptions.AnswerHandshake = false;
  mt::TestHubServer server(serverOptions);
  HubOptions options = OptionsFor(server);
  options.Timings.HandshakeTimeout = 60s;
  HubConnection hub(io_.get_executor(), options);
  Notifications seen;
  Watch(hub, seen);
  auto start = Spawn(hub.StartAsync());
  ASSERT_TRUE(RunUntil([&] { return server.Handshakes().size() == 1; }));
  EXPECT_EQ(hub.State(), HubConnectionState::Connecting);
  // Calls fail at once while Connecting, as they do in the other states that are not Connected.
  EXPECT_EQ(KindOf(Failure(hub.InvokeAsync("Add", {}))), "NotConnectedError");
  Run(hub.StopAsync());
  ASSERT_TRUE(RunUntil([&] { return start->Done; }));
  // The stop fails the pending start with OperationCanceledError, and no Closed is raised, since
  // the connection never connected.
  EXPECT_EQ(KindOf(start->Error), "OperationCanceledError");
  EXPECT_EQ(hub.State(), HubConnectionState::Disconnected);
  Settle(50ms);
  EXPECT_TRUE(seen.Closed.empty());
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, StopIsNotHeldByATokenProviderThatNeverAnswers) {
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  AsyncSignal never(io_.get_executor());
  bool asked = false;
  // The provider never answers, so the start waits in it until the stop cancels it.
  options.AccessToken = [&]() -> asio::awaitable<std::optional<std::string>> {
    asked = true;
    co_await never.WaitAsync();
    co_return "late";
  };
  HubConnection hub(io_.get_executor(), options);
  auto start = Spawn(hub.StartAsync());
  ASSERT_TRUE(RunUntil([&] { return asked; }));
  Run(hub.StopAsync());
  ASSERT_TRUE(RunUntil([&] { return start->Done; }));
  EXPECT_EQ(KindOf(start->Error), "OperationCanceledError");
  // Nothing reached the server, because the attempt never got a token.
  EXPECT_TRUE(server.Negotiates().empty());
  Run(hub.DisposeAsync());
}

TEST_F(HubConnectionTest, DisposalEndsAndAwaitsTheTokenProviderAndTheHandlersWithAnId) {
  // Sets its flag when the coroutine that holds it ends, however it ends.
  struct EndMark {
    bool& Ended;
    ~EndMark() { Ended = true; }
  };
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  options.Retry = Every(10ms);
  AsyncSignal never(io_.get_executor());
  int providerCalls = 0;
  bool providerEnded = false;
  // The first call answers at once. Later calls hold an EndMark and wait forever, so only a
  // cancellation can end them.
  options.AccessToken = [&]() -> asio::awaitable<std::optional<std::string>> {
    if (++providerCalls == 1) co_return "t1";
    EndMark mark{providerEnded};
    co_await never.WaitAsync();
    co_return "late";
  };
  HubConnection hub(io_.get_executor(), options);
  bool handlerStarted = false;
  bool handlerEnded = false;
  // A handler with an id that waits forever; its EndMark shows whether disposal ended it.
  hub.OnResult("WithId", [&](Arguments) -> asio::awaitable<json::JsonValue> {
    handlerStarted = true;
    EndMark mark{handlerEnded};
    co_await never.WaitAsync();
    co_return json::JsonValue(1);
  });
  Run(hub.StartAsync());
  server.SendInvocation("WithId", "[]", "w1");
  ASSERT_TRUE(RunUntil([&] { return handlerStarted; }));
  // The reconnect asks the provider again, which does not answer.
  server.Drop();
  // The reconnect is now stuck in the provider's second call.
  ASSERT_TRUE(RunUntil([&] { return providerCalls == 2; }));

  // Disposal must cancel both waiting coroutines and await their end before returning.
  Run(hub.DisposeAsync());
  EXPECT_TRUE(providerEnded) << "the token provider outlived the disposal";
  EXPECT_TRUE(handlerEnded) << "a handler with an id outlived the disposal";
}

TEST_F(HubConnectionTest, StartOnlyFromDisconnectedAndNeverAfterDispose) {
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  options.Retry = Every(10ms);
  HubConnection hub(io_.get_executor(), options);
  Notifications seen;
  Watch(hub, seen);
  Run(hub.StartAsync());
  // A second start while Connected fails with this exact text and leaves the connection as it was.
  EXPECT_EQ(TextOf(Failure(hub.StartAsync())),
            "The hub connection can only be started when it is Disconnected.");
  EXPECT_EQ(hub.State(), HubConnectionState::Connected);

  Run(hub.DisposeAsync());
  EXPECT_EQ(seen.Closed.size(), 1u) << "the dispose's own Closed has started before it returns";
  // After disposal, a start fails with a MorvantelError.
  EXPECT_EQ(KindOf(Failure(hub.StartAsync())), "MorvantelError");
  server.Drop();
  Settle(100ms);
  // The drop after disposal triggers no reconnect and no second Closed.
  EXPECT_EQ(server.Negotiates().size(), 1u) << "nothing reconnects after a dispose";
  EXPECT_EQ(seen.Closed.size(), 1u);
}

TEST_F(HubConnectionTest, TheTokenProviderIsAskedPerAttemptAndItsFailureFailsThatAttemptOnly) {
  mt::TestHubServer server;
  HubOptions options = OptionsFor(server);
  options.Retry = Every(10ms);
  int calls = 0;
  options.AccessToken = [&calls]() -> asio::awaitable<std::optional<std::string>> {
    ++calls;
    // Calls 1 and 3 throw. Call 1 fails the first start before any negotiate, and call 2 gives t2
    // for the second start. After the drop, call 3 fails the first reconnect attempt and the retry
    // policy asks again, so call 4 gives t4.
    if (calls == 1 || calls == 3) throw std::runtime_error("no token stored");
    co_return "t" + std::to_string(calls);
  };
  HubConnection hub(io_.get_executor(), options);
  Notifications seen;
  Watch(hub, seen);
  const std::exception_ptr failed = Failure(hub.StartAsync());
  EXPECT_EQ(TextOf(failed), "no token stored");
  EXPECT_TRUE(server.Negotiates().empty());

  Run(hub.StartAsync());
  server.Drop();
  ASSERT_TRUE(RunUntil([&] { return seen.Reconnected.size() == 1; }));
  EXPECT_EQ(calls, 4) << "the failed reconnect attempt was retried";
  const auto negotiates = server.Negotiates();
  ASSERT_EQ(negotiates.size(), 2u);
  EXPECT_EQ(negotiates[0].Header("authorization"), "Bearer t2");
  EXPECT_EQ(negotiates[1].Header("authorization"), "Bearer t4");
  // Upgrades().at(1) is the reconnect's upgrade, and it carries the same token as its negotiate.
  EXPECT_EQ(server.Upgrades().at(1).Header("authorization"), "Bearer t4");
  Run(hub.DisposeAsync());
}

// ---- TLS --------------------------------------------------------------------------------------------

TEST_F(HubConnectionTest, TlsVerifiesThePeerAndTheHostName) {
  const mt::TestCertificates good;
  // This certificate is made for the name other.test, while the client connects to 127.0.0.1.
  const mt::TestCertificates otherHost("DNS:other.test");

  struct Case {
    const char* Name;
    const mt::TestCertificates* Server;
    std::string TrustedCa;
    bool Connects;
    std::string Verdict;  // why it does not
  };
  // Each case pairs the server's certificate with the CA file the client trusts, and gives the
  // verification text expected when the connection fails.
  const std::vector<Case> cases = {
      {"a CA the client does not trust", &good, "", false, "unable to get local issuer certificate; "},
      {"a trusted CA", &good, good.CaFile().string(), true, ""},
      {"a trusted CA, but a certificate for another host", &otherHost, otherHost.CaFile().string(), false,
       "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mt::TestHubOptions serverOptions;
    serverOptions.CertFile = c.Server->CertificateFile().string();
    serverOptions.KeyFile = c.Server->KeyFile().string();
    mt::TestHubServer server(serverOptions);
    server.SetInvocationHandler([](const mt::TestHubRecord&) { return mt::TestHubReply::Result("42"); });
    HubOptions options = OptionsFor(server);
    // The server URL uses the IP address, which is why the name check reports an IP address
    // mismatch.
    ASSERT_EQ(options.Url.rfind("https://127.0.0.1:", 0), 0u);
    options.Tls.ExtraCaFile = c.TrustedCa;
    HubConnection hub(io_.get_executor(), options);
    const std::exception_ptr error = Failure(hub.StartAsync());
    if (c.Connects) {
      ASSERT_EQ(KindOf(error), "none") << TextOf(error);
      EXPECT_EQ(Run(hub.InvokeAsync<std::int32_t>("Add", {})), 42);
      EXPECT_EQ(server.Upgrades().size(), 1u);
    } else {
      EXPECT_EQ(KindOf(error), "HttpRequestError");
      EXPECT_NE(
          TextOf(error).find("TLS handshake failed: certificate verify failed for '127.0.0.1': " + c.Verdict),
          std::string::npos)
          << TextOf(error);
      // Verification fails before any HTTP request is sent.
      EXPECT_TRUE(server.Negotiates().empty()) << "nothing is sent to an unverified peer";
    }
    Run(hub.DisposeAsync());
  }
}

// ---- logging ----------------------------------------------------------------------------------------

TEST_F(HubConnectionTest, LogsUnderItsCategoryAndNeverCarryTokensOrPayloads) {
  mt::TestHubOptions serverOptions;
  // The connection token then starts with tok/, and the secret list below checks both its raw and
  // its percent-encoded form.
  serverOptions.TokensNeedEncoding = true;
  mt::TestHubServer server(serverOptions);
  HubOptions options = OptionsFor(server);
  options.Retry = Every(10ms);
  options.AccessToken = []() -> asio::awaitable<std::optional<std::string>> { co_return "secret-token-123"; };
  HubConnection hub(io_.get_executor(), options);
  Notifications seen;
  Watch(hub, seen);
  // A handler that throws and an invocation with no handler both produce log lines that could echo
  // their arguments.
  hub.On("Boom", [](Arguments) -> asio::awaitable<void> {
    throw std::runtime_error("handler failed");
    co_return;
  });
  Run(hub.StartAsync());
  Run(hub.SendAsync("Out", HubArguments::Of(std::string("payload-secret-456"))));
  server.SendInvocation("Boom", R"(["payload-secret-789"])");
  server.SendInvocation("Unknown", R"(["payload-secret-789"])");
  // Waits for at least two log lines before dropping the connection.
  ASSERT_TRUE(RunUntil([&] { return sink_->Lines().size() >= 2; }));
  // The drop adds the loss and reconnect lines to the log as well.
  server.Drop();
  ASSERT_TRUE(RunUntil([&] { return seen.Reconnected.size() == 1; }));
  Run(hub.DisposeAsync());

  bool sawInformation = false;
  for (const auto& line : sink_->Lines()) {
    EXPECT_EQ(line.Category, "Morvantel.Platform.Hub.HubConnection");
    // No log line, message or exception text, may contain the token, the connection token in any
    // form or any payload.
    for (const char* secret : {"secret-token-123", "tok/", "tok%2F", "payload-secret"}) {
      EXPECT_EQ(line.Message.find(secret), std::string::npos) << line.Message;
      EXPECT_EQ(line.Exception.find(secret), std::string::npos) << line.Exception;
    }
    // At least one line is at Information level or above, so the logs are not all Trace or Debug.
    sawInformation |= line.Level >= logging::LogLevel::Information;
  }
  EXPECT_TRUE(sawInformation);
}

}  // namespace
}  // namespace morvantel::platform::hub

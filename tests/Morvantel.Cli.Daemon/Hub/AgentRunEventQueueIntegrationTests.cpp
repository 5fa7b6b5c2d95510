/*
 * Drives one AgentRunEventQueue on a single io_context against a local scripted HTTP server. Each
 * test appends entries, starts the queue with a stop token, then pumps the loop until the server
 * or the captured log shows the effect. QueueFixture owns the loop, transport, captured logs and
 * stop source; its destructor requests stop and blocks on CloseAsync, so every queue is closed
 * before the server goes away. The tests pin the POST target and body, the doubling capped
 * back-off, the drop-oldest rule for a full queue, stopping during a back-off or a hung token
 * fetch, per-attempt bearer tokens and how agent ids are encoded.
 */
#include "Morvantel.Cli.Daemon/Hub/AgentRunEventQueue.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Support/CapturingLogSink.h"
#include "Support/TestHttpServer.h"

namespace morvantel::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedResponse;
using testing::TestHttpServer;

// Builds a heartbeat with only its session id set; the expected body in the first test shows it
// serialized as {"session_id":...} under "data".
core::AgentRunHeartbeat Heartbeat(std::string sessionId) {
  core::AgentRunHeartbeat::Values values;
  values.SessionId = std::move(sessionId);
  return core::AgentRunHeartbeat(values);
}

struct QueueFixture {
  // The default timings (5 ms first retry, 40 ms cap) keep retrying tests fast. The queue takes
  // the loop's executor, so it makes progress only while BlockOn pumps io.
  explicit QueueFixture(std::string serverUrl, AccessTokenSource tokens = {},
                        AgentRunEventTimings timings = {.FirstRetryDelay = 5ms, .MaxRetryDelay = 40ms})
      : queue(io.get_executor(), std::move(serverUrl), transport, std::move(tokens),
              logs.CreateLogger("events"), timings) {}

  // Stop is requested before CloseAsync, in the same order the stopping tests use. The loop must
  // be pumped here because the queue's work runs on io.
  ~QueueFixture() {
    stop.RequestStop();
    platform::BlockOn(io, queue.CloseAsync());
  }

  // Runs the loop until `done` holds (or a generous guard passes, so a broken test does not hang).
  void RunUntil(const std::function<bool()>& done) {
    auto wait = [&]() -> asio::awaitable<void> {
      // 3000 polls of 10 ms give about 30 s. On time-out the loop just returns, and the assertions
      // that follow report the failure.
      for (int i = 0; i < 3000 && !done(); ++i) co_await platform::DelayAsync(10ms);
    };
    platform::BlockOn(io, wait());
  }

  asio::io_context io;
  platform::http::HttpTransport transport;
  testing::CapturedLogs logs;
  platform::StopSource stop;
  // Declared after io, transport and logs, because its initializer uses all three and members are
  // built in declaration order.
  AgentRunEventQueue queue;
};

TEST(AgentRunEventQueueTests, PostsExactBodyAndContentTypeToOneSlashTarget) {
  TestHttpServer server;
  // Two trailing slashes on the base URL must still give a target with a single slash before
  // "api". With no token source, no Authorization header is sent.
  QueueFixture fixture(server.BaseUrl() + "//");
  fixture.queue.Append({"a1", Heartbeat("s1")});
  fixture.queue.Start(fixture.stop.Token());
  fixture.RunUntil([&] { return server.RequestCount() >= 1; });

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Target, "/api/agent-runs/a1/events");
  EXPECT_EQ(requests[0].Body, R"({"event_type":"AgentRunHeartbeat","data":{"session_id":"s1"}})");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(requests[0].Header("Authorization").has_value());
}

TEST(AgentRunEventQueueTests, RetriesWithDoublingDelayAndStartsAgainForTheNextEntry) {
  TestHttpServer server;
  // Scripted answers are served in order. a1 gets 500, 500, 500 (back-offs 1, 2, 4 s) and then the
  // Ok enqueued below. a2 then gets a 500, and its back-off starts again at 1 s, giving the four
  // delays "1","2","4","1".
  for (int i = 0; i < 3; ++i) server.Enqueue(ScriptedResponse::WithStatus(500));
  // Real seconds in the log: the first delay keeps its true unit.
  QueueFixture fixture(server.BaseUrl(), {}, {.FirstRetryDelay = 1000ms, .MaxRetryDelay = 30'000ms});
  fixture.queue.Append({"a1", Heartbeat("first")});
  fixture.queue.Append({"a2", Heartbeat("second")});
  server.Enqueue(ScriptedResponse::Ok());
  server.Enqueue(ScriptedResponse::WithStatus(500));
  fixture.queue.Start(fixture.stop.Token());
  fixture.RunUntil([&] { return fixture.logs.Sink().WithEvent("LogEventPostFailed").size() >= 4; });

  std::vector<std::string> delays;
  for (auto& entry : fixture.logs.Sink().WithEvent("LogEventPostFailed")) {
    delays.push_back(entry.Argument("Delay").value_or("?"));
    EXPECT_EQ(entry.Level, platform::logging::LogLevel::Warning);
    EXPECT_FALSE(entry.Exception.empty());
  }
  EXPECT_EQ(delays, (std::vector<std::string>{"1", "2", "4", "1"}));
  auto requests = server.Requests();
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[3].Target, "/api/agent-runs/a1/events");
  EXPECT_EQ(requests[4].Target, "/api/agent-runs/a2/events");
}

TEST(AgentRunEventQueueTests, DropsTheOldestWhenOneThousandAndOneWaitBehindARetriedEntry) {
  TestHttpServer server;
  // Closing each accepted connection makes "held" fail and stay at the head of the queue while the
  // 1001 entries below are appended behind it.
  server.SetCloseOnAccept(true);
  QueueFixture fixture(server.BaseUrl());
  fixture.queue.Append({"held", Heartbeat("held")});
  fixture.queue.Start(fixture.stop.Token());
  fixture.RunUntil([&] { return server.AcceptedConnections() >= 1; });
  // Appends a0 through a1000 (1001 entries). The expected requests are held, then a1 through
  // a1000, so a0, the oldest waiting entry, is the one dropped.
  for (int i = 0; i <= 1000; ++i) fixture.queue.Append({"a" + std::to_string(i), Heartbeat("s")});
  server.SetCloseOnAccept(false);
  fixture.RunUntil([&] { return server.RequestCount() >= 1001; });

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1001u);
  EXPECT_EQ(requests[0].Target, "/api/agent-runs/held/events");
  EXPECT_EQ(requests[1].Target, "/api/agent-runs/a1/events");
  EXPECT_EQ(requests[1000].Target, "/api/agent-runs/a1000/events");
}

TEST(AgentRunEventQueueTests, StopDuringBackOffEndsWithoutAnotherAttemptOrLine) {
  TestHttpServer server;
  // After a single 503, a 60 s back-off begins. The first log line marks the start of that wait,
  // so the stop arrives mid-back-off; a1 is not retried, a2 is never posted and no further line is
  // written.
  server.Enqueue(ScriptedResponse::WithStatus(503));
  QueueFixture fixture(server.BaseUrl(), {}, {.FirstRetryDelay = 60'000ms, .MaxRetryDelay = 60'000ms});
  fixture.queue.Append({"a1", Heartbeat("s")});
  fixture.queue.Append({"a2", Heartbeat("s")});
  fixture.queue.Start(fixture.stop.Token());
  fixture.RunUntil([&] { return fixture.logs.Sink().Count() >= 1; });
  fixture.stop.RequestStop();
  platform::BlockOn(fixture.io, fixture.queue.CloseAsync());

  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(fixture.logs.Sink().Count(), 1u);
  fixture.queue.Append({"late", Heartbeat("s")});  // refused without an error
}

TEST(AgentRunEventQueueTests, StopDuringATokenFetchThatNeverAnswersEndsTheLoop) {
  TestHttpServer server;
  bool asked = false;
  // Marks that it was asked, then waits an hour. The stop must end the loop while it is still
  // inside this token fetch, before any request or log line.
  AccessTokenSource hangs = [&asked]() -> asio::awaitable<std::optional<std::string>> {
    asked = true;
    co_await platform::DelayAsync(std::chrono::hours(1));
    co_return std::nullopt;
  };
  QueueFixture fixture(server.BaseUrl(), hangs);
  fixture.queue.Append({"a1", Heartbeat("s")});
  fixture.queue.Start(fixture.stop.Token());
  fixture.RunUntil([&] { return asked; });
  fixture.stop.RequestStop();
  platform::BlockOn(fixture.io, fixture.queue.CloseAsync());

  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_EQ(fixture.logs.Sink().Count(), 0u);
}

TEST(AgentRunEventQueueTests, BearerTokenIsFetchedPerAttemptAndKeptWhenTokensDisappear) {
  TestHttpServer server;
  server.Enqueue(ScriptedResponse::WithStatus(500));
  int calls = 0;
  // The first call gives "t1", every later call gives no token. The second attempt still carries
  // "Bearer t1", so the last token is kept, and calls == 2 shows one fetch per attempt.
  AccessTokenSource tokens = [&calls]() -> asio::awaitable<std::optional<std::string>> {
    ++calls;
    if (calls == 1) co_return std::optional<std::string>("t1");
    co_return std::nullopt;
  };
  QueueFixture fixture(server.BaseUrl(), tokens);
  fixture.queue.Append({"a1", Heartbeat("s")});
  fixture.queue.Start(fixture.stop.Token());
  fixture.RunUntil([&] { return server.RequestCount() >= 2; });

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer t1");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer t1");
  EXPECT_EQ(calls, 2);
}

TEST(AgentRunEventQueueTests, AgentIdIsOneEncodedPathSegment) {
  struct Case {
    std::string AgentId;
    std::optional<std::string> Url;
  };
  // Unreserved characters pass through unchanged. '/', '?', '#', space, '%', CR and LF are
  // percent-encoded, so the id stays one path segment. ".", ".." and an empty id give no URL at
  // all, and the base's trailing slashes are trimmed.
  const Case cases[] = {
      {"3f2a-9c_x.y~", "http://h/api/agent-runs/3f2a-9c_x.y~/events"},
      {"../x?y#z", "http://h/api/agent-runs/..%2Fx%3Fy%23z/events"},
      {"a b%\r\n", "http://h/api/agent-runs/a%20b%25%0D%0A/events"},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AgentRunEventQueue::EventsUrl("http://h///", c.AgentId), c.Url) << c.AgentId;
}

TEST(AgentRunEventQueueTests, EntryWithoutATargetIsDroppedWithAWarningAndTheNextIsPosted) {
  TestHttpServer server;
  QueueFixture fixture(server.BaseUrl());
  // ".." has no events URL, so this entry is dropped with a LogEventSerializationFailed warning,
  // and a2 becomes the first and only request.
  fixture.queue.Append({"..", Heartbeat("s")});
  fixture.queue.Append({"a2", Heartbeat("s")});
  fixture.queue.Start(fixture.stop.Token());
  fixture.RunUntil([&] { return server.RequestCount() >= 1; });

  auto dropped = fixture.logs.Sink().WithEvent("LogEventSerializationFailed");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Message, "Failed to serialize AgentRunHeartbeat for agent .., dropping event");
  EXPECT_EQ(server.Requests().at(0).Target, "/api/agent-runs/a2/events");
}

}  // namespace
}  // namespace morvantel::daemon

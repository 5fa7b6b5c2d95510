/*
 * Tests a LocalPermissionBridge on the fixture's asio loop, sitting in front of a real
 * ServerConnection to the test hub server. Each test hand-writes HTTP requests on loopback sockets
 * and checks the raw reply, the captured log lines and the RequestPermission calls the server
 * recorded. The fixture holds the hub link and the bridge, and swaps the server's decision handler
 * under a mutex. Port, Token and Route parse the bridge's BaseUrl, so they only work after Start.
 * Tests that need a decision call Connect before Start. The destructor disposes the bridge before
 * the hub link it was built on.
 */
#include "Morvantel.Cli.Daemon/Bridge/LocalPermissionBridge.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Support/AsyncTesting.h"
#include "Support/CapturingLogSink.h"
#include "Support/HubLinkFixture.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"
#include "Support/TestHubServer.h"

namespace morvantel::daemon {
namespace {

namespace asio = boost::asio;
namespace mt = morvantel::testing;
using asio::ip::tcp;
using namespace std::chrono_literals;
using platform::logging::LogLevel;

// Lines() keeps only entries of this category, so the hub link's own lines never count toward the
// bridge's.
constexpr std::string_view Category = LocalPermissionBridge::LogCategory;
// Completion token that hands errors back as tuple elements instead of throwing, so a read ended
// by a close or a reset still returns the bytes it got.
constexpr auto Tuple = asio::as_tuple(asio::use_awaitable);

// What a client got back: the status line's code (0 when nothing came), the head and the body, split at
// the first blank line.
struct Reply {
  // Stays 0 when the raw bytes do not start with "HTTP/1.1 " or are shorter than 12 bytes, for
  // example when the bridge closed without answering.
  int Status = 0;
  std::string Head;
  std::string Body;

  // Walks each CRLF-ended line after the status line and returns the first whose name matches
  // case-insensitively with ": " right after it. For Head "HTTP/1.1 200 OK\r\nContent-Length: 0",
  // the line is "Content-Length: 0", the colon sits at 14 (the name's length), and the result is
  // "0".
  std::optional<std::string> Header(std::string_view name) const {
    for (auto at = Head.find("\r\n"); at != std::string::npos; at = Head.find("\r\n", at + 2)) {
      // For the last line no CRLF follows, so the count taken from npos runs past the end and
      // substr stops at the end of Head.
      const auto line = std::string_view(Head).substr(at + 2, Head.find("\r\n", at + 2) - at - 2);
      const auto colon = line.find(": ");
      if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return std::string(line.substr(colon + 2));
    }
    // An absent header gives nullopt, so EXPECT_EQ against a string fails instead of matching an
    // empty value.
    return std::nullopt;
  }
};

// Without a blank line the whole input becomes Head and Body stays empty. The status is the three
// characters after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
Reply ParseReply(const std::string& raw) {
  Reply reply;
  const auto end = raw.find("\r\n\r\n");
  reply.Head = raw.substr(0, end);
  if (end != std::string::npos) reply.Body = raw.substr(end + 4);
  if (raw.starts_with("HTTP/1.1 ") && raw.size() >= 12) reply.Status = std::stoi(raw.substr(9, 3));
  return reply;
}

// Sends `request` as raw bytes on a new connection and reads until the bridge closes it.
asio::awaitable<Reply> ExchangeAsync(std::uint16_t port, std::string request) {
  // The socket is made on the coroutine's own executor, so the exchange runs on whichever loop
  // spawned it, which is io_ in every test here.
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint bridge(asio::ip::address_v4::loopback(), port);
  co_await socket.async_connect(bridge, asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string raw;
  // Until the bridge closes; an error (a reset) ends the reply as well.
  (void)co_await asio::async_read(socket, asio::dynamic_buffer(raw), Tuple);
  // Errors are not checked: a connect or write failure throws out of the coroutine, while a failed
  // read still yields whatever arrived.
  co_return ParseReply(raw);
}

// Builds a complete request whose Content-Length matches the body. The method parameter lets tests
// send the same route with GET, PUT or a lower-case "post".
std::string Post(std::string_view path, std::string_view body, std::string_view method = "POST") {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
         "application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// The decision shape the test server returns, e.g. DecisionJson("deny") gives {"behavior":"deny"}.
std::string DecisionJson(std::string_view behavior) {
  return R"({"behavior":")" + std::string(behavior) + R"("})";
}

// The exact bytes a hook receives for a plain allow, with no permissions or input attached.
constexpr std::string_view AllowedReply =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";
// The exact bytes for a deny carrying no message; the size denials instead add a "message" field.
constexpr std::string_view Denied =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny"}}})";

// A bridge on a real loop in front of a real hub link, connected to the test hub server unless a test keeps
// it apart. The server answers "RequestPermission" through `decide_` (a void completion by default).
class LocalPermissionBridgeTest : public mt::HubLinkFixture {
 protected:
  // The hub link is only constructed here; nothing connects until a test calls Connect, so tests
  // can run with no hub connection at all.
  LocalPermissionBridgeTest() {
    settings_.Name = "bridge test";
    // Every target other than RequestPermission gets a void completion, so only permission
    // requests reach the test's handler.
    server_.SetInvocationHandler([this](const mt::TestHubRecord& record) {
      if (record.Target() != "RequestPermission") return mt::TestHubReply::Void();
      std::lock_guard lock(decideMutex_);
      // With no handler set, even RequestPermission gets a void completion.
      return decide_ ? decide_(record) : mt::TestHubReply::Void();
    });
    hub_ = std::make_unique<ServerConnection>(io_.get_executor(), settings_, Services(),
                                              logs_.CreateLogger(ServerConnection::LogCategory), timings_);
  }

  // The bridge is created with a reference to *hub_, so it has to be disposed while the hub link
  // still exists.
  ~LocalPermissionBridgeTest() override {
    if (bridge_) Run(bridge_->DisposeAsync());
    // Stops any ConnectAsync still running before the hub link is disposed.
    stop_.RequestStop();
    Run(hub_->DisposeAsync());
    // Keeps the loop running 20 ms more after both disposals.
    Run(platform::DelayAsync(20ms));
  }

  // Can be called again between cases of one test; the new handler applies to the next request the
  // server receives.
  void Decide(std::function<mt::TestHubReply(const mt::TestHubRecord&)> decide) {
    std::lock_guard lock(decideMutex_);
    decide_ = std::move(decide);
  }

  // RunUntil only checks that ConnectAsync finished, within the 20 s guard, not that it succeeded.
  void Connect() {
    auto connected = Spawn(hub_->ConnectAsync(stop_.Token()));
    ASSERT_TRUE(RunUntil([&] { return *connected; }));
  }

  // Replaces any earlier bridge_ without disposing it, so a test that restarts must dispose the
  // old one first, as the token test does.
  LocalPermissionBridge& Start(LocalPermissionBridgeOptions options = {}) {
    bridge_ = std::make_unique<LocalPermissionBridge>(io_.get_executor(), *hub_, logs_.CreateLogger(Category),
                                                      std::move(options));
    // StartAsync is given an empty argument, and the bridge's BaseUrl is read only after it has
    // finished.
    Run(bridge_->StartAsync({}));
    return *bridge_;
  }

  std::uint16_t Port() const {
    const auto& url = bridge_->BaseUrl().value();
    return static_cast<std::uint16_t>(std::stoi(url.substr(17, url.rfind('/') - 17)));
  }
  // The token is everything after the last slash of BaseUrl.
  std::string Token() const {
    const auto& url = bridge_->BaseUrl().value();
    return url.substr(url.rfind('/') + 1);
  }
  // For example "/<token>/claude/permission-request"; the 404 test builds its near misses from
  // this shape.
  std::string Route(std::string_view vendor) const {
    return "/" + Token() + "/" + std::string(vendor) + "/permission-request";
  }

  // Opens a fresh connection for each call and returns only once the connection ends.
  Reply Exchange(std::string request) { return Run(ExchangeAsync(Port(), std::move(request))); }
  Reply Ask(std::string_view vendor, std::string_view body) { return Exchange(Post(Route(vendor), body)); }
  // Asks again (as claude) until the reply is `expected`, for what the bridge does on its own a moment later.
  bool AskUntil(std::string_view body, const std::string& expected) {
    // Each attempt is a whole new request on a new connection. After 1000 replies that differ from
    // `expected` it returns false.
    for (int attempt = 0; attempt < 1000; ++attempt)
      if (Ask("claude", body).Body == expected) return true;
    return false;
  }

  // Only queues the task on io_; later Run or RunUntil calls drive it. The flag is set when it
  // ends, whether normally or by an exception, and is shared so the handler can outlive the
  // caller's scope.
  std::shared_ptr<bool> Spawn(asio::awaitable<void> task) {
    auto done = std::make_shared<bool>(false);
    // The exception is ignored: callers only learn that the task ended.
    asio::co_spawn(io_, std::move(task), [done](std::exception_ptr) { *done = true; });
    return done;
  }
  // The optional stays empty until the exchange ends. An exception, such as a refused connect,
  // becomes a default Reply with Status 0, so tests cannot tell it apart from a close without an
  // answer.
  std::shared_ptr<std::optional<Reply>> SpawnExchange(std::string request) {
    auto reply = std::make_shared<std::optional<Reply>>();
    asio::co_spawn(io_, ExchangeAsync(Port(), std::move(request)),
                   [reply](std::exception_ptr error, Reply r) { *reply = error ? Reply{} : std::move(r); });
    return reply;
  }

  // Hands the task to platform::BlockOn on io_ and returns its value; every blocking step in these
  // tests goes through here.
  template <class T>
  T Run(asio::awaitable<T> task) {
    return platform::BlockOn(io_, std::move(task));
  }
  // The guard only keeps a broken test from hanging.
  bool RunUntil(std::function<bool()> condition, std::chrono::milliseconds guard = 20s) {
    // Returns false instead of hanging when the condition is still unmet after the guard.
    return Run(mt::WaitUntilAsync(std::move(condition), guard));
  }

  // Filters by event name first, then by the bridge's category, keeping the capture order.
  std::vector<mt::CapturedLogEntry> Lines(std::string_view eventName) const {
    std::vector<mt::CapturedLogEntry> lines;
    for (auto& entry : logs_.Sink().WithEvent(eventName))
      if (entry.Category == Category) lines.push_back(entry);
    return lines;
  }
  // A copy of the server's records at the moment of the call, so tests call it again to see later
  // requests.
  std::vector<mt::TestHubRecord> Asked() const { return server_.InvocationsOf("RequestPermission"); }

  // Serialises Decide with the server's invocation handler, which reads decide_ under the same
  // lock.
  std::mutex decideMutex_;
  std::function<mt::TestHubReply(const mt::TestHubRecord&)> decide_;  // guarded by decideMutex_
  // Owned here and outlived by nothing that uses it: bridge_ holds a reference to it and is
  // disposed first.
  std::unique_ptr<ServerConnection> hub_;
  // Null until Start; the destructor and the token test dispose it only when it is set.
  std::unique_ptr<LocalPermissionBridge> bridge_;
};

TEST_F(LocalPermissionBridgeTest, RepliesInEachVendorsShapeByteForByte) {
  struct Case {
    std::string_view vendor;
    std::string decision;
    std::string expected;
  };
  // Fields are in snake_case as the server sends them, with key order z before a, which the claude
  // reply must keep.
  const std::string edits =
      R"({"behavior":"allow","apply_permissions":[{"type":"addRules","rules":[1.10,2e3]}],)"
      R"("updated_input":{"z":1,"a":"\u00e9"}})";
  // The same edits decision appears once per vendor, so the only difference in the output is the
  // vendor's shape.
  const Case cases[] = {
      {"claude", edits,
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow",)"
       R"("applyPermissions":[{"type":"addRules","rules":[1.10,2e3]}],"updatedInput":{"z":1,"a":"é"}}}})"},
      {"codex", edits, std::string(AllowedReply)},
      {"claude", DecisionJson("deny"), std::string(Denied)},
      {"codex", DecisionJson("deny"), std::string(Denied)},
  };
  // Connects before starting, so the first request already has a hub link to ask through.
  Connect();
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + " " + c.decision);
    // Captures c by reference; that is fine because Ask returns before the loop moves to the next
    // case.
    Decide([&](const mt::TestHubRecord&) { return mt::TestHubReply::Result(c.decision); });
    const auto reply = Ask(c.vendor, R"({"session_id":"s"})");
    EXPECT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), "application/json");
    // Checks that the length header counts bytes: the é in the claude case is two bytes.
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.expected.size()));
    EXPECT_EQ(reply.Body, c.expected);
  }
}

// The server receives [session_id, tool_name, tool_input, permission_suggestions]. Values are kept
// as written and other fields are dropped. Only the dashes leave the session id.
TEST_F(LocalPermissionBridgeTest, HandsTheRequestToTheServerUnchangedButForTheSessionDashes) {
  struct Case {
    std::string body;
    std::string arguments;
  };
  // Case one keeps 1.50 and a 24-digit integer verbatim and drops "other". Case two turns "s-1"
  // into "s1" and adds a null for the absent suggestions. Case three shows a leading byte-order
  // mark is skipped.
  const Case cases[] = {
      {R"({"session_id":"0b7c6f1e-2d3a-4c5b-8e9f-a1b2c3d4e5f6","tool_name":"Bash",)"
       R"("tool_input":{"command":"ls","n":1.50,"big":123456789012345678901234},)"
       R"("permission_suggestions":[{"type":"setMode"}],"other":true})",
       R"(["0b7c6f1e2d3a4c5b8e9fa1b2c3d4e5f6","Bash",{"command":"ls","n":1.50,"big":123456789012345678901234},)"
       R"([{"type":"setMode"}]])"},
      {R"({"session_id":"s-1","tool_name":null,"tool_input":null})", R"(["s1",null,null,null])"},
      {"\xEF\xBB\xBF"
       R"({"session_id":"bom"})",
       R"(["bom",null,null,null])"},
  };
  // Set before Connect so that no request can reach a handler that is unset.
  Decide([](const mt::TestHubRecord&) { return mt::TestHubReply::Result(DecisionJson("allow")); });
  Connect();
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto before = Asked().size();
    const auto reply = Ask("claude", c.body);
    EXPECT_EQ(reply.Body, AllowedReply);
    ASSERT_EQ(Asked().size(), before + 1);
    // The record compared is the newest one, which is the request just sent.
    EXPECT_EQ(Asked().back().ArgumentsJson(), c.arguments);
  }
}

// Three causes end in the same denial and in one warning per request: no hub link, a failed call,
// or an answer that is not a decision object. The session "ab-cd" shows in the log line as "abcd".
TEST_F(LocalPermissionBridgeTest, DeniesWhenTheServerCannotBeAsked) {
  struct Case {
    std::string name;
    bool connect;
    std::function<mt::TestHubReply(const mt::TestHubRecord&)> decide;
  };
  // The first case has connect false and must come first, since once the hub link is up the loop
  // never disconnects it.
  const Case cases[] = {
      {"no hub connection", false, nullptr},
      {"the hub call fails", true,
       [](const mt::TestHubRecord&) { return mt::TestHubReply::Failure("no such session"); }},
      {"the answer is not a decision", true,
       [](const mt::TestHubRecord&) { return mt::TestHubReply::Result("[1]"); }},
  };
  // Started with no hub connection, so the first case is asked while the link is down.
  Start();
  bool connected = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Connects only once, on the first case that needs it; the later cases reuse that link.
    if (c.connect && !connected) {
      Connect();
      connected = true;
    }
    Decide(c.decide);
    // Clearing per case makes the count exactly two, one for each vendor.
    logs_.Sink().Clear();
    for (std::string_view vendor : {"claude", "codex"}) {
      const auto reply = Ask(vendor, R"({"session_id":"ab-cd","tool_name":"Bash"})");
      EXPECT_EQ(reply.Status, 200);
      EXPECT_EQ(reply.Body, Denied);
    }
    const auto lines = Lines("LogRequestPermissionFailed");
    // Each of the two lines carries a non-empty exception, even for the non-decision answer.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Level, LogLevel::Warning);
    EXPECT_EQ(lines[0].Message,
              "RequestPermission via SignalR failed for session abcd; falling back to deny");
    EXPECT_FALSE(lines[0].Exception.empty());
  }
}

// Behavior must be exactly "allow" or "deny". A missing, null, empty, unknown or differently
// capitalised behavior denies, even when updated_input is present.
TEST_F(LocalPermissionBridgeTest, DecisionWithoutAKnownBehaviorIsADenial) {
  // Each decision here would otherwise carry edits or permissions, so the test shows none of them
  // are applied.
  const std::string decisions[] = {
      R"({"updated_input":{"command":"rm -rf /"}})",
      R"({"behavior":null,"updated_input":{"command":"rm -rf /"}})",
      R"({"behavior":"","apply_permissions":[]})",
      R"({"behavior":"maybe","updated_input":{}})",
      R"({"behavior":"Allow"})",
  };
  Connect();
  Start();
  for (const auto& decision : decisions) {
    SCOPED_TRACE(decision);
    Decide([&](const mt::TestHubRecord&) { return mt::TestHubReply::Result(decision); });
    for (std::string_view vendor : {"claude", "codex"}) {
      const auto reply = Ask(vendor, R"({"session_id":"s"})");
      EXPECT_EQ(reply.Status, 200);
      EXPECT_EQ(reply.Body, Denied);
    }
  }
  // One line per request: five decisions times two vendors gives ten.
  EXPECT_EQ(Lines("LogUnusableDecision").size(), 2 * std::size(decisions));
}

// The route must match exactly: the method "POST", the token in full and in its own case, and a
// lower-case known vendor. No extra, missing or encoded segment and no trailing slash is allowed.
// Each miss gets an empty 404 with no log line, and the server is never asked.
TEST_F(LocalPermissionBridgeTest, AnswersNotFoundOffTheRouteWithoutAskingTheServer) {
  Connect();
  Start();
  const std::string token = Token();
  // The upper-cased token only differs from the real one when the token has letters.
  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string nearMiss = token;
  // Changes only the last character, to '1' if it was '0' and to '0' otherwise, so the length and
  // every other character stay the same.
  nearMiss.back() = nearMiss.back() == '0' ? '1' : '0';
  const std::string body = R"({"session_id":"s"})";
  // Every request carries a valid body, so a 404 can only come from the method or the path.
  const std::string requests[] = {
      Post(Route("claude"), body, "GET"),
      Post(Route("claude"), body, "post"),
      Post(Route("claude"), body, "PUT"),
      Post("/" + upper + "/claude/permission-request", body),
      Post("/" + nearMiss + "/claude/permission-request", body),
      Post("/" + token + "0/claude/permission-request", body),
      Post("/" + token + "/Claude/permission-request", body),
      Post("/" + token + "/gemini/permission-request", body),
      Post("/" + token + "/claude/x/permission-request", body),
      Post("/" + token + "/claude/permission-request/", body),
      Post("/" + token + "/permission-request", body),
      Post("/" + token + "/claude%2Fpermission-request", body),
      Post("/claude/permission-request", body),
      Post("/", body),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    const auto reply = Exchange(request);
    // Comes before any reading of the body or calling of the server, as the empty Asked() below
    // confirms.
    EXPECT_EQ(reply.Status, 404);
    EXPECT_EQ(reply.Header("Content-Length"), "0");
    EXPECT_EQ(reply.Body, "");
  }
  // No request off the route reached the server, even with a valid body.
  EXPECT_TRUE(Asked().empty());
  EXPECT_TRUE(Lines("LogBridgeHandlerError").empty());
  // The query is not part of the route.
  Decide([](const mt::TestHubRecord&) { return mt::TestHubReply::Result(DecisionJson("allow")); });
  // Checks that a query string does not stop the route from matching.
  EXPECT_EQ(Exchange(Post(Route("codex") + "?x=1", body)).Body, AllowedReply);
}

// Bodies that are not JSON or lack a string session_id are refused with 400 and no log line. JSON
// of the wrong shape, such as a non-object or a field of the wrong type, gets 500 and exactly one
// warning. No case reaches the server.
TEST_F(LocalPermissionBridgeTest, UnusableBodiesAreRefusedAndOnlyMisshapenOnesLogged) {
  struct Case {
    std::string body;
    int status;
  };
  // A null session_id gives 400 but a numeric one gives 500, so absence and wrong type end in
  // different statuses.
  const Case cases[] = {
      {"null", 400},
      {"{not json", 400},
      {"", 400},
      {"{}", 400},
      {R"({"session_id":null})", 400},
      {"\xFF\xFE{}", 400},
      {"[]", 500},
      {R"("x")", 500},
      {R"({"session_id":5})", 500},
      {R"({"session_id":"a","tool_name":3})", 500},
  };
  Connect();
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    logs_.Sink().Clear();
    const auto reply = Ask("claude", c.body);
    EXPECT_EQ(reply.Status, c.status);
    EXPECT_EQ(reply.Body, "");
    const auto logged = Lines("LogBridgeHandlerError");
    // Clearing the sink per case makes this count per request.
    EXPECT_EQ(logged.size(), c.status == 500 ? 1u : 0u);
    if (!logged.empty()) {
      EXPECT_EQ(logged[0].Message, "Permission bridge handler error");
      EXPECT_EQ(logged[0].Level, LogLevel::Warning);
    }
  }
  // None of these bodies, even the 500 ones, led to a RequestPermission call.
  EXPECT_TRUE(Asked().empty());
}

// The denial of a request whose body is too large, with its reason.
std::string TooLargeDenial(std::string_view reason) {
  // The caller's reason is placed inside the open parenthesis and must close it itself, e.g. "2000
  // bytes; the daemon takes 1024 at most).".
  return R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny",)"
         R"("message":"The permission request was too large to pass on to the server ()" +
         std::string(reason) + R"("}}})";
}

// A POST whose body comes in chunks of 500 bytes.
std::string ChunkedPost(std::string_view path, std::string_view body) {
  // There is no Content-Length, so the bridge learns the size only while it reads the chunks.
  std::string request =
      "POST " + std::string(path) + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A 2000-byte body makes four 500-byte chunks, each announced as "1f4"; a shorter last chunk
  // gets its own hex size.
  for (std::size_t at = 0; at < body.size(); at += 500) {
    const auto part = body.substr(at, 500);
    char size[16];
    // Chunk sizes are hexadecimal with CRLF, as chunked encoding requires.
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    request += size + std::string(part) + "\r\n";
  }
  // The zero-size chunk and blank line end the body.
  return request + "0\r\n\r\n";
}

std::string PaddedBody(std::string_view sessionId, std::size_t bytes) {
  // The JSON around the padding stays valid, with tool_input a string of 'x'.
  std::string body = R"({"session_id":")" + std::string(sessionId) + R"(","tool_input":")";
  // Pads until the whole body, including its closing quote and brace, is exactly `bytes` long.
  // When `bytes` is below the frame's size, nothing is added and the body comes out longer.
  body.append(bytes - std::min(bytes, body.size() + 2), 'x');
  return body + "\"}";
}

TEST_F(LocalPermissionBridgeTest, OversizedRequestsAreDeniedWithTheirReasonBeforeTheServerIsAsked) {
  // Both limits are 1024 so a 2000-byte body or a 2000-byte header is past them.
  LocalPermissionBridgeOptions options;
  options.Limits.MaxBodyBytes = 1024;
  options.Limits.MaxHeaderBytes = 1024;
  Connect();
  Start(options);
  // A body of exactly 2000 bytes, so the announced Content-Length is 2000.
  const std::string big = PaddedBody("s", 2000);
  // With Content-Length known, the reason gives the exact size; the chunked case can only say
  // "more than".
  const std::string announced = TooLargeDenial("2000 bytes; the daemon takes 1024 at most).");
  // Announced too large: denied on the head, whatever follows.
  EXPECT_EQ(Ask("claude", big).Body, announced);
  // The codex route gets the same denial bytes, so size denials carry the message for both
  // vendors.
  EXPECT_EQ(Ask("codex", big).Body, announced);
  // One that waits for a go-ahead gets the answer in its place, and never has to send its body.
  const std::string waiting = "POST " + Route("claude") +
                              " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2000\r\n\r\n";
  // Receives a 200 with the denial in place of "100 Continue", although no body was ever sent.
  const auto early = Exchange(waiting);
  EXPECT_EQ(early.Status, 200);
  EXPECT_EQ(early.Body, announced);
  // Chunked, so the size shows only while the body is read.
  const auto chunked = Exchange(ChunkedPost(Route("claude"), big));
  EXPECT_EQ(chunked.Status, 200);
  EXPECT_EQ(chunked.Header("Content-Type"), "application/json");
  EXPECT_EQ(chunked.Body, TooLargeDenial("more than 1024 bytes; the daemon takes 1024 at most)."));
  // Four requests were too large: two announced, one expecting continue and one chunked, in that
  // order.
  const auto lines = Lines("LogRequestTooLarge");
  // Only the chunked request was judged after reading, so its line says "more than 1024".
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].Level, LogLevel::Warning);
  EXPECT_EQ(lines[0].Message,
            "A permission request of 2000 bytes is past the bridge's limit of 1024 bytes; answering deny");
  EXPECT_EQ(
      lines[3].Message,
      "A permission request of more than 1024 bytes is past the bridge's limit of 1024 bytes; answering "
      "deny");

  // A single 2000-byte header line exceeds MaxHeaderBytes before the head ends, which gives 431
  // instead of a denial.
  const std::string longHeader = "POST " + Route("claude") +
                                 " HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(2000, 'p') +
                                 "\r\nContent-Length: 2\r\n\r\n{}";
  // An oversized head gets 431 as a plain HTTP status instead of a JSON deny.
  EXPECT_EQ(Exchange(longHeader).Status, 431);
  // A request line that does not parse gets 400.
  EXPECT_EQ(Exchange("GARBAGE\r\n\r\n").Status, 400);
  // Off the route the size is never judged.
  EXPECT_EQ(Exchange(Post("/nope", big)).Status, 404);
  // No size case, nor the 431 or 400 ones, ever asked the server.
  EXPECT_TRUE(Asked().empty());
}

// The bodies of the requests being served share one bound: a request that does not fit beside those
// waiting for a decision is denied, and the room comes back when a request ends, whether it was decided,
// gave up, or dripped in too slowly.
TEST_F(LocalPermissionBridgeTest, RequestsBeingServedShareOneBoundForTheirBodiesAndGiveItBackAtTheirEnd) {
  // One body may be at most 1000 bytes, but all bodies held at once share 1500. The 1 s timeout
  // bounds the slow request further down.
  LocalPermissionBridgeOptions options;
  options.Limits.MaxBodyBytes = 1000;
  // With 900 held, 600 are left: 700 does not fit while 600 does, exactly.
  options.Limits.MaxHeldBodyBytes = 1500;
  options.Limits.IoTimeout = 1s;
  // The "held" session is never answered, so its 900 bytes stay held until its client closes.
  Decide([](const mt::TestHubRecord& record) {
    if (record.ArgumentsJson().starts_with(R"(["held")")) return mt::TestHubReply::NoAnswer();
    return mt::TestHubReply::Result(DecisionJson("allow"));
  });
  Connect();
  Start(options);
  // Builds the no-room denial, e.g. noRoom("700 bytes", 600) says that the waiting requests leave
  // 600.
  const auto noRoom = [](std::string_view size, int room) {
    return TooLargeDenial(std::string(size) + "; the requests waiting for a decision leave " +
                          std::to_string(room) + "). Try again once they are decided.");
  };
  // Waits for the server, holding 900 of the 1500 bytes, until its client gives up.
  tcp::socket held(io_);
  // The socket lives in the test's scope, outside this coroutine, so the connection stays open
  // after Run returns until held.close().
  Run([&]() -> asio::awaitable<void> {
    const tcp::endpoint bridge(asio::ip::address_v4::loopback(), Port());
    co_await held.async_connect(bridge, asio::use_awaitable);
    co_await asio::async_write(held, asio::buffer(Post(Route("claude"), PaddedBody("held", 900))),
                               asio::use_awaitable);
  }());
  // Waiting for the server call means the bridge has read the whole 900-byte body and holds its
  // room.
  ASSERT_TRUE(RunUntil([&] { return Asked().size() == 1; }));

  // Announced 700 against 600 free, so it is denied at once with the room it was offered.
  EXPECT_EQ(Ask("claude", PaddedBody("a", 700)).Body, noRoom("700 bytes", 600));
  // Chunked, so the bridge stops once it has read more than the 600 free bytes, and the reason
  // says "more than 600".
  EXPECT_EQ(Exchange(ChunkedPost(Route("codex"), PaddedBody("b", 700))).Body,
            noRoom("more than 600 bytes", 600));
  // 600 fits exactly into the 600 left and is passed on, so the bound is not strict.
  EXPECT_EQ(Ask("claude", PaddedBody("c", 600)).Body, AllowedReply);
  // Both no-room denials are logged, one for the announced body and one for the chunked body.
  const auto lines = Lines("LogRequestFindsNoRoom");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Level, LogLevel::Warning);
  EXPECT_EQ(lines[0].Message,
            "A permission request of 700 bytes does not fit in the 600 bytes that the requests waiting for a "
            "decision leave of 1500; answering deny");

  // Announces 500 and sends a part: it holds its room only until the request's deadline cuts it off.
  const std::string dripped = Post(Route("claude"), PaddedBody("d", 500));
  // Sends all but the last 400 bytes of a body that announces 500. The announced 500 is reserved,
  // leaving 1500 - 900 - 500 = 100 free.
  auto slow = SpawnExchange(dripped.substr(0, dripped.size() - 400));
  // Too large either way; the room it is told of shows when the slow one's head is in.
  EXPECT_TRUE(AskUntil(PaddedBody("e", 700), noRoom("700 bytes", 100)));
  // The 1 s IoTimeout ends the slow request, closing it without a reply, and its reservation is
  // released.
  ASSERT_TRUE(RunUntil([&] { return slow->has_value(); }));
  // Status 0 means the connection closed with no reply at all.
  EXPECT_EQ((*slow)->Status, 0);
  // After the slow one is cut off, 600 fits again beside the held 900.
  EXPECT_EQ(Ask("claude", PaddedBody("e", 600)).Body, AllowedReply);

  // Closing the held client ends its request, logged as the hook giving up, and frees its 900
  // bytes.
  held.close();
  // A 1000-byte body is the per-body maximum and only fits once the held bytes are gone; AskUntil
  // covers the moment the bridge needs to notice the close.
  EXPECT_TRUE(AskUntil(PaddedBody("f", 1000), std::string(AllowedReply)));
  EXPECT_EQ(Lines("LogHookGaveUp").size(), 1u);
  // Asked: held, c, e at 600 bytes and f; none of the denied requests reached the server.
  EXPECT_EQ(Asked().size(), 4u);
}

TEST_F(LocalPermissionBridgeTest, SilentClientIsCutOffAndHoldsUpNoOther) {
  // Both silent clients are cut off after 1.5 s.
  LocalPermissionBridgeOptions options;
  // One timeout covers clients stopped in the middle of the request line and in the middle of the
  // body.
  options.Limits.IoTimeout = 1500ms;
  Decide([](const mt::TestHubRecord&) { return mt::TestHubReply::Result(DecisionJson("allow")); });
  Connect();
  Start(options);
  // One stops inside the token; the other sends a whole head and part of its 40-byte body.
  const std::string halves[] = {
      "POST /" + Token().substr(0, 10),  // before the token is even complete
      "POST " + Route("claude") + " HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n{\"session_id\"",
  };
  // Their exchanges end only when the bridge closes them, which is how the test sees the timeout.
  std::vector<std::shared_ptr<std::optional<Reply>>> silent;
  // Spawned, not run, so both are connected and stalled while the next Ask is served.
  for (const auto& half : halves) silent.push_back(SpawnExchange(half));
  // Both are connected and waiting while another hook is served in full.
  const auto reply = Ask("claude", R"({"session_id":"s"})");
  // Served in full while both silent connections are still open, so a stalled client does not hold
  // up another.
  EXPECT_EQ(reply.Body, AllowedReply);
  // Neither silent one has ended by the time the full request is answered.
  for (const auto& s : silent) EXPECT_FALSE(s->has_value());
  // Needs no more than the 20 s guard, against the 1.5 s IoTimeout.
  ASSERT_TRUE(RunUntil([&] { return silent[0]->has_value() && silent[1]->has_value(); }));
  for (const auto& s : silent) {
    EXPECT_EQ((*s)->Status, 0);  // closed without a reply
    EXPECT_EQ((*s)->Head, "");
  }
  EXPECT_EQ(Asked().size(), 1u);
}

// The head has a deadline of its own, far shorter than the whole request's; a body that comes later than
// the head's deadline is still read.
TEST_F(LocalPermissionBridgeTest, RequestHeadHasAShorterDeadlineThanTheWholeRequest) {
  // The whole request may take a minute, but the head alone gets 200 ms.
  LocalPermissionBridgeOptions options;
  options.Limits.IoTimeout = 60s;
  // The slow body below arrives 600 ms after its head, three times this deadline.
  options.Limits.HeadTimeout = 200ms;
  Decide([](const mt::TestHubRecord&) { return mt::TestHubReply::Result(DecisionJson("allow")); });
  Connect();
  Start(options);
  // The head never ends with a blank line, so only the head deadline can stop it.
  auto unfinished = SpawnExchange("POST " + Route("claude") + " HTTP/1.1\r\nHost: h\r\n");
  const std::string body = R"({"session_id":"s"})";
  const std::string head = "POST " + Route("claude") +
                           " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n";
  // The head is complete within the deadline and only the body is late.
  const Reply slowBody = Run([&]() -> asio::awaitable<Reply> {
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint bridge(asio::ip::address_v4::loopback(), Port());
    co_await socket.async_connect(bridge, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    // Waits past HeadTimeout but well inside IoTimeout, to show that the head deadline ends once
    // the head is in.
    co_await platform::DelayAsync(600ms);
    co_await asio::async_write(socket, asio::buffer(body), asio::use_awaitable);
    std::string raw;
    (void)co_await asio::async_read(socket, asio::dynamic_buffer(raw), Tuple);
    co_return ParseReply(raw);
  }());
  // The late body was still read and decided.
  EXPECT_EQ(slowBody.Body, AllowedReply);
  // Well within the whole request's minute: only the head's deadline can have ended it.
  ASSERT_TRUE(RunUntil([&] { return unfinished->has_value(); }, 20s));
  // Closed without any reply bytes, as the silent-client test shows for the general timeout.
  EXPECT_EQ((*unfinished)->Status, 0);
  EXPECT_EQ((*unfinished)->Head, "");
}

// Fifty requests wait on the server at once, split between the two vendors. Each one gets its own
// decision, matched by invocation id.
TEST_F(LocalPermissionBridgeTest, FiftyHooksWaitAtOnceAndAllAreAnswered) {
  constexpr int Hooks = 50;
  // The server never answers on its own; the test sends each completion itself below.
  Decide([](const mt::TestHubRecord&) { return mt::TestHubReply::NoAnswer(); });
  Connect();
  Start();
  std::vector<std::shared_ptr<std::optional<Reply>>> replies;
  // Session ids are s0..s49, with odd indices on codex and even on claude.
  for (int i = 0; i < Hooks; ++i)
    replies.push_back(SpawnExchange(
        Post(Route(i % 2 ? "codex" : "claude"), R"({"session_id":"s)" + std::to_string(i) + "\"}")));
  // All fifty reached the server before any decision was sent.
  ASSERT_TRUE(RunUntil([&] { return Asked().size() == Hooks; }));
  // With every hook waiting, the bridge still answers at once.
  EXPECT_EQ(Exchange(Post(Route("gemini"), "{}")).Status, 404);
  // None has been answered yet: each waits for its own completion.
  for (const auto& r : replies) EXPECT_FALSE(r->has_value());

  // Each is answered on its own: allow for even sessions, deny for odd ones.
  for (const auto& asked : Asked()) {
    // The arguments start with ["s followed by the number, e.g. ["s12","...", so the number begins
    // at offset 3.
    const auto arguments = asked.ArgumentsJson();
    // Reads up to the closing quote, so ["s12" gives 12.
    const int session = std::stoi(arguments.substr(3, arguments.find('"', 3) - 3));
    // Odd sessions are denied, and they are also the codex ones, so both vendors get both
    // decisions.
    server_.SendCompletion(asked.InvocationId().value(), DecisionJson(session % 2 ? "deny" : "allow"));
  }
  // Waits until every reply is in, whatever order the completions were handled in.
  ASSERT_TRUE(RunUntil([&] {
    for (const auto& r : replies)
      if (!r->has_value()) return false;
    return true;
  }));
  for (int i = 0; i < Hooks; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*replies[i])->Status, 200);
    // The session parity matches the loop index i, since session i was sent as s<i>.
    EXPECT_EQ((*replies[i])->Body, i % 2 ? Denied : AllowedReply);
  }
}

// With two requests waiting, a third connection gets 503 straight away instead of waiting in line.
// After the two are answered, a new request is served again.
TEST_F(LocalPermissionBridgeTest, ConnectionsBeyondTheLimitAreRefusedNotQueued) {
  LocalPermissionBridgeOptions options;
  // Both places are then held by requests the server does not answer.
  options.Limits.MaxConnections = 2;
  // Neither can finish by itself, so both places stay taken.
  Decide([](const mt::TestHubRecord&) { return mt::TestHubReply::NoAnswer(); });
  Connect();
  Start(options);
  // Exchanges with no answer yet.
  auto first = SpawnExchange(Post(Route("claude"), R"({"session_id":"a"})"));
  auto second = SpawnExchange(Post(Route("claude"), R"({"session_id":"b"})"));
  // Both places are held by requests that have a whole head and are waiting for the server, so
  // neither can be closed to make room.
  ASSERT_TRUE(RunUntil([&] { return Asked().size() == 2; }));
  // Connects, sends nothing and reads: the refusal comes without waiting for a request.
  const auto refused = Exchange("");
  // The 503 is sent without reading a request; Exchange("") wrote nothing.
  EXPECT_EQ(refused.Status, 503);
  EXPECT_EQ(refused.Header("Content-Length"), "0");

  // Sends an allow for both waiting requests, which frees their places.
  for (const auto& asked : Asked())
    server_.SendCompletion(asked.InvocationId().value(), DecisionJson("allow"));
  ASSERT_TRUE(RunUntil([&] { return first->has_value() && second->has_value(); }));
  EXPECT_EQ((*first)->Body, AllowedReply);
  // The new handler answers at once, so the next Ask does not take a place and hold it.
  Decide([](const mt::TestHubRecord&) { return mt::TestHubReply::Result(DecisionJson("allow")); });
  // Taken on a place freed by the answered requests.
  EXPECT_EQ(Ask("codex", R"({"session_id":"c"})").Body, AllowedReply);
}

// Raises the soft limit of open descriptors to at least `wanted` (never lowers it) for the life of the
// object; Raised() says whether the hard limit allowed it.
class ScopedOpenFileLimit {
 public:
  // Only raises the soft limit; the hard limit is never changed.
  explicit ScopedOpenFileLimit(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    // Already high enough: nothing is set or restored, and Raised() is true.
    if (old_.rlim_cur >= wanted) return;
    rlimit raised = old_;
    raised.rlim_cur = wanted;
    // setrlimit fails when `wanted` is above the hard limit for an unprivileged process.
    failed_ = ::setrlimit(RLIMIT_NOFILE, &raised) != 0;
    // Restored in the destructor only when this object changed the limit.
    changed_ = !failed_;
  }
  // Puts back the soft limit read on entry.
  ~ScopedOpenFileLimit() {
    if (changed_) ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
  ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;
  // True when the limit was already enough or was raised.
  bool Raised() const noexcept { return !failed_; }

 private:
  // The limits as they were on entry.
  rlimit old_{};
  // Set only after a successful raise, so the destructor never restores a limit it did not change.
  bool changed_ = false;
  // Set only when setrlimit failed.
  bool failed_ = false;
};

// Local clients that connect and send nothing, each opening a new connection as soon as the bridge ends
// its last one, as a process that wants to starve the bridge does.
struct IdleCrowd {
  // Incremented on connect and decremented once the bridge ends the connection.
  int Open = 0;   // connections held now
  int Ended = 0;  // connections the bridge ended
  bool Stop = false;
  // Pointers to sockets that live in HoldIdleAsync frames; each is erased before its socket is
  // destroyed, so StopAll only reaches live sockets.
  std::vector<tcp::socket*> Held;

  // Setting Stop first keeps the coroutines from connecting again after their socket is closed.
  void StopAll() {
    Stop = true;
    for (auto* socket : Held) {
      boost::system::error_code ignored;
      socket->close(ignored);
    }
  }
};

// Each coroutine keeps one idle connection open at all times: it connects, sends nothing, reads
// until the bridge ends the connection, then connects again. It stops after Stop is set, or for
// good on a failed connect.
asio::awaitable<void> HoldIdleAsync(std::uint16_t port, std::shared_ptr<IdleCrowd> crowd) {
  const tcp::endpoint bridge(asio::ip::address_v4::loopback(), port);
  // Checked only between connections, so a coroutine already holding a socket waits until its read
  // ends.
  while (!crowd->Stop) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connectError] = co_await socket.async_connect(bridge, Tuple);
    // A refused connect ends this coroutine; it does not retry.
    if (connectError) co_return;
    ++crowd->Open;
    // Registered so StopAll can close it; its pointer stays valid while this frame is on this
    // iteration.
    crowd->Held.push_back(&socket);
    std::array<char, 256> sink{};
    // Reads and discards whatever arrives, such as a 503, until the bridge ends the connection.
    for (;;) {
      auto [ec, bytes] = co_await socket.async_read_some(asio::buffer(sink), Tuple);
      // Any read error, end of stream included, means the connection is over.
      if (ec) break;
    }
    // Removed before the socket goes out of scope at the end of the iteration.
    std::erase(crowd->Held, &socket);
    --crowd->Open;
    ++crowd->Ended;
  }
}

// A thousand idle connections are held and reopened at once. The test requires that all 20 hooks,
// sent one at a time, are decided, and that some idle connections were ended to make room.
TEST_F(LocalPermissionBridgeTest, HooksAreAnsweredWhileAThousandIdleConnectionsAreHeldAndReopened) {
  // Both ends of each idle connection are descriptors in this process, hence twice this count plus
  // headroom.
  constexpr int Idle = 1000;
  // Both ends of every connection live in this process.
  ScopedOpenFileLimit files(2 * Idle + 512);
  // The test stops here instead of failing later in accept or connect.
  ASSERT_TRUE(files.Raised()) << "the hard limit of open files (ulimit -Hn) is below " << 2 * Idle + 512;
  Decide([](const mt::TestHubRecord&) { return mt::TestHubReply::Result(DecisionJson("allow")); });
  Connect();
  Start();
  auto crowd = std::make_shared<IdleCrowd>();
  // Detached: the coroutines end only through StopAll or a refused connect.
  for (int i = 0; i < Idle; ++i) asio::co_spawn(io_, HoldIdleAsync(Port(), crowd), asio::detached);
  // Waits until every idle client is connected at the same moment.
  ASSERT_TRUE(RunUntil([&] { return crowd->Open == Idle; }));

  std::vector<int> statuses;
  // Sent one after another, each while all the idle connections are held.
  for (int hook = 0; hook < 20; ++hook) {
    auto reply = SpawnExchange(Post(Route("claude"), R"({"session_id":"s)" + std::to_string(hook) + "\"}"));
    // Each hook gets the fixture's 20 s guard.
    ASSERT_TRUE(RunUntil([&] { return reply->has_value(); }));
    statuses.push_back((*reply)->Status);
    if ((*reply)->Status == 200) {
      EXPECT_EQ((*reply)->Body, AllowedReply) << hook;
    }
  }
  EXPECT_EQ(statuses, std::vector<int>(20, 200));
  EXPECT_EQ(Asked().size(), 20u);
  // At least one idle connection must have been ended by the bridge.
  EXPECT_GT(crowd->Ended, 0) << "the idle connections made room";
  // Closes the idle sockets and stops reconnects before the fixture tears down the bridge.
  crowd->StopAll();
}

// A connection already answered without the handler gives way first, then those that have not sent a
// whole request head, the oldest first; a hook waiting for the server's decision keeps its place.
TEST_F(LocalPermissionBridgeTest, FullBridgeClosesAnsweredConnectionsThenTheOldestWithoutARequestHead) {
  // Four places: the waiting hook, the answered 404 connection, the silent one and the unfinished
  // one fill the bridge.
  LocalPermissionBridgeOptions options;
  // Each new hook then has to close one of them to get a place.
  options.Limits.MaxConnections = 4;
  // The "waiting" session is never answered, so its place stays held by a hook waiting on the
  // server.
  Decide([](const mt::TestHubRecord& record) {
    if (record.ArgumentsJson().starts_with(R"(["waiting")")) return mt::TestHubReply::NoAnswer();
    return mt::TestHubReply::Result(DecisionJson("allow"));
  });
  Connect();
  Start(options);
  // Takes the first place and keeps it until the server is told to decide at the end.
  auto waiting = SpawnExchange(Post(Route("claude"), R"({"session_id":"waiting"})"));
  ASSERT_TRUE(RunUntil([&] { return Asked().size() == 1; }));
  // Refused on its request line and answered at once; it reads the answer and keeps its connection, so the
  // bridge waits for the body it announced.
  struct Held {
    std::string Answer;
    std::unique_ptr<tcp::socket> Socket;
  };
  // Shared with the detached coroutine so the socket outlives it and its connection stays open.
  auto answered = std::make_shared<Held>();
  // Sends a head off the route, announcing 100 body bytes it never sends, and keeps the socket
  // open.
  asio::co_spawn(
      io_,
      [port = Port(), answered]() -> asio::awaitable<void> {
        answered->Socket = std::make_unique<tcp::socket>(co_await asio::this_coro::executor);
        auto& socket = *answered->Socket;
        const tcp::endpoint bridge(asio::ip::address_v4::loopback(), port);
        co_await socket.async_connect(bridge, asio::use_awaitable);
        // The Content-Length of 100 is announced but no body follows, so the bridge is still
        // waiting for it after the 404.
        const std::string head = "POST /nope HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
        std::string raw;
        (void)co_await asio::async_read_until(socket, asio::dynamic_buffer(raw), "\r\n\r\n", Tuple);
        // Only the status line is kept; the connection stays open after it.
        answered->Answer = raw.substr(0, raw.find("\r\n"));
      },
      asio::detached);
  // The bridge has answered it, and the connection still holds a place.
  ASSERT_TRUE(RunUntil([&] { return !answered->Answer.empty(); }));
  EXPECT_EQ(answered->Answer, "HTTP/1.1 404 Not Found");
  // A head that never ends, so this connection counts as one without a whole request head.
  const std::string unfinishedHead = "POST " + Route("claude") + " HTTP/1.1\r\nHost: h\r\n";
  // Connected after the answered one and before the unfinished one, so it is the older of the two
  // without a head.
  auto silent = SpawnExchange("");
  auto unfinished = SpawnExchange(unfinishedHead);

  // Connections are accepted in the order they were made.
  EXPECT_EQ(Ask("claude", R"({"session_id":"first"})").Body, AllowedReply);
  // The answered 404 connection gave way for "first", so the silent one is still open.
  EXPECT_FALSE(silent->has_value());

  // Each time the bridge is full again, with a newer silent connection.
  auto newer = SpawnExchange("");
  // Full again: waiting, silent, unfinished and newer; the oldest without a head, silent, gives
  // way.
  EXPECT_EQ(Ask("claude", R"({"session_id":"second"})").Body, AllowedReply);
  // Closed with a 503 and not just dropped.
  ASSERT_TRUE(RunUntil([&] { return silent->has_value(); }));
  EXPECT_EQ((*silent)->Status, 503);
  EXPECT_FALSE(unfinished->has_value());

  // Now waiting, unfinished, newer and newest fill the four places.
  auto newest = SpawnExchange("");
  // The unfinished one is the oldest without a head, older than newer and newest, so it is the one
  // closed.
  EXPECT_EQ(Ask("codex", R"({"session_id":"third"})").Body, AllowedReply);
  ASSERT_TRUE(RunUntil([&] { return unfinished->has_value(); }));
  EXPECT_EQ((*unfinished)->Status, 503);
  EXPECT_FALSE(newer->has_value());
  EXPECT_FALSE(newest->has_value());

  // The hook waiting for the server was never chosen, even while it was the oldest connection.
  EXPECT_FALSE(waiting->has_value());
  // Asked() holds the waiting hook's call first, since it was the first request to reach the
  // server.
  server_.SendCompletion(Asked().front().InvocationId().value(), DecisionJson("allow"));
  ASSERT_TRUE(RunUntil([&] { return waiting->has_value(); }));
  EXPECT_EQ((*waiting)->Body, AllowedReply);
}

// The one place is held by a hook waiting for the server; once that hook closes its connection the next
// one gets the place, and the first one's late decision goes nowhere.
TEST_F(LocalPermissionBridgeTest, HookThatClosesItsConnectionGivesUpItsPlaceWithADebugLineOnly) {
  // One place: the hook for "gone" must give it up before anyone else is served.
  LocalPermissionBridgeOptions options;
  // A second hook can only be served after the first has given its place back.
  options.Limits.MaxConnections = 1;
  // Only the "gone" request is left unanswered, so its hook must hold on until it closes.
  Decide([](const mt::TestHubRecord& record) {
    if (record.ArgumentsJson().starts_with(R"(["gone")")) return mt::TestHubReply::NoAnswer();
    return mt::TestHubReply::Result(DecisionJson("allow"));
  });
  Connect();
  Start(options);
  // The socket is destroyed when this coroutine returns, which closes the connection while the
  // server is still deciding.
  Run([&]() -> asio::awaitable<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint bridge(asio::ip::address_v4::loopback(), Port());
    co_await socket.async_connect(bridge, asio::use_awaitable);
    const auto request = Post(Route("claude"), R"({"session_id":"gone"})");
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    // Closes only after the request reached the server, so the bridge sees a hook giving up and
    // not an unfinished request.
    co_await mt::WaitUntilAsync([&] { return Asked().size() == 1; });
  }());
  // The bridge noticed the close before the next request is sent.
  ASSERT_TRUE(RunUntil([&] { return !Lines("LogHookGaveUp").empty(); }));
  // Proves the freed place went to the next hook.
  EXPECT_EQ(Ask("claude", R"({"session_id":"next"})").Body, AllowedReply);
  // The first record is gone's call, asked before "next".
  const auto lateId = Asked().front().InvocationId().value();
  // A completion for a call whose hook has left.
  server_.SendCompletion(lateId, DecisionJson("allow"));
  // The hub link drops it with an unknown-completion line, so the late decision reaches no client.
  ASSERT_TRUE(RunUntil([&] { return !logs_.Sink().WithEvent("LogUnknownCompletion").empty(); }))
      << "the late decision is dropped with a debug line of the hub link";
  EXPECT_EQ(logs_.Sink().WithEvent("LogUnknownCompletion")[0].Level, LogLevel::Debug);
  EXPECT_EQ(Ask("codex", R"({"session_id":"after"})").Body, AllowedReply);

  // Only one hook gave up; "next" and "after" finished normally.
  const auto gaveUp = Lines("LogHookGaveUp");
  ASSERT_EQ(gaveUp.size(), 1u);
  EXPECT_EQ(gaveUp[0].Level, LogLevel::Debug);
  EXPECT_EQ(gaveUp[0].Message,
            "The hook for session gone closed its connection before the server decided; its request was "
            "dropped");
  // A hook giving up is not logged as a failed server call.
  EXPECT_TRUE(Lines("LogRequestPermissionFailed").empty());
}

// The client sends only the head with Expect: 100-continue and waits for the interim reply before
// sending the body.
TEST_F(LocalPermissionBridgeTest, ClientThatExpectsContinueGetsItBeforeSendingItsBody) {
  Decide([](const mt::TestHubRecord&) { return mt::TestHubReply::Result(DecisionJson("allow")); });
  Connect();
  Start();
  const std::string body = R"({"session_id":"s"})";
  const Reply reply = Run([&]() -> asio::awaitable<Reply> {
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint bridge(asio::ip::address_v4::loopback(), Port());
    co_await socket.async_connect(bridge, asio::use_awaitable);
    const std::string head = "POST " + Route("claude") + " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n" +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    // Reads only up to the end of the interim reply's head.
    std::string interim;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(interim), "\r\n\r\n", asio::use_awaitable);
    // Any other interim status gives an empty Reply, so the status check below fails.
    if (!interim.starts_with("HTTP/1.1 100 ")) co_return Reply{};
    // The body is sent only after the 100 arrived.
    co_await asio::async_write(socket, asio::buffer(body), asio::use_awaitable);
    std::string raw;
    (void)co_await asio::async_read(socket, asio::dynamic_buffer(raw), Tuple);
    co_return ParseReply(raw);
  }());
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Body, AllowedReply);
}

TEST_F(LocalPermissionBridgeTest, EachStartDrawsAFreshTokenThatNoLogLineShows) {
  // "http://127.0.0.1:<port>/<32 lower-case hex digits>"
  const auto hasShape = [](const std::string& url) {
    // The token is what follows the last slash, as in Token().
    const auto slash = url.rfind('/');
    const auto token = url.substr(slash + 1);
    // slash > 17 requires at least one port digit between the host and the token.
    return url.starts_with("http://127.0.0.1:") && slash > 17 &&
           url.substr(17, slash - 17).find_first_not_of("0123456789") == std::string::npos &&
           token.size() == 32 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  // Two starts, so the two tokens can be compared.
  std::vector<std::string> tokens;
  for (int run = 0; run < 2; ++run) {
    // Disposes the first bridge before the second start; on the first run bridge_ is still null.
    if (bridge_) Run(bridge_->DisposeAsync());
    Start();
    // Checked on each start, before its token is stored.
    ASSERT_TRUE(hasShape(*bridge_->BaseUrl())) << *bridge_->BaseUrl();
    tokens.push_back(Token());
  }
  // Two tokens that differ show the token is drawn at start and not fixed.
  EXPECT_NE(tokens[0], tokens[1]);
  const auto started = Lines("LogBridgeStarted");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].Level, LogLevel::Information);
  // Port() is read from the second bridge, which is the one this line is about.
  EXPECT_EQ(started[1].Message,
            "Local permission bridge listening on http://127.0.0.1:" + std::to_string(Port()) + "/***");
  // A denied request logs too; none of it may carry the token.
  Ask("claude", R"({"session_id":"s"})");
  // Every captured line is checked, the hub link's too, against both tokens.
  for (const auto& entry : logs_.Sink().Entries())
    for (const auto& token : tokens) EXPECT_EQ(entry.Message.find(token), std::string::npos) << entry.Message;
}

// ChoosePort receives each bind attempt's number, counted from 1. While the port is taken, the
// bridge logs a retry warning and tries again. After eight failed attempts StartAsync fails with
// LoopbackListenError and BaseUrl stays empty.
TEST_F(LocalPermissionBridgeTest, BindRetriesWhileTheAddressIsInUseThenGivesUp) {
  // Holds a loopback port for the whole test, so any attempt given that port fails.
  tcp::acceptor taken(io_, {asio::ip::address_v4::loopback(), 0});
  const auto takenPort = taken.local_endpoint().port();
  struct Case {
    int takenAttempts;
    bool starts;
  };
  // Seven taken attempts leave the eighth free; eight leave none.
  for (const Case c : {Case{7, true}, Case{8, false}}) {
    SCOPED_TRACE(c.takenAttempts);
    logs_.Sink().Clear();
    std::vector<int> attempts;
    LocalPermissionBridgeOptions options;
    // Returning 0 lets the system pick a free port, so the first attempt past takenAttempts binds.
    options.ChoosePort = [&](int attempt) -> std::uint16_t {
      attempts.push_back(attempt);
      // Case {7, true}: attempts 1..7 get the taken port and attempt 8 gets 0.
      return attempt <= c.takenAttempts ? takenPort : 0;
    };
    bridge_ = std::make_unique<LocalPermissionBridge>(io_.get_executor(), *hub_, logs_.CreateLogger(Category),
                                                      options);
    // FailureOf turns the failure into a value; it is null when the start succeeded.
    const auto failure = Run(mt::FailureOf(bridge_->StartAsync({})));
    const auto retries = Lines("LogBindRetry");
    // Seven retry lines in both cases: in the failing case the eighth attempt gives up without
    // one.
    ASSERT_EQ(retries.size(), 7u);
    EXPECT_EQ(retries[6].Level, LogLevel::Warning);
    EXPECT_TRUE(retries[6].Message.starts_with("Local permission bridge bind attempt 7 on port " +
                                               std::to_string(takenPort) + " failed: "))
        << retries[6].Message;
    EXPECT_TRUE(retries[6].Message.ends_with(" — retrying"));
    // Eight calls either way, the last one the successful bind or the final failure.
    EXPECT_EQ(attempts.size(), 8u);
    // The failure is null only in the case that started.
    EXPECT_EQ(failure == nullptr, c.starts);
    EXPECT_EQ(bridge_->BaseUrl().has_value(), c.starts);
    if (!c.starts) {
      // Giving up surfaces as the loopback listen error and not as some other exception.
      EXPECT_TRUE(mt::Holds<platform::http::LoopbackListenError>(failure));
    }
    Run(bridge_->DisposeAsync());
    bridge_.reset();
  }
}

// Stopping answers the waiting hook with a deny, and afterwards the port refuses connections.
TEST_F(LocalPermissionBridgeTest, StopDeniesTheHooksStillWaitingAndClosesThePort) {
  Decide([](const mt::TestHubRecord&) { return mt::TestHubReply::NoAnswer(); });
  Connect();
  Start();
  const auto port = Port();
  auto waiting = SpawnExchange(Post(Route("claude"), R"({"session_id":"s"})"));
  ASSERT_TRUE(RunUntil([&] { return Asked().size() == 1; }));
  // Stop runs while the server still holds the request unanswered.
  Run(bridge_->StopAsync({}));
  ASSERT_TRUE(RunUntil([&] { return waiting->has_value(); }));
  // The plain deny, with no message, as when the server cannot be asked.
  EXPECT_EQ((*waiting)->Body, Denied);
  // The connect to the old port now fails, so ExchangeAsync throws and FailureOf catches it.
  const auto refused = Run(mt::FailureOf(ExchangeAsync(port, Post(Route("claude"), "{}"))));
  EXPECT_NE(refused, nullptr);
}

// A child started by the daemon must not inherit the bridge's sockets: it would keep the port open.
TEST_F(LocalPermissionBridgeTest, ListenerAndConnectionsAreClosedOnExec) {
  // The request stays unanswered, so its accepted connection is still open while descriptors are
  // counted.
  Decide([](const mt::TestHubRecord&) { return mt::TestHubReply::NoAnswer(); });
  Connect();
  Start();
  // Keeps one accepted connection open on the bridge's side.
  auto waiting = SpawnExchange(Post(Route("claude"), R"({"session_id":"s"})"));
  ASSERT_TRUE(RunUntil([&] { return Asked().size() == 1; }));
  // Counts bridge sockets so that a listener or connection the scan failed to see shows as a
  // miscount.
  int bridgeSockets = 0;
  // Scans the descriptors from 3 up; 0 to 2 are the standard streams.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // getsockname fails on descriptors that are not sockets, and non-IPv4 sockets are skipped.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
      continue;
    // Only sockets whose local port is the bridge's port are checked.
    if (ntohs(local.sin_port) != Port()) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    // The client's own socket has another local port; what is left is the listener and the accepted one.
    ++bridgeSockets;
    // Every bridge socket found must carry close-on-exec.
    EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
  }
  // Exactly the listener and the one accepted connection.
  EXPECT_EQ(bridgeSockets, 2);
}

}  // namespace
}  // namespace morvantel::daemon

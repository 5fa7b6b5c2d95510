#pragma once
// A scriptable hub server on 127.0.0.1 (port chosen by the system) that speaks the real protocol byte for
// byte: negotiate (version 1 and 0, redirects, errors), the WebSocket upgrade with `id` checks (404 for
// an unknown id, 409 for a second socket), the JSON handshake, record framing, completions for the
// client's invocations, invocations of its own with and without ids, pings, Close with and without
// allowReconnect, dropped connections and peers that hang. Plain ws, or wss with a certificate made at
// test time (TestCertificates.h).
//
// It runs on a thread of its own; every method here is thread-safe. Actions are posted to that thread,
// observations are snapshots. Tests wait for what the server saw with WaitUntilAsync.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Platform/Json/JsonValue.h"

namespace morvantel::testing {

// How the server answers an invocation of the client that carries an id.
struct TestHubReply {
  enum class Kind { Void, Result, Error, None };
  Kind What = Kind::Void;
  std::string Json;   // Result: the encoded result
  std::string Error;  // Error: the text

  static TestHubReply Void() { return {}; }
  static TestHubReply Result(std::string json) { return {Kind::Result, std::move(json), {}}; }
  static TestHubReply Failure(std::string error) { return {Kind::Error, {}, std::move(error)}; }
  static TestHubReply NoAnswer() { return {Kind::None, {}, {}}; }
};

// One record the server received after the handshake.
struct TestHubRecord {
  int Connection = 0;  // index of the WebSocket connection, 0 for the first
  std::string Text;    // as received, without the separator
  platform::json::JsonValue Value;
  std::chrono::steady_clock::time_point ReadAt;  // when the read that completed it returned

  int Type() const;
  std::string Target() const;
  std::optional<std::string> InvocationId() const;
  // The `arguments` array as JSON text ("" when absent).
  std::string ArgumentsJson() const;
};

// Answers the daemon's liveness ping with yes, as a server that knows the daemon does, and leaves every
// other invocation to `others` (a void answer when there is none). Without the yes the daemon reconnects
// every 7 s, replays every agent and fails what it sends meanwhile.
inline std::function<TestHubReply(const TestHubRecord&)> AnsweringThePing(
    std::function<TestHubReply(const TestHubRecord&)> others = {}) {
  return [others = std::move(others)](const TestHubRecord& record) {
    if (record.Target() == "DaemonPing") return TestHubReply::Result("true");
    return others ? others(record) : TestHubReply::Void();
  };
}

struct TestHubRequest {
  std::string Method;
  std::string Target;                          // path and query as received
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  std::string Header(const std::string& lowerName) const;
};

struct TestHubOptions {
  // The IPv4 address listened on (and named in the URLs), read when the server is made only: another than
  // loopback for a daemon in a network namespace of its own.
  std::string ListenAddress = "127.0.0.1";
  std::string HubPath = "/hubs/sessions";
  // Both set: the server speaks TLS.
  std::string CertFile;
  std::string KeyFile;

  unsigned NegotiateStatus = 200;  // anything else: that status with an empty body
  std::string NegotiateError;      // non-empty: 200 with {"error": ...}
  // Pause before answering each negotiate of the hub (a server that is slow to take connections).
  std::chrono::milliseconds NegotiateDelay{0};
  // Non-empty: negotiates of HubPath are redirected there ({"url", "accessToken"}); the target path is
  // served too.
  std::string RedirectUrl;
  std::string RedirectAccessToken;
  bool OfferWebSockets = true;
  // Connection tokens like a real server's (URL-safe), or ones holding "/+=&" that a client must
  // percent-encode in the WebSocket URL ("tok/1+x=&y").
  bool TokensNeedEncoding = false;

  // The server's renewal of a sign-in, POST "/auth/refresh": answered with this status and JSON body, or
  // with the connection dropped before any answer.
  unsigned RefreshStatus = 404;
  std::string RefreshBody;
  bool RefreshDropped = false;

  bool AnswerHandshake = true;  // false: never answer the handshake
  std::string HandshakeError;   // non-empty: answer with this error and close
  std::string AfterHandshake;   // raw text sent in the same WebSocket message as the handshake answer

  std::chrono::milliseconds PingInterval{0};  // 0: the server never pings
  std::chrono::milliseconds ReadDelay{0};     // pause before reading each message (a slow reader)
  std::uint64_t ReadBytesPerSecond = 0;       // non-zero: messages are read at about this rate (a slow link)
  // Non-zero: the kernel's receive buffer of every connection, as SO_RCVBUF sets it (with ReadBytesPerSecond,
  // a slow link whose window stays small). Read when the server is made only.
  int ReceiveBufferBytes = 0;
  bool HangOnClientClose = false;  // after the client's Close record, stop reading: the close handshake hangs
  // Non-zero: a record longer than this (its separator included) ends its connection as a SignalR server's
  // message size limit does: the record is kept unanswered, then a Close record with "Connection closed
  // with an error." that allows a reconnect, and the WebSocket close.
  std::size_t MaxMessageBytes = 0;
  // False: records are counted (RecordCount) and answered but not kept, for long runs of output.
  bool KeepTranscript = true;
};

class TestHubServer {
 public:
  explicit TestHubServer(TestHubOptions options = {});
  ~TestHubServer();
  TestHubServer(const TestHubServer&) = delete;
  TestHubServer& operator=(const TestHubServer&) = delete;

  unsigned short Port() const;
  // "http://127.0.0.1:P" or "https://127.0.0.1:P".
  std::string BaseUrl() const;
  // BaseUrl() + HubPath.
  std::string Url() const;

  // Changes options for requests and connections that start afterwards.
  void Configure(const std::function<void(TestHubOptions&)>& change);
  // Answers the client's invocations with an id (default: a void completion). Runs on the server thread.
  void SetInvocationHandler(std::function<TestHubReply(const TestHubRecord&)> handler);
  // Sees every record the client sends, as it arrives, kept or not (for measurements over long runs). Runs on
  // the server thread.
  void SetRecordObserver(std::function<void(const TestHubRecord&)> observer);
  // Sees the text of every WebSocket message the server sends, just before it is written (for timing round
  // trips from the wire rather than from the caller's thread). Runs on the server thread.
  void SetSendObserver(std::function<void(const std::string&)> observer);

  // Actions on a WebSocket connection: by index, or -1 for the newest one still open.
  void SendRaw(std::string text, int connection = -1);
  // The Invocation record that SendInvocation sends, for a caller that puts it together ahead of time.
  static std::string InvocationRecord(const std::string& target, const std::string& argumentsJson,
                                      const std::optional<std::string>& invocationId = std::nullopt);
  void SendInvocation(const std::string& target, const std::string& argumentsJson,
                      std::optional<std::string> invocationId = std::nullopt, int connection = -1);
  void SendCompletion(const std::string& invocationId, std::optional<std::string> resultJson,
                      std::optional<std::string> error = std::nullopt, int connection = -1);
  // The Close record, then the WebSocket close, as a real server ends a connection.
  void SendClose(std::optional<std::string> error = std::nullopt,
                 std::optional<bool> allowReconnect = std::nullopt, int connection = -1);
  // Drops the TCP connection without any close.
  void Drop(int connection = -1);

  std::vector<TestHubRecord> Records() const;
  // Records received so far, kept or not.
  std::size_t RecordCount() const;
  std::vector<TestHubRecord> RecordsOfType(int type) const;
  std::vector<TestHubRecord> InvocationsOf(const std::string& target) const;
  // Every plain HTTP request: negotiates, the agent-run events posted to "/api/agent-runs/<id>/events"
  // (answered 200) and sign-in renewals.
  std::vector<TestHubRequest> Negotiates() const;
  std::vector<TestHubRequest> Upgrades() const;
  // Connections whose handshake completed; the open ones among them.
  int ConnectionCount() const;
  int OpenConnectionCount() const;
  // The handshake request text of each connection.
  std::vector<std::string> Handshakes() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Polls `condition` from the awaiting coroutine until it holds or `timeout` passes; answers whether it
// held. The time-out only guards against a hang.
boost::asio::awaitable<bool> WaitUntilAsync(std::function<bool()> condition,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace morvantel::testing

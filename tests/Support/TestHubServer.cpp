/*
 * Emulates a hub server on its own io thread: clients negotiate over HTTP, then upgrade to a
 * WebSocket that carries text records, each ended by Rs. ServeHttpAsync reads each HTTP request
 * and sends upgrades to CheckUpgrade, which accepts only the hub path with an issued, unused
 * token; everything else goes to Negotiate, which answers from the current options. A
 * WebSocketConnection reads the client's handshake and answers or withholds it. Only then does it
 * join State::Connections, where test-thread calls find it by index and post their sends to the io
 * thread. State holds everything shared under one mutex.
 */
#include "TestHubServer.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "Morvantel.Platform/Http/TcpSockets.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"
#include "Morvantel.Platform/Net/AnyStream.h"

namespace morvantel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = platform::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using platform::net::AnyStream;

namespace {

// as_tuple returns errors as an error_code instead of throwing, so each await checks `ec` itself.
constexpr auto Tuple = asio::as_tuple(asio::use_awaitable);
// Ends every text record in both directions; a record's text is everything before this character.
constexpr char Rs = '\x1e';

// Lowers ASCII letters only, which produces the lowercase keys that Describe stores.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Each %XX becomes one byte, and a '%' with fewer than two characters after it is copied as is.
// '+' stays a plus, so "a%2Fb+c" gives "a/b+c".
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex(text.substr(i + 1, 2));
      out += static_cast<char>(std::stoi(hex, nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns everything before the first '?', or the whole target when there is no '?'.
std::string PathOf(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

// Returns the decoded value of the first pair whose raw key matches exactly. A key with no '='
// yields an empty string, and no query or no match yields none. For example, "/hub?id=a%2Bb&x"
// with key "id" gives "a+b".
std::optional<std::string> QueryParam(std::string_view target, std::string_view key) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key)
      return PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The path of an absolute URL ("http://h:p/a/b?x" → "/a/b").
std::string UrlPath(const std::string& url) {
  // Without "://", the search for '/' starts at 0; with no '/' at all, the result is "/".
  const std::size_t scheme = url.find("://");
  const std::size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (slash == std::string::npos) return "/";
  return PathOf(url.substr(slash));
}

// Headers are keyed by lowercase name, so a repeated header keeps only its last value. The body is
// copied only for string bodies.
template <class Body>
TestHubRequest Describe(const http::request<Body>& request) {
  TestHubRequest seen;
  seen.Method = std::string(request.method_string());
  seen.Target = std::string(request.target());
  for (const auto& field : request) seen.Headers[Lower(field.name_string())] = std::string(field.value());
  if constexpr (std::is_same_v<Body, http::string_body>) seen.Body = request.body();
  return seen;
}

std::string JsonText(const std::string& text) {
  std::string out;
  json::AppendJsonString(out, text);
  return out;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------------

int TestHubRecord::Type() const {
  // Anything that is not an object with an integer "type" gives -1, including text that failed to
  // parse.
  if (const auto* object = Value.IfObject())
    if (const auto* type = object->Find("type"))
      if (auto number = type->TryGetInt64()) return static_cast<int>(*number);
  return -1;
}

std::string TestHubRecord::Target() const {
  if (const auto* object = Value.IfObject())
    if (const auto* target = object->Find("target"); target && target->IsString()) return target->AsString();
  return {};
}

std::optional<std::string> TestHubRecord::InvocationId() const {
  if (const auto* object = Value.IfObject())
    if (const auto* id = object->Find("invocationId"); id && id->IsString()) return id->AsString();
  return std::nullopt;
}

// Serialized again from the parsed value rather than cut out of Text.
std::string TestHubRecord::ArgumentsJson() const {
  if (const auto* object = Value.IfObject())
    if (const auto* arguments = object->Find("arguments")) return json::WriteJson(*arguments);
  return {};
}

// Expects a lowercase name, since Describe lowercases the keys. A missing header and an empty one
// both give an empty string.
std::string TestHubRequest::Header(const std::string& lowerName) const {
  auto it = Headers.find(lowerName);
  return it == Headers.end() ? std::string() : it->second;
}

// ---- server state -------------------------------------------------------------------------------------

class TestHubConnection {
 public:
  virtual ~TestHubConnection() = default;
  // Server thread only.
  virtual void Send(std::string text) = 0;
  virtual void CloseGracefully() = 0;
  virtual void Drop() = 0;

  // This connection's position in State::Connections, which is the number tests pass to reach it.
  // It is set when the connection registers after its handshake.
  int Index = 0;
  // Atomic because test-thread reads, such as OpenConnectionCount, race with writes on the io
  // thread.
  std::atomic<bool> Open{true};
};

// Everything the io thread and the test threads share. Members from Mutex on may be touched only
// while holding it.
struct TestHubServer::State {
  // Destroyed after everything else here except the TLS context: pending coroutines (and the sockets they
  // own) end with it.
  std::optional<ssl::context> Tls;
  asio::io_context Io;
  tcp::acceptor Acceptor{Io};
  std::thread Thread;
  unsigned short Port = 0;
  std::string Address;

  mutable std::mutex Mutex;  // guards everything below
  TestHubOptions Options;
  std::function<TestHubReply(const TestHubRecord&)> Handler;
  std::function<void(const TestHubRecord&)> Observer;
  std::function<void(const std::string&)> SendObserver;
  std::vector<TestHubRecord> Records;
  std::vector<TestHubRequest> Negotiates;
  std::vector<TestHubRequest> Upgrades;
  std::vector<std::string> Handshakes;
  std::map<std::string, std::string> IssuedTokens;  // connection token → connection id
  // Tokens already used by an upgrade; a second upgrade with the same token is refused with 409.
  std::set<std::string> UsedTokens;
  int NegotiateCount = 0;
  // Counts every record received, kept or not, so RecordCount still works with KeepTranscript off.
  std::size_t RecordTotal = 0;
  // Only grows while running, so indexes stay valid. Closed connections stay listed with Open
  // false.
  std::vector<std::shared_ptr<TestHubConnection>> Connections;

  TestHubOptions OptionsSnapshot() const {
    std::lock_guard lock(Mutex);
    return Options;
  }

  // A non-negative index picks that entry, open or not, or null when out of range. A negative
  // index picks the most recently registered connection that is still open.
  std::shared_ptr<TestHubConnection> Find(int index) const {
    std::lock_guard lock(Mutex);
    if (index >= 0) return index < static_cast<int>(Connections.size()) ? Connections[index] : nullptr;
    for (auto it = Connections.rbegin(); it != Connections.rend(); ++it)
      if ((*it)->Open) return *it;
    return nullptr;
  }

  // The lookup and the action both run on the io thread, as Send and the other connection methods
  // require. A connection that has closed by then is skipped silently.
  void Post(int index, std::function<void(TestHubConnection&)> action) {
    asio::post(Io, [this, index, action = std::move(action)] {
      if (auto connection = Find(index); connection && connection->Open) action(*connection);
    });
  }

  // The redirect URL's path also counts as this hub, so a client sent there can negotiate and
  // upgrade on this same server.
  bool IsHubPath(const std::string& path, const TestHubOptions& options) const {
    return path == options.HubPath || (!options.RedirectUrl.empty() && path == UrlPath(options.RedirectUrl));
  }

  // Each request is recorded first, then matched against the routes in order; anything unmatched
  // gets 404. The options are copied once, so a request sees one consistent set even if Configure
  // runs meanwhile.
  http::response<http::string_body> Negotiate(const http::request<http::string_body>& request) {
    const TestHubOptions options = OptionsSnapshot();
    const TestHubRequest seen = Describe(request);
    {
      std::lock_guard lock(Mutex);
      Negotiates.push_back(seen);
    }
    http::response<http::string_body> response{http::status::not_found, request.version()};
    const std::string path = PathOf(seen.Target);
    // The agent-run events the daemon posts beside the hub: taken, so its delivery loop moves on.
    if (request.method() == http::verb::post && path.starts_with("/api/agent-runs/")) {
      response.result(http::status::ok);
      return response;
    }
    if (request.method() == http::verb::post && path == "/auth/refresh") {
      response.result(options.RefreshStatus);
      response.set(http::field::content_type, "application/json");
      response.body() = options.RefreshBody;
      return response;
    }
    const std::string suffix = "/negotiate";
    // Needs a POST whose path ends in /negotiate with something before it; "/hub/negotiate" gives
    // hubPath "/hub".
    if (request.method() != http::verb::post || path.size() <= suffix.size() ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0)
      return response;
    const std::string hubPath = path.substr(0, path.size() - suffix.size());
    if (!IsHubPath(hubPath, options)) return response;
    // A NegotiateStatus other than 200 overrides every later negotiate option and comes with an
    // empty body.
    if (options.NegotiateStatus != 200) {
      response.result(options.NegotiateStatus);
      return response;
    }
    response.result(http::status::ok);
    response.set(http::field::content_type, "application/json");
    if (!options.NegotiateError.empty()) {
      response.body() = "{\"error\":" + JsonText(options.NegotiateError) + "}";
      return response;
    }
    // Only the primary HubPath redirects. Negotiating at the redirect path itself falls through to
    // a normal answer.
    if (!options.RedirectUrl.empty() && hubPath == options.HubPath) {
      response.body() = "{\"url\":" + JsonText(options.RedirectUrl);
      if (!options.RedirectAccessToken.empty())
        response.body() += ",\"accessToken\":" + JsonText(options.RedirectAccessToken);
      response.body() += "}";
      return response;
    }
    // Any negotiateVersion other than "0", where absent counts as "0", selects version 1 with a
    // separate token. Version 0 uses the id itself as the token.
    const bool version1 = QueryParam(seen.Target, "negotiateVersion").value_or("0") != "0";
    std::string id;
    std::string token;
    {
      std::lock_guard lock(Mutex);
      // Numbering under the lock gives concurrent negotiates distinct ids. The third negotiate
      // yields "conn-3" and, in version 1, the token "tok-3-Zq_9".
      const int n = ++NegotiateCount;
      id = "conn-" + std::to_string(n);
      if (!version1) {
        token = id;
      } else if (options.TokensNeedEncoding) {
        // If sent unencoded, the '&' in this token splits the query in QueryParam, so the upgrade
        // finds "tok/3+x=" and is refused with 404.
        token = "tok/" + std::to_string(n) + "+x=&y";
      } else {
        token = "tok-" + std::to_string(n) + "-Zq_9";
      }
      // Each issued token maps to its id and stays accepted until one upgrade uses it.
      IssuedTokens[token] = id;
    }
    const std::string transports =
        options.OfferWebSockets
            ? R"([{"transport":"WebSockets","transferFormats":["Text","Binary"]},{"transport":"LongPolling","transferFormats":["Text","Binary"]}])"
            : R"([{"transport":"ServerSentEvents","transferFormats":["Text"]},{"transport":"LongPolling","transferFormats":["Text","Binary"]}])";
    if (version1) {
      response.body() = "{\"connectionId\":" + JsonText(id) + ",\"connectionToken\":" + JsonText(token) +
                        ",\"negotiateVersion\":1,\"availableTransports\":" + transports + "}";
    } else {
      response.body() = "{\"connectionId\":" + JsonText(id) +
                        ",\"negotiateVersion\":0,\"availableTransports\":" + transports + "}";
    }
    return response;
  }

  // The status that refuses this upgrade, or 0 to accept it.
  unsigned CheckUpgrade(const TestHubRequest& seen) {
    // The options are copied before taking Mutex, since OptionsSnapshot locks it too and
    // std::mutex is not recursive.
    const TestHubOptions options = OptionsSnapshot();
    std::lock_guard lock(Mutex);
    Upgrades.push_back(seen);
    // Refusals in order are: wrong path 404, missing or unknown id 404, token already used 409.
    // The request is recorded in Upgrades either way.
    if (!IsHubPath(PathOf(seen.Target), options)) return 404;
    const std::optional<std::string> id = QueryParam(seen.Target, "id");
    if (!id || !IssuedTokens.contains(*id)) return 404;
    if (!UsedTokens.insert(*id).second) return 409;
    return 0;
  }

  // `answer` false: the record is only kept (one past the message size limit).
  void Receive(TestHubConnection& connection, const std::string& text,
               std::chrono::steady_clock::time_point readAt, bool answer = true) {
    // Text that is not JSON leaves Value at its default, so Type() gives -1 and no reply is sent,
    // but the record is still counted and observed.
    TestHubRecord record;
    record.Connection = connection.Index;
    record.Text = text;
    record.ReadAt = readAt;
    try {
      record.Value = json::ParseJson(text);
    } catch (const std::exception&) {
    }
    // Handler and observer are copied under the lock and called after it, so they may call back
    // into the server.
    std::function<TestHubReply(const TestHubRecord&)> handler;
    std::function<void(const TestHubRecord&)> observer;
    {
      std::lock_guard lock(Mutex);
      ++RecordTotal;
      // With KeepTranscript off, records are counted and observed but not stored.
      if (Options.KeepTranscript) Records.push_back(record);
      handler = Handler;
      observer = Observer;
    }
    if (observer) observer(record);
    const std::optional<std::string> id = record.InvocationId();
    // Only type-1 records that carry an invocationId get a completion. Records over the size limit
    // stop here too.
    if (record.Type() != 1 || !id || !answer) return;
    // With no handler, the completion is void: just type 3 and the id.
    const TestHubReply reply = handler ? handler(record) : TestHubReply::Void();
    std::string completion = "{\"type\":3,\"invocationId\":" + JsonText(*id);
    switch (reply.What) {
      case TestHubReply::Kind::None:
        return;
      case TestHubReply::Kind::Void:
        break;
      case TestHubReply::Kind::Result:
        // reply.Json is inserted as raw JSON text, without quoting.
        completion += ",\"result\":" + reply.Json;
        break;
      case TestHubReply::Kind::Error:
        completion += ",\"error\":" + JsonText(reply.Error);
        break;
    }
    completion += "}";
    completion += Rs;
    // Receive runs on the io thread from Process, so calling Send directly is allowed.
    connection.Send(std::move(completion));
  }
};

namespace {

// One accepted WebSocket, shared through shared_ptr by three io-thread coroutines. RunAsync reads,
// WriterAsync drains queue_ in order, and PingAsync queues pings. wake_ is the timer the writer
// sleeps on, and pause_ is the one the reader sleeps on.
class WebSocketConnection final : public TestHubConnection,
                                  public std::enable_shared_from_this<WebSocketConnection> {
 public:
  WebSocketConnection(TestHubServer::State* state, AnyStream stream)
      : state_(state), ws_(std::move(stream)), wake_(state->Io), pause_(state->Io) {}

  // Queues the text and wakes the writer by cancelling its far-future wait. Only the writer writes
  // to ws_, so writes never overlap.
  void Send(std::string text) override {
    queue_.push_back(Item{std::move(text), false});
    wake_.cancel();
  }
  // The close goes after everything already queued, so earlier records are written before the
  // close frame.
  void CloseGracefully() override {
    queue_.push_back(Item{{}, true});
    wake_.cancel();
  }
  // Closes the stream beneath the WebSocket without a close frame and wakes the writer, which then
  // exits because Open is false.
  void Drop() override {
    Open = false;
    ws_.next_layer().Close();
    wake_.cancel();
  }

  static asio::awaitable<void> RunAsync(std::shared_ptr<WebSocketConnection> self,
                                        http::request<http::string_body> request) {
    auto& ws = self->ws_;
    // Each message is limited to 256 MiB; a larger one fails the read and ends the connection.
    ws.read_message_max(256u * 1024u * 1024u);
    // The upgrade request that ServeHttpAsync already read is handed over, so accept answers it
    // without reading again.
    if (auto [ec] = co_await ws.async_accept(request, Tuple); ec) co_return;
    ws.text(true);

    beast::flat_buffer buffer;
    std::string pending;
    // Reads until a whole handshake record has arrived. Anything after its Rs stays in `pending`
    // for Process.
    while (pending.find(Rs) == std::string::npos) {
      auto [ec, bytes] = co_await ws.async_read(buffer, Tuple);
      if (ec) co_return;
      pending += beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
    }
    const std::size_t end = pending.find(Rs);
    const std::string handshake = pending.substr(0, end);
    pending.erase(0, end + 1);
    const TestHubOptions options = self->state_->OptionsSnapshot();
    {
      std::lock_guard lock(self->state_->Mutex);
      self->state_->Handshakes.push_back(handshake);
    }
    // A connection that never answers is also never registered, so tests cannot address it and the
    // destructor does not drop it. It ends when a read fails or `io` stops.
    if (!options.AnswerHandshake) {
      // Silent: read (so closes are answered) but never speak.
      for (;;) {
        auto [ec, bytes] = co_await ws.async_read(buffer, Tuple);
        if (ec) co_return;
        buffer.consume(buffer.size());
      }
    }
    // A handshake error is written and the connection closed, again without registering.
    if (!options.HandshakeError.empty()) {
      const std::string answer = "{\"error\":" + JsonText(options.HandshakeError) + "}" + Rs;
      (void)co_await ws.async_write(asio::buffer(answer), Tuple);
      (void)co_await ws.async_close(websocket::close_code::normal, Tuple);
      co_return;
    }
    {
      std::lock_guard lock(self->state_->Mutex);
      // Registered only after a successful handshake; Index counts from 0 in registration order.
      self->Index = static_cast<int>(self->state_->Connections.size());
      self->state_->Connections.push_back(self);
    }
    asio::co_spawn(self->state_->Io, WriterAsync(self), asio::detached);
    if (options.PingInterval.count() > 0)
      asio::co_spawn(self->state_->Io, PingAsync(self, options.PingInterval), asio::detached);
    // The handshake answer is an empty object record, with AfterHandshake appended as is in the
    // same queued text.
    self->Send(std::string("{}") + Rs + options.AfterHandshake);

    // Records that arrived in the same reads as the handshake are processed before any further
    // read.
    bool reading = self->Process(pending, options, std::chrono::steady_clock::now());
    const auto readingSince = std::chrono::steady_clock::now();
    std::uint64_t readBytes = 0;
    while (reading) {
      // ReadDelay is waited before every single read.
      if (options.ReadDelay.count() > 0) {
        self->pause_.expires_after(options.ReadDelay);
        (void)co_await self->pause_.async_wait(Tuple);
      }
      if (options.ReadBytesPerSecond > 0) {
        // Paced from the first read on, so the rate holds on average whatever the sizes of the messages.
        self->pause_.expires_at(
            readingSince + std::chrono::microseconds(readBytes * 1'000'000 / options.ReadBytesPerSecond));
        (void)co_await self->pause_.async_wait(Tuple);
      }
      auto [ec, bytes] = co_await ws.async_read(buffer, Tuple);
      const auto readAt = std::chrono::steady_clock::now();
      // readAt is taken before the error check, so each record carries the time its frame arrived.
      if (ec) break;
      readBytes += bytes;
      pending += beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      reading = self->Process(pending, options, readAt);
    }
    // A hung peer keeps its socket open (the state still owns the connection) until dropped.
    if (reading) {
      self->Open = false;
      self->wake_.cancel();
    }
  }

 private:
  // A queued outgoing text, or with Close set, a request to send a close frame.
  struct Item {
    std::string Text;
    bool Close = false;
  };

  // False once reading must stop (the client's Close, with HangOnClientClose).
  bool Process(std::string& pending, const TestHubOptions& options,
               std::chrono::steady_clock::time_point readAt) {
    // Takes out every complete record; a partial record stays in `pending` for the next read.
    std::size_t end;
    while ((end = pending.find(Rs)) != std::string::npos) {
      const std::string text = pending.substr(0, end);
      pending.erase(0, end + 1);
      // The limit counts the terminating Rs. With MaxMessageBytes 100, a 99-byte record passes and
      // a 100-byte record is refused.
      if (options.MaxMessageBytes > 0 && text.size() + 1 > options.MaxMessageBytes) {
        state_->Receive(*this, text, readAt, false);
        // The refusal sends a type-7 record followed by a close frame, and reading stops.
        Send(std::string(R"({"type":7,"error":"Connection closed with an error.","allowReconnect":true})") +
             Rs);
        CloseGracefully();
        return false;
      }
      state_->Receive(*this, text, readAt);
      // Detected by substring, so only that exact spacing of the type field matches.
      if (options.HangOnClientClose && text.find("\"type\":7") != std::string::npos) return false;
    }
    return true;
  }

  static asio::awaitable<void> WriterAsync(std::shared_ptr<WebSocketConnection> self) {
    for (;;) {
      // The timer is parked at the far future. Send, CloseGracefully and Drop cancel it, and the
      // loop re-checks the queue after each wake.
      while (self->queue_.empty() && self->Open) {
        self->wake_.expires_at(asio::steady_timer::time_point::max());
        (void)co_await self->wake_.async_wait(Tuple);
      }
      if (!self->Open) co_return;
      Item item = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (item.Close) {
        (void)co_await self->ws_.async_close(websocket::close_code::normal, Tuple);
        self->Open = false;
        co_return;
      }
      std::function<void(const std::string&)> observer;
      {
        std::lock_guard lock(self->state_->Mutex);
        observer = self->state_->SendObserver;
      }
      // The observer sees each text on the io thread just before it is written.
      if (observer) observer(item.Text);
      if (auto [ec, bytes] = co_await self->ws_.async_write(asio::buffer(item.Text), Tuple); ec) {
        self->Open = false;
        co_return;
      }
    }
  }

  // Each ping is queued through Send like any other record, and the loop stops at the first tick
  // after the connection closes.
  static asio::awaitable<void> PingAsync(std::shared_ptr<WebSocketConnection> self,
                                         std::chrono::milliseconds every) {
    asio::steady_timer timer(self->state_->Io);
    while (self->Open) {
      timer.expires_after(every);
      (void)co_await timer.async_wait(Tuple);
      if (self->Open) self->Send(std::string("{\"type\":6}") + Rs);
    }
  }

  TestHubServer::State* state_;
  websocket::stream<AnyStream> ws_;
  std::deque<Item> queue_;
  asio::steady_timer wake_;
  asio::steady_timer pause_;
};

// Serves one connection's HTTP requests in turn until an upgrade, an error or a response without
// keep-alive. A refused upgrade gets its status with an empty body, then the connection closes.
asio::awaitable<void> ServeHttpAsync(TestHubServer::State* state, AnyStream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    if (auto [ec, bytes] = co_await http::async_read(stream, buffer, request, Tuple); ec) co_return;
    if (websocket::is_upgrade(request)) {
      const unsigned refusal = state->CheckUpgrade(Describe(request));
      if (refusal != 0) {
        http::response<http::string_body> response{static_cast<http::status>(refusal), request.version()};
        response.keep_alive(false);
        response.prepare_payload();
        (void)co_await http::async_write(stream, response, Tuple);
        stream.Close();
        co_return;
      }
      // The stream moves into the connection, so this coroutine returns once RunAsync finishes.
      auto connection = std::make_shared<WebSocketConnection>(state, std::move(stream));
      co_await WebSocketConnection::RunAsync(connection, std::move(request));
      co_return;
    }
    const TestHubOptions options = state->OptionsSnapshot();
    const std::string path = PathOf(request.target());
    // With RefreshDropped, the refresh is still recorded, but the connection closes without an
    // answer.
    if (options.RefreshDropped && path == "/auth/refresh") {
      state->Negotiate(request);
      stream.Close();
      co_return;
    }
    http::response<http::string_body> response = state->Negotiate(request);
    // The negotiate answer is built, and its token issued, before the delay, so the delay only
    // holds back the reply.
    if (options.NegotiateDelay.count() > 0 && path.ends_with("/negotiate")) {
      asio::steady_timer pause(state->Io, options.NegotiateDelay);
      (void)co_await pause.async_wait(Tuple);
    }
    // The connection stays open exactly when the client asked for keep-alive.
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    if (auto [ec, bytes] = co_await http::async_write(stream, response, Tuple);
        ec || !response.keep_alive()) {
      stream.Close();
      co_return;
    }
  }
}

// Each connection runs in its own detached coroutine. Any accept error, such as the acceptor being
// closed by the destructor, ends the loop.
asio::awaitable<void> AcceptAsync(TestHubServer::State* state) {
  for (;;) {
    auto [ec, socket] = co_await platform::http::AcceptCloseOnExecAsync(state->Acceptor);
    if (ec) co_return;
    // Disables Nagle's algorithm so small records are not held back waiting to be combined.
    socket.set_option(tcp::no_delay(true));
    if (state->Tls) {
      asio::co_spawn(
          state->Io,
          [](TestHubServer::State* s, tcp::socket raw) -> asio::awaitable<void> {
            AnyStream stream = AnyStream::Tls(std::move(raw), *s->Tls);
            if (auto [hec] = co_await stream.async_tls_handshake(platform::net::TlsRole::Server, Tuple); hec)
              co_return;
            co_await ServeHttpAsync(s, std::move(stream));
          }(state, std::move(socket)),
          asio::detached);
    } else {
      asio::co_spawn(state->Io, ServeHttpAsync(state, AnyStream::Plain(std::move(socket))), asio::detached);
    }
  }
}

}  // namespace

// ---- the server ---------------------------------------------------------------------------------------

TestHubServer::TestHubServer(TestHubOptions options) : state_(std::make_shared<State>()) {
  State& state = *state_;
  // TLS is enabled only when both files are given. Loading them throws on bad files before
  // anything listens.
  if (!options.CertFile.empty() && !options.KeyFile.empty()) {
    state.Tls.emplace(ssl::context::tls_server);
    state.Tls->use_certificate_chain_file(options.CertFile);
    state.Tls->use_private_key_file(options.KeyFile, ssl::context::pem);
  }
  state.Options = std::move(options);
  // Port 0 lets the system choose; Port is read back after listening.
  const tcp::endpoint endpoint(asio::ip::make_address(state.Options.ListenAddress), 0);
  state.Address = state.Options.ListenAddress;
  // Close-on-exec like the daemon's own sockets: a test's child must not hold the server's connections.
  platform::http::ListenCloseOnExec(state.Acceptor, endpoint);
  // Accepted connections take it over; set before they exist, so that their window is scaled for it.
  if (state.Options.ReceiveBufferBytes > 0)
    state.Acceptor.set_option(asio::socket_base::receive_buffer_size(state.Options.ReceiveBufferBytes));
  state.Port = state.Acceptor.local_endpoint().port();
  asio::co_spawn(state.Io, AcceptAsync(&state), asio::detached);
  // The work guard keeps run() going even while nothing is pending, so only stop() ends it.
  state.Thread = std::thread([&state] {
    auto guard = asio::make_work_guard(state.Io);
    state.Io.run();
  });
}

TestHubServer::~TestHubServer() {
  State& state = *state_;
  // Shutdown runs on the io thread, which owns the acceptor and the connections. It stops
  // accepting, drops every registered connection, then stops the loop.
  asio::post(state.Io, [&state] {
    error_code ignored;
    state.Acceptor.close(ignored);
    std::vector<std::shared_ptr<TestHubConnection>> connections;
    {
      std::lock_guard lock(state.Mutex);
      connections = state.Connections;
    }
    for (auto& connection : connections) connection->Drop();
    state.Io.stop();
  });
  // After join no io code runs, so clearing Connections here releases the state's references on
  // this thread.
  state.Thread.join();
  std::lock_guard lock(state.Mutex);
  state.Connections.clear();
}

unsigned short TestHubServer::Port() const {
  return state_->Port;
}

std::string TestHubServer::BaseUrl() const {
  return std::string(state_->Tls ? "https" : "http") + "://" + state_->Address + ":" +
         std::to_string(state_->Port);
}

// Follows the current HubPath, so a Configure change also changes this URL.
std::string TestHubServer::Url() const {
  return BaseUrl() + state_->OptionsSnapshot().HubPath;
}

// `change` runs while holding Mutex, so it must not call other server methods that lock it.
void TestHubServer::Configure(const std::function<void(TestHubOptions&)>& change) {
  std::lock_guard lock(state_->Mutex);
  change(state_->Options);
}

void TestHubServer::SetInvocationHandler(std::function<TestHubReply(const TestHubRecord&)> handler) {
  std::lock_guard lock(state_->Mutex);
  state_->Handler = std::move(handler);
}

void TestHubServer::SetSendObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard lock(state_->Mutex);
  state_->SendObserver = std::move(observer);
}

void TestHubServer::SetRecordObserver(std::function<void(const TestHubRecord&)> observer) {
  std::lock_guard lock(state_->Mutex);
  state_->Observer = std::move(observer);
}

void TestHubServer::SendRaw(std::string text, int connection) {
  // Moved, not copied, on the server thread: a copy of each of many large messages there held back the
  // frames being written between them.
  state_->Post(connection,
               [text = std::move(text)](TestHubConnection& c) mutable { c.Send(std::move(text)); });
}

// Builds a type-1 record with argumentsJson inserted raw, unquoted. Without an invocationId, the
// key is left out entirely.
std::string TestHubServer::InvocationRecord(const std::string& target, const std::string& argumentsJson,
                                            const std::optional<std::string>& invocationId) {
  std::string record = "{\"type\":1,";
  if (invocationId) record += "\"invocationId\":" + JsonText(*invocationId) + ",";
  record += "\"target\":" + JsonText(target) + ",\"arguments\":" + argumentsJson + "}" + Rs;
  return record;
}

void TestHubServer::SendInvocation(const std::string& target, const std::string& argumentsJson,
                                   std::optional<std::string> invocationId, int connection) {
  SendRaw(InvocationRecord(target, argumentsJson, invocationId), connection);
}

void TestHubServer::SendCompletion(const std::string& invocationId, std::optional<std::string> resultJson,
                                   std::optional<std::string> error, int connection) {
  std::string record = "{\"type\":3,\"invocationId\":" + JsonText(invocationId);
  if (resultJson) record += ",\"result\":" + *resultJson;
  if (error) record += ",\"error\":" + JsonText(*error);
  record += "}";
  record += Rs;
  SendRaw(std::move(record), connection);
}

void TestHubServer::SendClose(std::optional<std::string> error, std::optional<bool> allowReconnect,
                              int connection) {
  std::string record = "{\"type\":7";
  if (error) record += ",\"error\":" + JsonText(*error);
  if (allowReconnect) record += std::string(",\"allowReconnect\":") + (*allowReconnect ? "true" : "false");
  record += "}";
  record += Rs;
  // Send and close are queued by one posted action, so the type-7 record goes out right before the
  // close frame.
  state_->Post(connection, [record](TestHubConnection& c) {
    c.Send(record);
    c.CloseGracefully();
  });
}

// Takes effect on the io thread, after anything posted to it earlier.
void TestHubServer::Drop(int connection) {
  state_->Post(connection, [](TestHubConnection& c) { c.Drop(); });
}

std::vector<TestHubRecord> TestHubServer::Records() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Records;
}

std::size_t TestHubServer::RecordCount() const {
  std::lock_guard lock(state_->Mutex);
  return state_->RecordTotal;
}

// Filters the kept transcript, so it finds nothing when KeepTranscript is off.
std::vector<TestHubRecord> TestHubServer::RecordsOfType(int type) const {
  std::vector<TestHubRecord> out;
  for (auto& record : Records())
    if (record.Type() == type) out.push_back(record);
  return out;
}

std::vector<TestHubRecord> TestHubServer::InvocationsOf(const std::string& target) const {
  std::vector<TestHubRecord> out;
  for (auto& record : Records())
    if (record.Type() == 1 && record.Target() == target) out.push_back(record);
  return out;
}

std::vector<TestHubRequest> TestHubServer::Negotiates() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Negotiates;
}

std::vector<TestHubRequest> TestHubServer::Upgrades() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Upgrades;
}

// Counts every connection that got past its handshake, closed ones included.
int TestHubServer::ConnectionCount() const {
  std::lock_guard lock(state_->Mutex);
  return static_cast<int>(state_->Connections.size());
}

int TestHubServer::OpenConnectionCount() const {
  std::lock_guard lock(state_->Mutex);
  int open = 0;
  for (const auto& connection : state_->Connections) open += connection->Open ? 1 : 0;
  return open;
}

std::vector<std::string> TestHubServer::Handshakes() const {
  std::lock_guard lock(state_->Mutex);
  return state_->Handshakes;
}

// Polls `condition` every 5 ms on the caller's executor, so it runs on that executor's thread. It
// is checked at least once, so a condition already true returns true even with a zero timeout.
asio::awaitable<bool> WaitUntilAsync(std::function<bool()> condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    (void)co_await timer.async_wait(Tuple);
  }
  co_return true;
}

}  // namespace morvantel::testing

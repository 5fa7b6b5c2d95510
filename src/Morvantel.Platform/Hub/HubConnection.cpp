/*
 * Runs a hub connection on one loop. The public methods hop onto that loop and call the Impl,
 * which its own tasks share. A start gets an access token, negotiates (following redirects), opens
 * the WebSocket and does the handshake, then activates a HubSession and spawns a supervisor. The
 * supervisor waits for that session to end and either finishes or reconnects under the retry
 * policy. A Lifetime is shared by the start, the supervisor and StopAsync: StopAsync requests its
 * stop and waits for its Done. Handlers and the connection id sit under a mutex because other
 * threads touch them, while the state and session count are atomics that any thread may read.
 */
#include "Morvantel.Platform/Hub/HubConnection.h"

#include <mutex>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Platform/Async/AsyncSignal.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/TaskGroup.h"
#include "Morvantel.Platform/Http/HttpUrl.h"
#include "Morvantel.Platform/Http/UrlOrigin.h"
#include "Morvantel.Platform/Hub/HubProtocol.h"
#include "Morvantel.Platform/Hub/HubSession.h"
#include "Morvantel.Platform/Hub/HubTransport.h"
#include "Morvantel.Platform/Hub/HubUrl.h"
#include "Morvantel.Platform/Logging/LogSafeText.h"
#include "Morvantel.Platform/Logging/Logger.h"
#include "Morvantel.Platform/Logging/LoggerFactory.h"

namespace morvantel::platform::hub {

namespace {

using Clock = std::chrono::steady_clock;
using logging::LogLevel;
using logging::LogMethod;

constexpr std::string_view Category = "Morvantel.Platform.Hub.HubConnection";
// Trace through the loop in ConnectOnceAsync: with the counter starting at 0 and the check being
// "greater than", 100 redirects are followed, and a redirect from the 101st negotiate throws.
constexpr int MaxRedirects = 100;

MORVANTEL_LOG_METHOD(LogStarting, Debug, "Starting the hub connection to {Url}.", std::string_view);
MORVANTEL_LOG_METHOD(LogConnected, Debug, "Hub connection {ConnectionId} is open.", std::string_view);
MORVANTEL_LOG_METHOD(LogStartFailed, Debug, "Starting the hub connection to {Url} failed.", std::string_view);
MORVANTEL_LOG_METHOD(LogConnectionLost, Information, "The hub connection {ConnectionId} was lost.",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogServerClosed, Information, "The server closed the hub connection {ConnectionId}.",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogServerClosedWithError, Information,
                     "The server closed the hub connection {ConnectionId} with the error: {Error}",
                     std::string_view, std::string_view);
MORVANTEL_LOG_METHOD(LogStopped, Debug, "The hub connection {ConnectionId} was stopped.", std::string_view);
MORVANTEL_LOG_METHOD(LogReconnectScheduled, Debug,
                     "Reconnect attempt {Attempt} of the hub connection in {Delay} ms.", std::int64_t,
                     std::int64_t);
MORVANTEL_LOG_METHOD(LogReconnectAttemptFailed, Debug,
                     "Reconnect attempt {Attempt} of the hub connection failed.", std::int64_t);
MORVANTEL_LOG_METHOD(LogReconnectGaveUp, Information,
                     "The hub connection gave up reconnecting after {Attempts} attempt(s).", std::int64_t);
MORVANTEL_LOG_METHOD(LogReconnected, Debug, "The hub connection is open again as {ConnectionId}.",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogNotificationFailed, Error, "The {Notification} handler of the hub connection threw.",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogTaskFailed, Error, "A task of the hub connection failed.");
MORVANTEL_LOG_METHOD(LogTasksLeftRunning, Warning,
                     "{Count} task(s) of the hub connection still run after it was disposed.", std::int64_t);

// GCC 12 miscompiles a co_await inside a condition (seen: SIGILL), so results go through locals first.
template <class T>
asio::awaitable<T> HopTo(asio::any_io_executor loop, asio::awaitable<T> operation) {
  // When the caller already runs on `loop`, the operation is awaited in place. Otherwise it is
  // spawned there, and use_awaitable resumes the caller on its own executor with the result or the
  // exception.
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  if (current == loop) {
    T result = co_await std::move(operation);
    co_return result;
  }
  T result = co_await asio::co_spawn(loop, std::move(operation), asio::use_awaitable);
  co_return result;
}

// The same as HopTo, for operations without a result, since a `T result` local cannot be void.
asio::awaitable<void> HopToVoid(asio::any_io_executor loop, asio::awaitable<void> operation) {
  const asio::any_io_executor current = co_await asio::this_coro::executor;
  if (current == loop) {
    co_await std::move(operation);
    co_return;
  }
  co_await asio::co_spawn(loop, std::move(operation), asio::use_awaitable);
}

// Ends the operations on `socket` when `token` fires. Lives as long as the wait it guards.
class AbortOnCancel {
 public:
  // The stop callback may fire on whichever thread requests the stop, or at once in this
  // constructor if the token has already fired. It therefore only posts the abort to `executor`,
  // so that Abort runs on the socket's loop.
  AbortOnCancel(asio::any_io_executor executor, const CancellationToken& token, HubWebSocket& socket)
      : alive_(std::make_shared<HubWebSocket*>(&socket)) {
    callback_.emplace(token.StopToken(), Post{std::move(executor), alive_});
  }
  // Resetting the callback first means no new post can start; nulling the pointer then turns any
  // abort already posted into nothing, so the guarded socket is never touched after this guard is
  // gone.
  ~AbortOnCancel() {
    callback_.reset();
    *alive_ = nullptr;
  }
  AbortOnCancel(const AbortOnCancel&) = delete;
  AbortOnCancel& operator=(const AbortOnCancel&) = delete;

 private:
  struct Post {
    asio::any_io_executor Executor;
    std::weak_ptr<HubWebSocket*> Weak;
    void operator()() noexcept {
      asio::post(Executor, [weak = Weak] {
        // The lock fails once the guard has been destroyed, and the pointer is null once its
        // destructor has run; either way the socket is left alone.
        if (auto alive = weak.lock(); alive && *alive) (*alive)->Abort();
      });
    }
  };
  std::shared_ptr<HubWebSocket*> alive_;
  std::optional<std::stop_callback<Post>> callback_;
};

}  // namespace

std::string_view HubConnectionStateName(HubConnectionState state) noexcept {
  switch (state) {
    case HubConnectionState::Disconnected:
      return "Disconnected";
    case HubConnectionState::Connecting:
      return "Connecting";
    case HubConnectionState::Connected:
      return "Connected";
    case HubConnectionState::Reconnecting:
      return "Reconnecting";
  }
  // Reached only for a value outside the four enumerators.
  return "Unknown";
}

// The arguments are written to JSON text once, here; the calls below append that text to the
// record as it is.
HubArguments::HubArguments(const json::JsonArray& values) : json_(json::WriteJson(json::JsonValue(values))) {}

namespace {

// One per StartAsync. Stop ends the attempts and the supervisor. Done, with DoneSignal, tells
// StopCoreAsync that the connection has reached Disconnected.
struct Lifetime {
  explicit Lifetime(asio::any_io_executor executor) : DoneSignal(std::move(executor)) {}
  StopSource Stop;
  bool Done = false;
  AsyncSignal DoneSignal;
};

// Shared between the waiter and the provider run, so that the provider's result has a place to go
// even after the waiter has left on cancellation.
struct TokenRequest {
  explicit TokenRequest(asio::any_io_executor executor) : Signal(std::move(executor)) {}
  bool Done = false;
  std::optional<std::string> Value;
  std::exception_ptr Error;
  AsyncSignal Signal;
};

// `cancel` is the attempt's: when it fires the provider's coroutine is cancelled as well.
asio::awaitable<void> RunTokenProvider(AccessTokenProvider provider, std::shared_ptr<TokenRequest> request,
                                       CancellationToken cancel) {
  try {
    request->Value = co_await WithCancellation(provider(), cancel);
  } catch (...) {
    request->Error = std::current_exception();
  }
  // Done is set only after Value or Error has been filled in, so a waiter that sees Done finds one
  // of them.
  request->Done = true;
  request->Signal.NotifyAll();
}

// The origin a token belongs to; ws and wss count as http and https.
std::optional<http::UrlOrigin> OriginOf(std::string_view url) {
  if (auto parsed = http::HttpUrl::Parse(url, http::HttpUrl::Schemes::HttpAndWebSocket))
    return parsed->Origin();
  return std::nullopt;
}

}  // namespace

// ---- the connection ----------------------------------------------------------------------------------

struct HubConnection::Impl : std::enable_shared_from_this<Impl> {
  // Log and Transport read the member Options, not the moved-from parameter. This works only
  // because members initialise in declaration order and Options is declared before them.
  // Notifications gets no error handler because RunNotificationAsync catches and logs by itself.
  Impl(asio::any_io_executor loop, HubOptions options)
      : Loop(loop),
        Options(std::move(options)),
        Log(Options.Logs != nullptr ? Options.Logs->CreateLogger(Category) : logging::Logger()),
        Transport(loop, HubTransportSettings{Options.Tls, Options.Timings.ConnectTimeout,
                                             Options.Timings.CloseTimeout, Options.MaxMessageBytes, Log}),
        Work(std::make_shared<TaskGroup>(
            loop, [log = Log](std::exception_ptr error) { LogTaskFailed(log, error); })),
        Notifications(loop, {}) {}

  asio::any_io_executor Loop;
  HubOptions Options;
  logging::Logger Log;
  HubTransport Transport;
  // What the connection starts for itself: the sessions' tasks, the supervisor, handlers of invocations
  // with an id and token provider runs. Disposal cancels and awaits them.
  std::shared_ptr<TaskGroup> Work;
  // Closed and Reconnected runs: the owner's reaction to what happened, awaited at disposal but not
  // cancelled (they log their own failures).
  TaskGroup Notifications;

  // Written only on the loop; State() reads it from any thread.
  std::atomic<HubConnectionState> StateValue{HubConnectionState::Disconnected};
  // Incremented by each Activate, so it is 1 after the first start and grows with each reconnect.
  std::atomic<std::uint64_t> Sessions{0};

  // Guards the handlers and the connection id, which other threads may touch.
  mutable std::mutex Mutex;
  // Keyed by method name; OnBound replaces an earlier entry for the same name.
  std::unordered_map<std::string, HandlerEntry> Handlers;
  ClosedHandler Closed;
  ReconnectedHandler Reconnected;
  std::optional<std::string> ConnectionIdValue;

  // Loop only.
  std::shared_ptr<Lifetime> Current;   // from StartAsync until the connection is Disconnected again
  std::shared_ptr<HubSession> Active;  // the open session while Connected
  // Set by DisposeCoreAsync or Shutdown. After that, starts are refused and no Closed or
  // Reconnected is raised.
  bool Disposed = false;

  void SetState(HubConnectionState state) { StateValue.store(state); }

  // Returns a copy, so the session can run the handler after the lock is released, even while On
  // replaces the entry.
  std::optional<HandlerEntry> FindHandler(const std::string& method) const {
    std::lock_guard lock(Mutex);
    auto it = Handlers.find(method);
    if (it == Handlers.end()) return std::nullopt;
    return it->second;
  }

  // Active can still be set while its session has already closed but the supervisor has not yet
  // reset it; IsOpen catches that gap. Every failure names the current state.
  std::shared_ptr<HubSession> ConnectedSession() const {
    if (StateValue.load() != HubConnectionState::Connected || !Active || !Active->IsOpen())
      throw NotConnectedError("Cannot send a hub message while the connection is " +
                              std::string(HubConnectionStateName(StateValue.load())) + ".");
    return Active;
  }

  // ---- attempts ----

  asio::awaitable<std::optional<std::string>> GetAccessTokenAsync(CancellationToken cancel) {
    // Without a provider no Authorization header is ever added.
    if (!Options.AccessToken) co_return std::nullopt;
    // The provider runs apart from this wait, so a stop need not wait for a provider slow to honour
    // the cancellation; disposal still awaits its end.
    auto request = std::make_shared<TokenRequest>(Loop);
    Work->Spawn(RunTokenProvider(Options.AccessToken, request, cancel));
    while (!request->Done) co_await request->Signal.WaitAsync(cancel);
    if (request->Error) std::rethrow_exception(request->Error);
    co_return request->Value;
  }

  asio::awaitable<void> HandshakeAsync(HubWebSocket& socket, RecordReader& records,
                                       CancellationToken cancel) {
    // The limit token fires on the handshake time-out or on `cancel`. The guard below then aborts
    // the socket, which ends a pending write or read, and `failed` turns that into a TimeoutError,
    // an OperationCanceledError or a ConnectionClosedError, according to which one fired.
    TimeoutSource limit(Loop, Options.Timings.HandshakeTimeout, cancel);
    AbortOnCancel abort(Loop, limit.Token(), socket);
    auto failed = [&](const std::string& reason) -> std::exception_ptr {
      if (limit.WhichFired() == TimeoutSource::Fired::Timeout)
        return std::make_exception_ptr(TimeoutError("The server did not answer the handshake in time."));
      if (limit.WhichFired() == TimeoutSource::Fired::Parent)
        return std::make_exception_ptr(OperationCanceledError());
      return std::make_exception_ptr(
          ConnectionClosedError("The connection closed during the handshake: " + reason));
    };
    try {
      co_await socket.WriteAsync(HandshakeRequestRecord());
    } catch (const ConnectionClosedError& error) {
      std::rethrow_exception(failed(error.what()));
    }
    std::string buffer;
    std::optional<std::string> closedReason;
    for (;;) {
      // Buffered records are looked at before the close is reported, so a response that came in
      // the same read that closed the socket is still accepted.
      if (auto record = records.Next()) {
        if (auto error = ReadHandshakeResponse(record->Document))
          throw HubError("Server returned handshake error: " + *error);
        co_return;
      }
      if (closedReason) std::rethrow_exception(failed(*closedReason));
      buffer.clear();
      const WebSocketReadResult read = co_await socket.ReadSomeAsync(buffer);
      records.Append(buffer);
      if (!read.Open) closedReason = read.Reason;
    }
  }

  asio::awaitable<std::shared_ptr<HubSession>> ConnectOnceAsync(CancellationToken cancel) {
    // A token is sent only to the origin it was given for: the user's to the hub URL's, one that a
    // redirect carries to the redirect's. The HTTP client's redirects follow the same rule.
    std::optional<std::string> token = co_await GetAccessTokenAsync(cancel);
    // A provider that ignored the cancellation and returned a token still ends the attempt here.
    cancel.ThrowIfCancellationRequested();
    std::optional<http::UrlOrigin> tokenOrigin = OriginOf(Options.Url);
    auto authorize = [&](HttpHeaders& headers, std::string_view target) {
      // The header goes out only when both origins are known and equal; a target that does not
      // parse gets no token.
      if (token && tokenOrigin && OriginOf(target) == tokenOrigin)
        headers.emplace_back("Authorization", "Bearer " + *token);
    };

    std::string url = Options.Url;
    NegotiateResponse negotiation;
    for (int redirects = 0;; ++redirects) {
      if (redirects > MaxRedirects) throw HubProtocolError("The negotiate redirection limit was exceeded.");
      const HubEndpoint endpoint = NegotiateEndpoint(url);
      LogStarting(Log, endpoint.Display);
      HttpHeaders headers{{"X-Requested-With", "XMLHttpRequest"}};
      authorize(headers, url);
      const HttpResponse response = co_await Transport.PostAsync(endpoint, headers, cancel);
      // Any status but 200, redirects included, ends the attempt with that status.
      if (response.Status != 200) throw NegotiateRefusedError(static_cast<int>(response.Status));
      negotiation = ParseNegotiateResponse(response.Body);
      if (!negotiation.RedirectUrl) break;
      // Only a step from secure to plain is refused; plain to secure is followed.
      if (endpoint.Secure && !NegotiateEndpoint(*negotiation.RedirectUrl).Secure)
        throw HubProtocolError(
            "The negotiate response redirects from https to http; the redirect was refused.");
      url = *negotiation.RedirectUrl;
      // A redirect that carries a token replaces the token and binds it to the redirect's origin.
      // Without one, the earlier token keeps its own origin, so it goes on only to a URL of that
      // same origin.
      if (negotiation.AccessToken) {
        token = negotiation.AccessToken;
        tokenOrigin = OriginOf(url);
      }
    }

    HttpHeaders headers;
    // Authorised against the final negotiated URL, not the URL the user gave.
    authorize(headers, url);
    std::unique_ptr<HubWebSocket> socket = co_await Transport.ConnectWebSocketAsync(
        WebSocketEndpoint(url, negotiation.ConnectionToken), headers, cancel);
    // The reader goes on into the session, so bytes that arrive after the handshake response in
    // the same read are not lost.
    RecordReader records(Options.MaxMessageBytes);
    co_await HandshakeAsync(*socket, records, cancel);

    // The session's handler lookup holds only a weak reference, so the Impl, which holds the
    // session through Active, is not kept alive by it.
    std::weak_ptr<Impl> weak = weak_from_this();
    auto session =
        std::make_shared<HubSession>(Loop, Log, Options.Timings, Options.MaxQueuedInvocationBytes, Work,
                                     std::move(socket), std::move(records), negotiation.ConnectionId,
                                     [weak](const std::string& method) -> std::optional<HandlerEntry> {
                                       if (auto self = weak.lock()) return self->FindHandler(method);
                                       return std::nullopt;
                                     });
    // As the reference clients do: a ping right after the handshake.
    std::string ping;
    AppendPingRecord(ping);
    session->Enqueue(std::move(ping), HubLane::Hub);
    co_return session;
  }

  // Active and the id are set before the state becomes Connected, so a caller that sees Connected
  // finds a session to send on.
  void Activate(const std::shared_ptr<HubSession>& session) {
    Active = session;
    {
      std::lock_guard lock(Mutex);
      ConnectionIdValue = session->ConnectionId;
    }
    session->Start();
    Sessions.fetch_add(1);
    SetState(HubConnectionState::Connected);
  }

  // ---- lifetime ----

  asio::awaitable<void> StartCoreAsync(CancellationToken cancel) {
    if (Disposed) throw MorvantelError("The hub connection has been disposed.");
    if (Current || StateValue.load() != HubConnectionState::Disconnected)
      throw MorvantelError("The hub connection can only be started when it is Disconnected.");
    // Current is set before the first await, so a StopAsync issued during the connect finds this
    // lifetime and can end the attempt.
    auto life = std::make_shared<Lifetime>(Loop);
    Current = life;
    SetState(HubConnectionState::Connecting);
    // Either the caller's cancel or a stop ends the attempt.
    LinkedStopSource linked(cancel, life->Stop.Token());
    std::shared_ptr<HubSession> session;
    std::exception_ptr failure;
    try {
      session = co_await ConnectOnceAsync(linked.Token());
      // A stop that came in just as the connect finished: the new session is aborted and the start
      // reports a cancellation.
      if (life->Stop.StopRequested()) {
        session->Socket->Abort();
        throw OperationCanceledError();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // A failed start raises no Closed; the error is thrown to the StartAsync caller instead, after
    // the lifetime has ended, so StopAsync waiters are released.
    if (failure) {
      LogStartFailed(Log, failure, NegotiateDisplay());
      SetState(HubConnectionState::Disconnected);
      EndLifetime(life);
      std::rethrow_exception(failure);
    }
    Activate(session);
    LogConnected(Log, session->ConnectionId);
    Work->Spawn(SuperviseAsync(shared_from_this(), life, session));
  }

  // NegotiateEndpoint can throw on a bad URL, and logging the failure must not throw in its place.
  std::string NegotiateDisplay() const {
    try {
      return NegotiateEndpoint(Options.Url).Display;
    } catch (const std::exception&) {
      return "(invalid URL)";
    }
  }

  // Current is cleared only if it still points at this lifetime, so the end of an old lifetime
  // never drops a newer one.
  void EndLifetime(const std::shared_ptr<Lifetime>& life) {
    life->Done = true;
    life->DoneSignal.NotifyAll();
    if (Current == life) Current.reset();
  }

  void Finish(const std::shared_ptr<Lifetime>& life, std::exception_ptr error) {
    Active.reset();
    SetState(HubConnectionState::Disconnected);
    // The lifetime ends first: a Closed handler may start the connection again at once.
    EndLifetime(life);
    RaiseClosed(std::move(error));
  }

  static std::exception_ptr StoppedDuringReconnect() {
    return std::make_exception_ptr(OperationCanceledError("The connection was stopped during reconnect."));
  }

  // Runs one connection from its first open session until it is Disconnected again.
  static asio::awaitable<void> SuperviseAsync(std::shared_ptr<Impl> self, std::shared_ptr<Lifetime> life,
                                              std::shared_ptr<HubSession> session) {
    // One turn of this loop for each session, until the connection is Disconnected.
    for (;;) {
      co_await session->WaitEndedAsync(life->Stop.Token());
      // A wait ended by the stop leaves the session running, so it is closed gracefully here
      // before the state changes.
      if (session->Ended == EndKind::None) co_await session->StopGracefullyAsync();
      self->Active.reset();

      // A stop always finishes without an error: Closed gets null.
      if (session->Ended == EndKind::Stopped || life->Stop.StopRequested()) {
        LogStopped(self->Log, session->ConnectionId);
        self->Finish(life, nullptr);
        co_return;
      }
      std::exception_ptr reason = session->EndError;
      if (session->Ended == EndKind::ServerClosed) {
        if (session->CloseError) {
          LogServerClosedWithError(self->Log, session->ConnectionId,
                                   logging::LogSafeText(*session->CloseError));
        } else {
          LogServerClosed(self->Log, session->ConnectionId);
        }
        // A server that forbids reconnecting finishes the connection with its own error, which may
        // be null.
        if (!session->AllowReconnect) {
          self->Finish(life, reason);
          co_return;
        }
        if (!reason)
          reason = std::make_exception_ptr(ConnectionClosedError("The server closed the connection."));
      } else if (reason) {
        LogConnectionLost(self->Log, reason, session->ConnectionId);
      } else {
        LogConnectionLost(self->Log, session->ConnectionId);
      }
      // Without a retry policy, any loss ends the connection.
      if (!self->Options.Retry) {
        self->Finish(life, reason);
        co_return;
      }

      self->SetState(HubConnectionState::Reconnecting);
      auto [next, error] = co_await self->ReconnectAsync(life, reason);
      if (!next) {
        self->Finish(life, error);
        co_return;
      }
      session = std::move(next);
      self->Activate(session);
      LogReconnected(self->Log, session->ConnectionId);
      // Reconnected reports the new session's connection id.
      self->RaiseReconnected(session->ConnectionId);
    }
  }

  // The policy gets the attempt count (from 0), the time since the loss and the last error. With
  // answers of 0 ms, then 2000 ms, then none, two attempts run and the connection gives up after
  // 2, with the last attempt's error.
  asio::awaitable<std::pair<std::shared_ptr<HubSession>, std::exception_ptr>> ReconnectAsync(
      std::shared_ptr<Lifetime> life, std::exception_ptr reason) {
    const Clock::time_point lostAt = Clock::now();
    for (std::int64_t count = 0;; ++count) {
      if (life->Stop.StopRequested()) co_return std::pair{nullptr, StoppedDuringReconnect()};
      std::optional<std::chrono::milliseconds> delay;
      try {
        delay = Options.Retry(RetryContext{
            count, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lostAt), reason});
      } catch (...) {
        // A policy that throws counts as giving up, since `delay` stays empty.
        Log.Log(LogLevel::Error, "The hub connection's retry policy threw.", std::current_exception());
      }
      if (!delay) {
        LogReconnectGaveUp(Log, count);
        co_return std::pair{nullptr, reason};
      }
      LogReconnectScheduled(Log, count + 1, delay->count());
      try {
        co_await DelayAsync(*delay, life->Stop.Token());
        auto session = co_await ConnectOnceAsync(life->Stop.Token());
        if (life->Stop.StopRequested()) {
          session->Socket->Abort();
          co_return std::pair{nullptr, StoppedDuringReconnect()};
        }
        co_return std::pair{std::move(session), nullptr};
      } catch (...) {
        // A failure during a stop is reported as the stop. Any other failure becomes the reason
        // that the policy and, in the end, Closed see.
        if (life->Stop.StopRequested()) co_return std::pair{nullptr, StoppedDuringReconnect()};
        reason = std::current_exception();
        LogReconnectAttemptFailed(Log, reason, count + 1);
      }
    }
  }

  // Without a lifetime, returns at once. A fired `cancel` only abandons the wait: the stop stays
  // requested and the connection still goes to Disconnected.
  asio::awaitable<void> StopCoreAsync(CancellationToken cancel) {
    auto life = Current;
    if (!life) co_return;
    life->Stop.RequestStop();
    while (!life->Done) co_await life->DoneSignal.WaitAsync(cancel);
  }

  asio::awaitable<void> DisposeCoreAsync() {
    co_await StopCoreAsync({});
    // A second dispose still waits for any stop, then returns before touching the task groups
    // again.
    if (Disposed) co_return;
    Disposed = true;
    // The stop has run its course (its Closed is raised): what still runs are handlers, token provider
    // runs and notifications, which must not outlive the connection's owners.
    Work->Cancel();
    // Each group gets the full DisposeTimeout in turn, so the whole wait can last up to twice
    // that. What is still running after it is only counted in the warning.
    const bool workEnded = co_await Work->JoinAsync(Options.Timings.DisposeTimeout);
    const bool notificationsEnded = co_await Notifications.JoinAsync(Options.Timings.DisposeTimeout);
    if (!workEnded || !notificationsEnded)
      LogTasksLeftRunning(Log, static_cast<std::int64_t>(Work->Count() + Notifications.Count()));
  }

  // For the destructor: end everything without notifications.
  void Shutdown() {
    // Disposed is set first so that Finish, when the stop reaches it, raises no Closed.
    Disposed = true;
    if (Current) Current->Stop.RequestStop();
    if (Active) Active->Socket->Abort();
    Work->Cancel();
  }

  // ---- notifications ----

  template <class Handler, class Arg>
  void Raise(const Handler& handler, std::string_view name, Arg argument) {
    // The notification holds a strong reference, so the Impl lives until the owner's handler has
    // returned.
    if (Disposed || !handler) return;
    Notifications.Spawn(RunNotificationAsync(shared_from_this(), handler, name, std::move(argument)));
  }

  template <class Handler, class Arg>
  static asio::awaitable<void> RunNotificationAsync(std::shared_ptr<Impl> self, Handler handler,
                                                    std::string_view name, Arg argument) {
    try {
      // Exceptions stop here and are logged, so the Notifications group sees none.
      co_await handler(std::move(argument));
    } catch (...) {
      LogNotificationFailed(self->Log, std::current_exception(), name);
    }
  }

  // The handler is copied under the lock and run outside it, so it may call OnClosed or start the
  // connection without a deadlock.
  void RaiseClosed(std::exception_ptr error) {
    ClosedHandler handler;
    {
      std::lock_guard lock(Mutex);
      handler = Closed;
    }
    Raise(handler, "Closed", std::move(error));
  }

  void RaiseReconnected(std::string connectionId) {
    ReconnectedHandler handler;
    {
      std::lock_guard lock(Mutex);
      handler = Reconnected;
    }
    Raise(handler, "Reconnected", std::optional<std::string>(std::move(connectionId)));
  }

  // ---- calls ----

  asio::awaitable<json::JsonValue> InvokeCoreAsync(std::string method, HubArguments arguments,
                                                   CancellationToken cancel) {
    // The check runs on the loop, so the session cannot change between it and the enqueue below.
    auto session = ConnectedSession();
    cancel.ThrowIfCancellationRequested();
    // Ids are counted per session, so they start anew after a reconnect.
    const std::string id = std::to_string(session->NextInvocationId++);
    auto call = std::make_shared<PendingCall>(Loop);
    session->Pending.emplace(id, call);
    std::string record;
    AppendInvocationRecord(record, id, method, arguments.Json());
    const HubSession::Ticket ticket = session->Enqueue(std::move(record), HubLane::Hub);
    // Done is checked again after each wake. On cancellation the call is removed from Pending, and
    // its record from the queue if it has not been written yet, so a late completion finds no
    // entry.
    while (!call->Done) {
      try {
        co_await call->Signal.WaitAsync(cancel);
      } catch (const OperationCanceledError&) {
        session->Pending.erase(id);
        session->RemoveQueued(ticket);
        throw;
      }
    }
    if (call->Error) std::rethrow_exception(call->Error);
    co_return std::move(call->Result);
  }

  // An invocation without an id expects no completion; the wait ends once the record has been
  // written.
  asio::awaitable<void> SendCoreAsync(std::string method, HubArguments arguments, CancellationToken cancel) {
    auto session = ConnectedSession();
    cancel.ThrowIfCancellationRequested();
    std::string record;
    AppendInvocationRecord(record, std::nullopt, method, arguments.Json());
    co_await session->WaitWrittenAsync(session->Enqueue(std::move(record), HubLane::Hub), cancel);
  }

  // The record is sent as already encoded, on the lane the caller chose, and the wait ends once it
  // has been written.
  asio::awaitable<void> SendEncodedCoreAsync(std::string record, HubLane lane, CancellationToken cancel) {
    auto session = ConnectedSession();
    cancel.ThrowIfCancellationRequested();
    co_await session->WaitWrittenAsync(session->Enqueue(std::move(record), lane), cancel);
  }
};

HubConnection::HubConnection(asio::any_io_executor loop, HubOptions options)
    : impl_(std::make_shared<Impl>(std::move(loop), std::move(options))) {}

// The lambda holds its own reference to the Impl, so it outlives this object until Shutdown has
// run on the loop; dispatch runs it inline when the destructor already runs there.
HubConnection::~HubConnection() {
  asio::dispatch(impl_->Loop, [impl = impl_] { impl->Shutdown(); });
}

asio::awaitable<void> HubConnection::StartAsync(CancellationToken cancel) {
  co_await HopToVoid(impl_->Loop, impl_->StartCoreAsync(std::move(cancel)));
}

asio::awaitable<void> HubConnection::StopAsync(CancellationToken cancel) {
  co_await HopToVoid(impl_->Loop, impl_->StopCoreAsync(std::move(cancel)));
}

asio::awaitable<void> HubConnection::DisposeAsync() {
  co_await HopToVoid(impl_->Loop, impl_->DisposeCoreAsync());
}

HubConnectionState HubConnection::State() const noexcept {
  return impl_->StateValue.load();
}

std::uint64_t HubConnection::SessionNumber() const noexcept {
  return impl_->Sessions.load();
}

// Read under the mutex because Activate writes it on the loop while this may run on another
// thread.
std::optional<std::string> HubConnection::ConnectionId() const {
  std::lock_guard lock(impl_->Mutex);
  return impl_->ConnectionIdValue;
}

asio::awaitable<json::JsonValue> HubConnection::InvokeAsync(std::string_view method, HubArguments arguments,
                                                            CancellationToken cancel) {
  co_return co_await HopTo(
      impl_->Loop, impl_->InvokeCoreAsync(std::string(method), std::move(arguments), std::move(cancel)));
}

asio::awaitable<void> HubConnection::SendAsync(std::string_view method, HubArguments arguments,
                                               CancellationToken cancel) {
  co_await HopToVoid(impl_->Loop,
                     impl_->SendCoreAsync(std::string(method), std::move(arguments), std::move(cancel)));
}

asio::awaitable<void> HubConnection::SendRecordAsync(std::string record, HubLane lane,
                                                     CancellationToken cancel) {
  co_await HopToVoid(impl_->Loop, impl_->SendEncodedCoreAsync(std::move(record), lane, std::move(cancel)));
}

// Wraps a handler without a result as a bound call that answers nothing. The inner coroutine takes
// the handler and arguments as parameters, which are copied into its frame, rather than as
// captures of a lambda object that is gone before the coroutine ends.
void HubConnection::On(std::string method, HubHandler handler) {
  OnBound(
      std::move(method), false, [handler = std::move(handler)](json::JsonArray arguments) -> HubBoundCall {
        return [handler, arguments = std::move(arguments)]() -> asio::awaitable<std::optional<std::string>> {
          return [](HubHandler h, json::JsonArray a) -> asio::awaitable<std::optional<std::string>> {
            co_await h(a);
            co_return std::nullopt;
          }(handler, arguments);
        };
      });
}

// The same wrapping as On, but the handler's result is written to JSON text for the completion.
void HubConnection::OnResult(std::string method, HubResultHandler handler) {
  OnBound(std::move(method), true, [handler = std::move(handler)](json::JsonArray arguments) -> HubBoundCall {
    return [handler, arguments = std::move(arguments)]() -> asio::awaitable<std::optional<std::string>> {
      return [](HubResultHandler h, json::JsonArray a) -> asio::awaitable<std::optional<std::string>> {
        json::JsonValue result = co_await h(a);
        co_return json::WriteJson(result);
      }(handler, arguments);
    };
  });
}

// Registration may come from any thread; the entry is taken by the next lookup, while a call
// already bound keeps its copy.
void HubConnection::OnBound(std::string method, bool returnsResult, HubBinder binder) {
  std::lock_guard lock(impl_->Mutex);
  impl_->Handlers[std::move(method)] = HandlerEntry{returnsResult, std::move(binder)};
}

// Replaces any earlier handler; a Closed already raised keeps the copy it took.
void HubConnection::OnClosed(ClosedHandler handler) {
  std::lock_guard lock(impl_->Mutex);
  impl_->Closed = std::move(handler);
}

void HubConnection::OnReconnected(ReconnectedHandler handler) {
  std::lock_guard lock(impl_->Mutex);
  impl_->Reconnected = std::move(handler);
}

}  // namespace morvantel::platform::hub

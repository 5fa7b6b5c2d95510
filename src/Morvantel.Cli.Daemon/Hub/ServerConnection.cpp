/*
 * Keeps the daemon's hub link up and registered, and sends the daemon's records over it.
 * ServerConnection forwards every call to a shared Impl that owns the hub connection, the
 * agent-run event queue, the outbound sender, the registration and the outage reporter. Build
 * wires the hub's token, retry, reconnect and close callbacks through a weak pointer to Impl.
 * ConnectAsync stores the stopping token, starts the event queue and runs a connect loop; later
 * closes and failed re-registrations start further connect loops, one at a time. The attempt count
 * that drives the back-off is shared by connect loops and hub client reconnects, and only a
 * successful registration resets it. DisposeAsync ends the loops, the queue and the hub
 * connection, and it runs only once.
 */
#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "Morvantel.Cli.Daemon/Hub/DaemonRegistration.h"
#include "Morvantel.Cli.Daemon/Hub/HubInboundDispatch.h"
#include "Morvantel.Cli.Daemon/Hub/HubOutbound.h"
#include "Morvantel.Cli.Daemon/Hub/LinkOutageReporter.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/TaskGroup.h"
#include "Morvantel.Platform/Http/LogSafeUrl.h"
#include "Morvantel.Platform/Logging/LogSafeText.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::CancellationToken;
using platform::hub::HubArguments;
using platform::hub::HubConnection;
using platform::hub::HubConnectionState;
using platform::logging::LogLevel;
using platform::logging::LogMethod;
using platform::logging::LogSafeText;

namespace {

// Takes the configured daemon name and the server's reason, with the reason made log-safe first.
constexpr LogMethod<std::string_view, std::string_view> LogNameInUse{
    LogLevel::Error, "LogNameInUse",
    "Daemon name '{Name}' is already in use by another live daemon on this account. Server rejected "
    "DaemonConnect: {Reason}"};
constexpr LogMethod<std::string_view> LogConnecting{LogLevel::Information, "LogConnecting",
                                                    "Connecting to '{Url}'..."};
constexpr LogMethod<std::string_view> LogConnected{LogLevel::Information, "LogConnected",
                                                   "Connected and registered as '{Name}'"};
constexpr LogMethod<std::int64_t, std::int64_t> LogConnectionAttemptFailed{
    LogLevel::Warning, "LogConnectionAttemptFailed",
    "Connection attempt {Attempt} failed, retrying in {Delay}s"};
constexpr LogMethod<> LogConnectionClosed{LogLevel::Warning, "LogConnectionClosed",
                                          "SignalR connection closed, will reconnect"};
constexpr LogMethod<> LogReconnected{LogLevel::Information, "LogReconnected",
                                     "Reconnected to server, re-registering daemon"};
constexpr LogMethod<> LogReRegistrationFailed{LogLevel::Warning, "LogReRegistrationFailed",
                                              "Registering the daemon after the reconnect failed"};
constexpr LogMethod<> LogRepoPathUpdateFailed{LogLevel::Debug, "LogRepoPathUpdateFailed",
                                              "Failed to update repo paths on server"};

// Matched anywhere in the message, so a rejection that does not start with NameInUsePrefix still
// counts as a name rejection when it carries this wrapped text.
constexpr std::string_view WrappedNameInUse = "HubException: DAEMON_NAME_IN_USE";

}  // namespace

std::chrono::milliseconds ServerConnection::RetryPolicy::NextRetryDelay(
    const platform::hub::RetryContext& context) const {
  // Index of the last delay; the previous retry count is clamped into the range from 0 to this
  // index.
  const auto last = static_cast<std::int64_t>(Delays.size()) - 1;
  // With four delays, a count of 7 picks the last delay and a count of -1 picks the first, so the
  // back-off stays at the last delay however many attempts fail.
  return Delays[static_cast<std::size_t>(std::clamp<std::int64_t>(context.PreviousRetryCount, 0, last))];
}

// enable_shared_from_this lets the hub callbacks hold weak pointers to Impl. Owner stays null
// until the ServerConnection constructor sets it, and the destructor nulls it again.
struct ServerConnection::Impl : HubInboundTarget, std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor loop, const DaemonConfig& settings, ServerConnectionServices services,
       platform::logging::Logger logger, ServerConnectionTimings timings)
      : HubInboundTarget{.Owner = nullptr, .Log = std::move(logger)},
        Loop(loop),
        Settings(settings),
        Services(services),
        Timings(timings),
        Policy{timings.RetryDelays},
        Registration(Settings, Services.RepoPaths, Log),
        Outage(Log, Settings.ServerUrl),
        Loops(loop, {}),
        Restarts(loop, [log = Log](std::exception_ptr error) {
          log.Error("Reconnecting the hub link failed", error);
        }) {}

  asio::any_io_executor Loop;
  const DaemonConfig Settings;
  ServerConnectionServices Services;
  const ServerConnectionTimings Timings;
  const RetryPolicy Policy;
  const DaemonRegistration Registration;
  // Loop only: the outage and sign-in lines.
  LinkOutageReporter Outage;
  std::unique_ptr<AgentRunEventQueue> Events;
  std::unique_ptr<HubConnection> Hub;
  std::unique_ptr<HubOutbound> Out;

  // Written once by ConnectAsync, read from any thread.
  mutable std::mutex StoppingMutex;
  // Stays default-constructed until ConnectAsync stores the caller's token.
  CancellationToken Stopping;

  std::atomic<bool> Disposed{false};
  // Ends the connect loops when the hub link is disposed without a stop.
  platform::StopSource DisposeStop;

  // Loop only: the connect loops now running (each awaited by whoever started it), and whether a close
  // arrived while one ran (and was left to it).
  platform::TaskGroup Loops;
  bool CloseMissed = false;
  // Close handling started by a connect loop for a close it was left and missed.
  platform::TaskGroup Restarts;
  // Loop only: a forced stop overran its limit since the daemon was last registered.
  bool StopOverrunLogged = false;
  // Loop only: the attempts to bring the link up (the connect loop's, the hub client's reconnects) made
  // since the daemon was last registered; the one back-off of both goes by it.
  std::int64_t AttemptsUnregistered = 0;
  // Loop only: the hub session the daemon was last registered on.
  std::uint64_t RegisteredSession = 0;

  // Returns a copy taken under the lock, because ConnectAsync may write the token while another
  // thread reads it.
  CancellationToken StoppingToken() const {
    std::lock_guard lock(StoppingMutex);
    return Stopping;
  }

  void Build() {
    // The queue uses the static AccessTokenAsync, so the queue's own token lookups never change
    // the sign-in case the reporter tracks for the hub.
    Events = std::make_unique<AgentRunEventQueue>(
        Loop, Settings.ServerUrl, Services.Http,
        [&tokens = Services.Tokens] { return LinkOutageReporter::AccessTokenAsync(tokens); }, Log,
        Timings.Events);

    platform::hub::HubOptions options;
    options.Url = HubUrl(Settings.ServerUrl);
    // Only weak pointers are captured, so the hub's callbacks do not keep Impl alive. Once Impl is
    // gone, the token callback yields no token.
    std::weak_ptr<Impl> weak = weak_from_this();
    options.AccessToken = [weak] { return HubAccessTokenAsync(weak.lock()); };
    options.Retry = [policy = Policy, weak](const platform::hub::RetryContext& context) {
      if (auto self = weak.lock()) return self->NextReconnectDelay(context);
      // Once Impl is gone, a copy of the policy still supplies a delay from the hub client's own
      // count.
      return std::optional(policy.NextRetryDelay(context));
    };
    options.Timings = Timings.Hub;
    options.Tls.ExtraCaFile = Services.ExtraCaFile;
    options.Logs = &Services.Logs;
    Hub = std::make_unique<HubConnection>(Loop, std::move(options));
    // The stopping token is read at each call, so the outbound sender sees the token that
    // ConnectAsync stores later.
    Out = std::make_unique<HubOutbound>(Loop, *Hub, Log, [this] { return StoppingToken(); });

    HubInboundDispatch::Register(*Hub, weak);

    // The reconnect argument is ignored. Both handlers receive a locked pointer that is null once
    // Impl is gone, and they then return at once.
    Hub->OnReconnected([weak](std::optional<std::string>) { return OnReconnectedAsync(weak.lock()); });
    Hub->OnClosed([weak](std::exception_ptr error) { return OnClosedAsync(weak.lock(), std::move(error)); });
  }

  // ---- sign-in and back-off --------------------------------------------------------------------------------

  static asio::awaitable<std::optional<std::string>> HubAccessTokenAsync(std::shared_ptr<Impl> self) {
    // A null pointer means Impl is already destroyed, so no token is given.
    if (!self) co_return std::nullopt;
    co_return co_await self->Outage.HubAccessTokenAsync(self->Services.Tokens);
  }

  // The connect loop's wait after the attempts made since the daemon was last registered (one at least).
  std::chrono::milliseconds ConnectLoopDelay() const {
    platform::hub::RetryContext context;
    // One attempt gives a previous count of 0 and the first delay; three attempts give the third
    // delay.
    context.PreviousRetryCount = AttemptsUnregistered - 1;
    return Policy.NextRetryDelay(context);
  }

  // The hub client asks its retry policy before each reconnect attempt: first with the loss, then with
  // the failure of the attempt before. Its reconnects and the connect loop's attempts share one back-off,
  // which only a registration resets: a server that takes the link but closes it at every DaemonConnect
  // sees the attempts slow down to one every 30 s. While a connect loop runs the link is its own; the hub
  // client leaves the retrying to it.
  std::optional<std::chrono::milliseconds> NextReconnectDelay(const platform::hub::RetryContext& context) {
    // While a connect loop is running, no delay is returned.
    if (Loops.Count() > 0) return std::nullopt;
    platform::hub::RetryContext shared = context;
    // Read before the increment: the first reconnect after a registration waits the first delay,
    // and each later one moves one step along the list.
    shared.PreviousRetryCount = AttemptsUnregistered++;
    const auto delay = Policy.NextRetryDelay(shared);
    // The hub client's own context is passed on, so the reporter sees a count of 0 for the loss
    // itself and can backdate the outage.
    Outage.TellReconnectRetry(context, delay);
    return delay;
  }

  // ---- registration ---------------------------------------------------------------------------------------

  asio::awaitable<std::vector<std::string>> MergeRepoPathsAsync() {
    return Registration.MergeRepoPathsAsync();
  }

  std::vector<std::string> LiveAgentIds() const {
    // No owner, or an owner without a provider, gives an empty list of live agents.
    if (Owner) {
      if (auto provider = Owner->LiveAgentIdsProvider.Get()) return provider();
    }
    return {};
  }

  asio::awaitable<void> RegisterDaemonAsync() {
    // The agent ids are read through this callback when the record is built, not when this method
    // is entered.
    std::function<std::vector<std::string>()> liveAgentIds = [this] { return LiveAgentIds(); };
    core::DaemonConnect record = co_await Registration.BuildAsync(std::move(liveAgentIds));
    const CancellationToken stopping = StoppingToken();
    std::uint64_t session = 0;
    std::exception_ptr failure;
    try {
      // The failure is captured rather than handled inside the catch, so the success and failure
      // paths below stay outside the handler.
      session = co_await Registration.SendAsync(*Hub, std::move(record), stopping);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      // A successful registration starts a new outage cycle: the overrun warning may be logged
      // again, and the back-off returns to its first delay.
      StopOverrunLogged = false;
      AttemptsUnregistered = 0;
      RegisteredSession = session;
      co_return;
    }
    if (IsNameInUse(failure)) {
      // Subscribers get the raw message; only the logged reason is made log-safe.
      const std::string message = platform::ErrorMessage(failure, {});
      const std::string reason = LogSafeText(message);
      LogNameInUse(Log, Settings.Name, reason);
      RaiseNameInUse(message);
    }
    // A name rejection is rethrown as well, so the connect loop stops on it instead of retrying.
    std::rethrow_exception(failure);
  }

  void RaiseNameInUse(const std::string& message) {
    if (!Owner) return;
    // The handlers are called from a snapshot, and each handler's exception is logged and
    // swallowed so the next handler still runs.
    for (const auto& handler : Owner->OnNameInUse.Snapshot()) {
      // A subscriber's failure must not replace the rejection the connect loop acts on.
      try {
        handler(message);
      } catch (...) {
        Log.Error("An OnNameInUse subscriber threw", std::current_exception());
      }
    }
  }

  void RaiseReconnectedCallback() {
    if (!Owner) return;
    for (const auto& handler : Owner->OnReconnectedCallback.Snapshot()) {
      try {
        // A failing subscriber is logged and the rest still run, so the reconnect itself is not
        // undone.
        handler();
      } catch (...) {
        Log.Error("An OnReconnectedCallback subscriber threw", std::current_exception());
      }
    }
  }

  // ---- connect loop ---------------------------------------------------------------------------------------

  // Brings the connection to Connected. An attempt can find it open (a registration failed after a start
  // that worked, or the hub client reconnected by itself meanwhile), or half open: starting it again
  // would fail for good, so an open one is kept and a half-open one is stopped first.
  asio::awaitable<void> OpenAsync(CancellationToken cancel) {
    // A Connected hub is kept as it is. Connecting or Reconnecting is stopped first, and from
    // Disconnected the hub is simply started.
    switch (Hub->State()) {
      case HubConnectionState::Connected:
        co_return;
      case HubConnectionState::Connecting:
      case HubConnectionState::Reconnecting:
        co_await Hub->StopAsync(cancel);
        break;
      case HubConnectionState::Disconnected:
        break;
    }
    co_await Hub->StartAsync(cancel);
  }

  asio::awaitable<void> ConnectWithRetryAsync(CancellationToken cancel) {
    // While this runs, the loop is counted in Loops, which is what OnClosedAsync and
    // NextReconnectDelay check.
    co_await Loops.RunAsync(RetryUntilConnectedAsync(std::move(cancel)));
  }

  asio::awaitable<void> RetryUntilConnectedAsync(CancellationToken cancel) {
    // A missed close noted by an earlier loop belongs to that loop, so this loop starts with a
    // clean flag.
    CloseMissed = false;
    std::int64_t failedAttempts = 0;
    // A loop that takes over from a registration that failed waits as after a failed attempt.
    if (AttemptsUnregistered > 0) co_await platform::DelayAsync(ConnectLoopDelay(), cancel);
    for (;;) {
      // Disposal ends the loop even when the token was not cancelled.
      if (cancel.IsCancellationRequested() || Disposed) throw platform::OperationCanceledError();
      std::exception_ptr failure;
      // Counted before the attempt. When the attempt succeeds, registration resets the count to 0;
      // when it fails, ConnectLoopDelay below sees this attempt included.
      ++AttemptsUnregistered;
      try {
        LogConnecting(Log, platform::http::LogSafeUrl(Settings.ServerUrl));
        co_await OpenAsync(cancel);
        co_await RegisterDaemonAsync();
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) break;
      // A cancellation is rethrown only when this loop's own token was cancelled; an
      // OperationCanceled raised for any other reason is retried like any other failure.
      if (cancel.IsCancellationRequested() && platform::IsOperationCanceled(failure))
        std::rethrow_exception(failure);
      // A name rejection is never retried.
      if (IsNameInUse(failure)) std::rethrow_exception(failure);

      const auto delay = ConnectLoopDelay();
      // The logged attempt number counts only this loop's attempts, while the wait follows the
      // shared count. If two hub reconnects came first, the loop waits the second delay before it
      // starts, then logs attempt 1 and waits the third delay.
      LogConnectionAttemptFailed(Log, failure, failedAttempts + 1, WholeSeconds(delay));
      // Logs what to do about a refused sign-in, once per sign-in case.
      Outage.TellSignInIfRefused(failure);
      co_await platform::DelayAsync(delay, cancel);
      ++failedAttempts;
    }
    LogConnected(Log, Settings.Name);
    // Logs the length of the outage only when one was noted since the last such line.
    Outage.TellLinkBack();
    // A close that arrived while this loop ran was left to it; if the connection closed after this
    // loop's last look at it, nobody else will reconnect.
    if (CloseMissed && Hub->State() == HubConnectionState::Disconnected && !Disposed) {
      CloseMissed = false;
      // The close handling is spawned into Restarts rather than awaited. Awaiting it here would
      // leave this loop counted in Loops, and OnClosedAsync would then only set CloseMissed.
      Restarts.Spawn(OnClosedAsync(shared_from_this(), nullptr));
    }
  }

  // ---- notifications --------------------------------------------------------------------------------------

  static asio::awaitable<void> OnReconnectedAsync(std::shared_ptr<Impl> self) {
    // Nothing is done once Impl is gone or disposed.
    if (!self || self->Disposed) co_return;
    LogReconnected(self->Log);
    // The link counts as back before re-registration, so the outage line is logged even if the
    // registration below fails.
    self->Outage.TellLinkBack();
    std::exception_ptr failure;
    try {
      co_await self->RegisterDaemonAsync();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      self->RaiseReconnectedCallback();
      co_return;
    }
    // A name rejection has been logged and raised; the stop has its own way out.
    if (IsNameInUse(failure) || self->Disposed || self->StoppingToken().IsCancellationRequested()) co_return;
    LogReRegistrationFailed(self->Log, failure);
    // A link that is going again has its retry on the shared back-off already: the hub client's reconnect,
    // a connect loop, or the close that starts one. One the server kept open gets its retry from a loop.
    if (self->Loops.Count() > 0 || self->Hub->State() != HubConnectionState::Connected) co_return;
    // The retry is an attempt of its own, after the wait the hub client would have made before it.
    ++self->AttemptsUnregistered;
    // Runs a connect loop, which finds the open connection and retries only the registration.
    co_await ReconnectAndRaiseAsync(self);
  }

  static asio::awaitable<void> OnClosedAsync(std::shared_ptr<Impl> self, std::exception_ptr error) {
    if (!self || self->Disposed) co_return;
    const CancellationToken stopping = self->StoppingToken();
    // A requested stop means no reconnect.
    if (stopping.IsCancellationRequested()) co_return;
    // One connect loop at a time: a second one would register twice and have every agent announced twice.
    if (self->Loops.Count() > 0) {
      // The running loop checks this flag after it connects and restarts close handling if the hub
      // is then disconnected.
      self->CloseMissed = true;
      co_return;
    }
    // Keeps any earlier outage start that the hub client's first retry already noted.
    self->Outage.NoteDown(std::chrono::steady_clock::now());
    if (error) {
      // The close reason is logged only when the hub gave one.
      LogConnectionClosed(self->Log, error);
    } else {
      LogConnectionClosed(self->Log);
    }
    co_await ReconnectAndRaiseAsync(self);
  }

  // A connect loop until the daemon is registered again, then the reconnect callback; ends quietly on the
  // stop or a name rejection.
  static asio::awaitable<void> ReconnectAndRaiseAsync(std::shared_ptr<Impl> self) {
    const CancellationToken stopping = self->StoppingToken();
    // The loop is cancelled by either the daemon's stop or the dispose stop.
    platform::LinkedStopSource loopStop(stopping, self->DisposeStop.Token());
    const CancellationToken cancel = loopStop.Token();
    std::exception_ptr failure;
    try {
      co_await self->ConnectWithRetryAsync(cancel);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      self->RaiseReconnectedCallback();
      co_return;
    }
    // Ending by cancellation is quiet; any other failure except a name rejection propagates to
    // whoever awaits this.
    if (cancel.IsCancellationRequested() && platform::IsOperationCanceled(failure)) co_return;
    if (IsNameInUse(failure)) co_return;
    std::rethrow_exception(failure);
  }

  // ---- lifetime -------------------------------------------------------------------------------------------

  asio::awaitable<void> ConnectAsync(CancellationToken stopping) {
    {
      std::lock_guard lock(StoppingMutex);
      Stopping = stopping;
    }
    // The event queue is started with the daemon's stopping token, before the first connect.
    Events->Start(stopping);
    platform::LinkedStopSource loopStop(stopping, DisposeStop.Token());
    const CancellationToken cancel = loopStop.Token();
    // The first connect loop; it returns once the daemon is registered and rethrows a name
    // rejection.
    co_await ConnectWithRetryAsync(cancel);
  }

  asio::awaitable<void> ForceReconnectAsync() {
    const CancellationToken stopping = StoppingToken();
    // The token is cancelled when ForcedStopLimit runs out or the daemon stops, whichever comes
    // first.
    platform::TimeoutSource limit(Loop, Timings.ForcedStopLimit, stopping);
    const CancellationToken cancel = limit.Token();
    std::exception_ptr failure;
    try {
      co_await Hub->StopAsync(cancel);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    // A cancellation while the daemon is not stopping means the time limit ran out; the wait is
    // abandoned quietly. During a stop, the cancellation is rethrown.
    if (platform::IsOperationCanceled(failure) && !stopping.IsCancellationRequested()) {
      // Only the first overrun since the last registration is logged as a warning; later ones go
      // to debug.
      if (StopOverrunLogged) {
        Log.Debug("ForceReconnectAsync: StopAsync exceeded 5 s again in this outage — abandoning wait");
      } else {
        StopOverrunLogged = true;
        Log.Warning("ForceReconnectAsync: StopAsync exceeded 5 s — abandoning wait");
      }
      co_return;
    }
    std::rethrow_exception(failure);
  }

  asio::awaitable<void> UpdateRepoPathsAsync() {
    // Every failure, cancellation included, is logged at debug level and swallowed, so callers
    // never see one.
    try {
      std::vector<std::string> paths = co_await MergeRepoPathsAsync();
      auto arguments = HubArguments::Of(paths);
      const CancellationToken stopping = StoppingToken();
      co_await Hub->InvokeAsync("DaemonUpdateRepoPaths", std::move(arguments), stopping);
    } catch (...) {
      LogRepoPathUpdateFailed(Log, std::current_exception());
    }
  }

  asio::awaitable<void> DisposeAsync() {
    // exchange makes every call after the first return at once.
    if (Disposed.exchange(true)) co_return;
    // Requested first, so the connect loops' waits end before the queue and hub are closed.
    DisposeStop.RequestStop();
    // Completes the queue for writing, awaits its delivery loop and drops its HTTP client.
    co_await Events->CloseAsync();
    // The hub is disposed after the event queue is closed.
    co_await Hub->DisposeAsync();
    // The dispose stop has ended the loops' waits; a restart may still be on its way out.
    co_await Restarts.JoinAsync();
    co_await Loops.JoinAsync();
  }
};

ServerConnection::ServerConnection(asio::any_io_executor loop, const DaemonConfig& settings,
                                   ServerConnectionServices services, platform::logging::Logger logger,
                                   ServerConnectionTimings timings)
    : impl_(std::make_shared<Impl>(std::move(loop), settings, services, std::move(logger), timings)) {
  // Owner must be set before Build so that the inbound handlers and subscriber calls can reach
  // this object.
  impl_->Owner = this;
  // Build runs after make_shared, because weak_from_this is empty while Impl is still being
  // constructed.
  impl_->Build();
}

ServerConnection::~ServerConnection() {
  // Impl can outlive this object through the shared pointers its callbacks hold; with Owner null,
  // those callbacks no longer reach the destroyed owner.
  impl_->Owner = nullptr;
}

std::string ServerConnection::HubUrl(std::string_view serverUrl) {
  while (!serverUrl.empty() && serverUrl.back() == '/') serverUrl.remove_suffix(1);
  std::string url(serverUrl);
  url += HubPath;
  return url;
}

bool ServerConnection::IsNameInUse(std::exception_ptr error) noexcept {
  // A null error is not a name rejection, and neither is any error that is not a HubError.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const platform::HubError& hubError) {
    const std::string_view message = hubError.what();
    // A rejection counts when the message starts with the plain prefix or carries the wrapped text
    // anywhere in it.
    return message.starts_with(NameInUsePrefix) || message.find(WrappedNameInUse) != std::string_view::npos;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> ServerConnection::ConnectAsync(CancellationToken stopping) {
  co_await impl_->ConnectAsync(std::move(stopping));
}

asio::awaitable<void> ServerConnection::ConnectWithRetryAsync(CancellationToken cancel) {
  co_await impl_->ConnectWithRetryAsync(std::move(cancel));
}

asio::awaitable<void> ServerConnection::RegisterDaemon() {
  co_await impl_->RegisterDaemonAsync();
}

asio::awaitable<std::vector<std::string>> ServerConnection::MergeRepoPathsAsync() {
  co_return co_await impl_->MergeRepoPathsAsync();
}

asio::awaitable<void> ServerConnection::ForceReconnectAsync() {
  co_await impl_->ForceReconnectAsync();
}

asio::awaitable<void> ServerConnection::UpdateRepoPathsAsync() {
  co_await impl_->UpdateRepoPathsAsync();
}

asio::awaitable<void> ServerConnection::DisposeAsync() {
  co_await impl_->DisposeAsync();
}

platform::hub::HubConnection& ServerConnection::Connection() noexcept {
  return *impl_->Hub;
}

// Stays 0 until the first successful registration, and is replaced by each later one.
std::uint64_t ServerConnection::RegisteredSession() const noexcept {
  return impl_->RegisteredSession;
}

CancellationToken ServerConnection::StoppingToken() const {
  return impl_->StoppingToken();
}

AgentRunEventQueue& ServerConnection::EventQueue() noexcept {
  return *impl_->Events;
}

// ---- outbound ---------------------------------------------------------------------------------------

asio::awaitable<void> ServerConnection::AgentRegisteredAsync(
    std::string agentId, core::Text prompt, core::Text model, core::Text effort, core::Text repoPath,
    std::optional<std::chrono::milliseconds> deadline) {
  // The agent id is copied, not moved, because it is passed to InvokeAsync below as well.
  core::AgentRegistered record({.AgentId = agentId,
                                .Prompt = std::move(prompt),
                                .Model = std::move(model),
                                .Effort = std::move(effort),
                                .RepoPath = std::move(repoPath)});
  // Sized only when it is the long prompt that may have closed the link.
  const std::size_t promptBytes = record.Prompt() ? record.Prompt()->size() : 0;
  // Measured lazily, and only on a closed link, because serializing the whole invocation is
  // costly.
  const auto bytes = [&] {
    return HubOutbound::InvocationBytes("AgentRegistered", HubArguments::Of(record));
  };
  try {
    co_await impl_->Out->InvokeAsync("AgentRegistered", record, agentId, deadline);
  } catch (const platform::ConnectionClosedError&) {
    // The closed error is rethrown unchanged unless the prompt is at least half of
    // StockMessageLimit and the whole invocation exceeds it. For example, a prompt of 0.6 of the
    // limit in an invocation of 1.1 of the limit becomes MessageRefusedError.
    if (promptBytes < StockMessageLimit / 2 || bytes() <= StockMessageLimit) throw;
    const std::size_t size = bytes();
    HubOutbound::TellClosedAfterMessage(impl_->Log, "AgentRegistered", static_cast<std::int64_t>(size));
    // The size is put into the new error so the caller sees which message the server refused.
    throw MessageRefusedError("The server closed the hub link right after AgentRegistered (" +
                              std::to_string(size) + " bytes)");
  }
}

asio::awaitable<void> ServerConnection::AgentStatusChangedAsync(
    std::string agentId, std::string status, core::Text sessionId,
    std::optional<std::chrono::milliseconds> deadline) {
  core::AgentStatusChanged record(
      {.AgentId = agentId, .Status = std::move(status), .SessionId = std::move(sessionId)});
  // Passes the agent id and the optional deadline to the outbound sender, as AgentRegistered does.
  co_await impl_->Out->InvokeAsync("AgentStatusChanged", record, agentId, deadline);
}

asio::awaitable<void> ServerConnection::AgentUnregisteredAsync(std::string agentId) {
  core::AgentUnregistered record({.AgentId = std::move(agentId)});
  // Sent without an agent id or deadline, unlike the registration and status calls.
  co_await impl_->Out->InvokeAsync("AgentUnregistered", record);
}

asio::awaitable<void> ServerConnection::LaunchFailedAsync(std::string agentId, std::string reason) {
  core::LaunchFailed record({.AgentId = std::move(agentId), .Reason = std::move(reason)});
  co_await impl_->Out->InvokeAsync("LaunchFailed", record);
}

asio::awaitable<core::PermissionDecision> ServerConnection::RequestPermissionAsync(
    core::Text sessionId, core::Text toolName, std::optional<core::JsonValue> toolInput,
    std::optional<core::JsonValue> permissionSuggestions, CancellationToken cancel) {
  auto arguments = HubArguments::Of(sessionId, toolName, toolInput, permissionSuggestions);
  // Goes straight to the hub rather than through the outbound sender, with the caller's own cancel
  // token, and returns the server's decision.
  co_return co_await impl_->Hub->InvokeAsync<core::PermissionDecision>(
      "RequestPermission", std::move(arguments), std::move(cancel));
}

asio::awaitable<void> ServerConnection::SendTerminalOutputAsync(std::string agentId, std::string base64Data) {
  core::TerminalOutput record({.AgentId = std::move(agentId), .Base64Data = std::move(base64Data)});
  // Uses SendAsync rather than InvokeAsync, as every eval method below does.
  co_await impl_->Out->SendAsync("SendTerminalOutput", record);
}

std::string ServerConnection::TerminalOutputRecord(std::string_view agentId,
                                                   std::span<const std::byte> bytes) {
  return HubOutbound::TerminalOutputRecord(agentId, bytes);
}

asio::awaitable<void> ServerConnection::SendTerminalOutputAsync(std::string_view agentId, PtyChunk chunk,
                                                                platform::hub::HubLane lane) {
  // The raw chunk is turned into a serialized record and sent on the caller's lane, with the
  // daemon's stopping token.
  std::string record = TerminalOutputRecord(agentId, chunk.Bytes());
  const CancellationToken stopping = impl_->StoppingToken();
  co_await impl_->Hub->SendRecordAsync(std::move(record), lane, stopping);
}

asio::awaitable<void> ServerConnection::EvalStartedAsync(core::Text evalRunId, core::Text sessionId,
                                                         core::Text judgeModel, std::int32_t totalQuestions) {
  core::EvalStarted record({.EvalRunId = std::move(evalRunId),
                            .SessionId = std::move(sessionId),
                            .JudgeModel = std::move(judgeModel),
                            .TotalQuestions = totalQuestions});
  // Like every eval notice below, this only builds the record and sends it.
  co_await impl_->Out->SendAsync("EvalStarted", record);
}

asio::awaitable<void> ServerConnection::EvalQuestionStartedAsync(core::Text evalRunId, core::Text sessionId,
                                                                 std::int32_t index, std::int32_t total,
                                                                 core::Text category, core::Text questionId) {
  core::EvalQuestionStarted record({.EvalRunId = std::move(evalRunId),
                                    .SessionId = std::move(sessionId),
                                    .Index = index,
                                    .Total = total,
                                    .Category = std::move(category),
                                    .QuestionId = std::move(questionId)});
  co_await impl_->Out->SendAsync("EvalQuestionStarted", record);
}

asio::awaitable<void> ServerConnection::EvalQuestionCompletedAsync(core::Text evalRunId, core::Text sessionId,
                                                                   std::int32_t index, std::int32_t total,
                                                                   core::Text category, core::Text questionId,
                                                                   std::int32_t score, core::Text verdict) {
  core::EvalQuestionCompleted record({.EvalRunId = std::move(evalRunId),
                                      .SessionId = std::move(sessionId),
                                      .Index = index,
                                      .Total = total,
                                      .Category = std::move(category),
                                      .QuestionId = std::move(questionId),
                                      .Score = score,
                                      .Verdict = std::move(verdict)});
  co_await impl_->Out->SendAsync("EvalQuestionCompleted", record);
}

asio::awaitable<void> ServerConnection::EvalQuestionFailedAsync(core::Text evalRunId, core::Text sessionId,
                                                                std::int32_t index, std::int32_t total,
                                                                core::Text category, core::Text questionId,
                                                                core::Text reason) {
  core::EvalQuestionFailed record({.EvalRunId = std::move(evalRunId),
                                   .SessionId = std::move(sessionId),
                                   .Index = index,
                                   .Total = total,
                                   .Category = std::move(category),
                                   .QuestionId = std::move(questionId),
                                   .Reason = std::move(reason)});
  co_await impl_->Out->SendAsync("EvalQuestionFailed", record);
}

asio::awaitable<void> ServerConnection::EvalFinishedAsync(core::Text evalRunId, core::Text sessionId,
                                                          std::int32_t overallScore, core::Text summary) {
  core::EvalFinished record({.EvalRunId = std::move(evalRunId),
                             .SessionId = std::move(sessionId),
                             .OverallScore = overallScore,
                             .Summary = std::move(summary)});
  co_await impl_->Out->SendAsync("EvalFinished", record);
}

asio::awaitable<void> ServerConnection::EvalFailedAsync(core::Text evalRunId, core::Text sessionId,
                                                        core::Text reason) {
  core::EvalFailed record(
      {.EvalRunId = std::move(evalRunId), .SessionId = std::move(sessionId), .Reason = std::move(reason)});
  co_await impl_->Out->SendAsync("EvalFailed", record);
}

asio::awaitable<void> ServerConnection::EvalRetrospectiveStartedAsync(core::Text sessionId,
                                                                      core::Text evalRunId) {
  core::EvalRetrospectiveStarted record(
      {.SessionId = std::move(sessionId), .EvalRunId = std::move(evalRunId)});
  co_await impl_->Out->SendAsync("EvalRetrospectiveStarted", record);
}

asio::awaitable<void> ServerConnection::EvalRetrospectiveCompletedAsync(core::Text sessionId,
                                                                        core::Text evalRunId) {
  core::EvalRetrospectiveCompleted record(
      {.SessionId = std::move(sessionId), .EvalRunId = std::move(evalRunId)});
  co_await impl_->Out->SendAsync("EvalRetrospectiveCompleted", record);
}

asio::awaitable<void> ServerConnection::EvalRetrospectiveFailedAsync(core::Text sessionId,
                                                                     core::Text evalRunId,
                                                                     core::Text reason) {
  core::EvalRetrospectiveFailed record(
      {.SessionId = std::move(sessionId), .EvalRunId = std::move(evalRunId), .Reason = std::move(reason)});
  co_await impl_->Out->SendAsync("EvalRetrospectiveFailed", record);
}

asio::awaitable<void> ServerConnection::AppendAgentRunEventAsync(std::string agentId, AgentRunEvent event) {
  PendingEvent entry{std::move(agentId), std::move(event)};
  // The event is only queued and this returns at once; the queue started in ConnectAsync delivers
  // it later.
  impl_->Events->Append(std::move(entry));
  co_return;
}

}  // namespace morvantel::daemon

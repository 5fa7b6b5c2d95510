#pragma once
// The daemon's one link to the server's hub ("<server>/hubs/sessions"): it connects and registers the daemon
// with "DaemonConnect", retrying without limit (1, 2, 5, 10, then 30 s between attempts), registers again
// after every reconnect, hands the server's inbound commands to the handlers that agent hosting and the
// evaluation bridge attach, makes every outbound hub call, owns the agent-run event queue and its delivery
// loop, and reports a server-side rejection of the daemon name (OnNameInUse) so that start-up can end the
// process.
//
// One instance per process, built by the composition root, connected once by ConnectAsync with the host's
// stopping signal, disposed once at shutdown.
//
// Threading: lives on `loop`. ConnectAsync, DisposeAsync and the handlers run there; the outbound operations
// may be awaited from any executor (the hub client hops to the loop and serialises writes). Handlers are
// attached while start-up builds agent hosting and evaluation, and read on every command (both guarded).
//
// Inbound commands: the five agent commands go through SafeInvoke (a handler's failure is logged and the
// server sees a normal completion); with no subscriber they are dropped silently. The evaluation slots and
// the repository search are called directly (their errors reach the server); with the slot empty they are
// answered "no handler" (or an empty list). Commands without an invocation id are handled one at a time, in
// arrival order; ones with an id run concurrently (the hub client's dispatch rule).
//
// Connect loop: only one runs at a time (the first connect, the one a close starts, or the one that retries
// a registration the server refused after a reconnect on a link it kept). Each attempt looks at the
// connection first: an open one is registered on, a half-open one (connecting or reconnecting) is stopped
// before it is started again, a closed one is started. A name rejection (IsNameInUse) or the stopping signal
// ends it; every other failure is logged and retried. While it runs, the hub client does not reconnect on
// its own: the loop's next attempt does.
//
// One back-off: the loop's attempts and the hub client's automatic reconnects count together, and only a
// registration that works resets the count. A transport that comes back but a registration that fails (a
// server that closes the link at DaemonConnect, for one: its message size limit, say, which the log then
// names with the message's size) is a failed attempt, so the attempts slow down to one every 30 s.
//
// What the log tells of an outage: the hub client logs the loss; then each failed reconnect attempt is a
// warning with its number, its error and the wait before the next one (so an outage longer than a minute
// gives one every 30 s for as long as it lasts, as the connect loop's attempts do), and one line says how
// long the link was down once it is back (by a reconnect, or by the connect loop a close started). A
// negotiate refused with 401 while the token provider found no usable sign-in adds the command-line tool's
// line for that case (never signed in, or a token that expired and cannot be renewed), once per case until
// a token is found again. Error texts from the server stay inside their entry (the log facade escapes them).
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Auth/TokenStore.h"
#include "Morvantel.Cli.Core/Config/RepoPathStore.h"
#include "Morvantel.Cli.Core/Records/EvalCommandRecords.h"
#include "Morvantel.Cli.Core/Records/EvalResultRecords.h"
#include "Morvantel.Cli.Core/Records/HubRecords.h"
#include "Morvantel.Cli.Daemon/DaemonConfig.h"
#include "Morvantel.Cli.Daemon/Hub/AgentRunEventQueue.h"
#include "Morvantel.Cli.Daemon/Hub/HubHandlers.h"
#include "Morvantel.Cli.Daemon/Hub/PendingEvent.h"
#include "Morvantel.Cli.Daemon/Pty/PtyChunk.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Http/HttpTransport.h"
#include "Morvantel.Platform/Hub/HubConnection.h"
#include "Morvantel.Platform/Logging/Logger.h"
#include "Morvantel.Platform/Logging/LoggerFactory.h"

namespace morvantel::daemon {

struct ServerConnectionTimings {
  // Waits after failed attempts 1, 2, 3, 4 and 5 and later since the daemon was last registered, the connect
  // loop's and the hub client's automatic reconnects counted together (a loss counts as the first).
  std::array<std::chrono::milliseconds, 5> RetryDelays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(5), std::chrono::seconds(10),
                                                       std::chrono::seconds(30)};
  // How long ForceReconnectAsync waits for the stop.
  std::chrono::milliseconds ForcedStopLimit{5'000};
  // The hub client's timings; the keep-alive interval is 7 s, the rest keep the client's defaults.
  platform::hub::HubTimings Hub{.KeepAliveInterval = std::chrono::seconds(7)};
  AgentRunEventTimings Events{};
};

// What the hub link needs besides the settings. Every reference must outlive the hub link.
struct ServerConnectionServices {
  core::TokenStore& Tokens;             // the access token at every start and reconnect, and per event post
  core::RepoPathStore& RepoPaths;       // the recently used repositories sent at each registration
  platform::http::HttpTransport& Http;  // the event delivery loop's client
  const platform::logging::LoggerFactory& Logs;  // handed to the hub client for its own lines
  std::string ExtraCaFile{};                     // extra trust anchors for the hub (tests only)
};

// A message past a server's stock size limit that the server met by closing the link: refused for its size,
// most likely, and refused again if sent again.
class MessageRefusedError : public platform::ConnectionClosedError {
 public:
  using platform::ConnectionClosedError::ConnectionClosedError;
};

class ServerConnection {
 public:
  using PendingEvent = daemon::PendingEvent;

  // The automatic-reconnect policy: never gives up; 0 → 1 s, 1 → 2 s, 2 → 5 s, 3 → 10 s, then 30 s
  // (by previous attempts, with the delays of the timings).
  struct RetryPolicy {
    std::array<std::chrono::milliseconds, 5> Delays;
    std::chrono::milliseconds NextRetryDelay(const platform::hub::RetryContext& context) const;
  };

  static constexpr std::string_view LogCategory = "Morvantel.Cli.Daemon.Hub.ServerConnection";
  static constexpr std::string_view HubPath = "/hubs/sessions";
  static constexpr std::string_view NameInUsePrefix = "DAEMON_NAME_IN_USE";
  // What a SignalR server takes in one message unless told otherwise (32 KB).
  static constexpr std::size_t StockMessageLimit = 32 * 1024;

  // Builds the event queue and the hub connection and registers the inbound methods; sends nothing.
  // `settings` is copied; start-up has filled it completely by now.
  ServerConnection(boost::asio::any_io_executor loop, const DaemonConfig& settings,
                   ServerConnectionServices services, platform::logging::Logger logger,
                   ServerConnectionTimings timings = {});
  // Call DisposeAsync first; destroying the hub link without it ends its work abruptly. Destroy it on the
  // loop (or once the loop has stopped): inbound commands still in flight then find no handlers.
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // ServerUrl without trailing "/" followed by "/hubs/sessions".
  static std::string HubUrl(std::string_view serverUrl);

  // True when `error` is a HubError whose message begins with "DAEMON_NAME_IN_USE" (ordinal, case-sensitive),
  // or holds "HubException: DAEMON_NAME_IN_USE" (how a server that wraps hub method errors reports it).
  static bool IsNameInUse(std::exception_ptr error) noexcept;

  // ---- inbound handlers (attached by agent hosting and the evaluation bridge) -----------------------------
  HubEvent<boost::asio::awaitable<void>(const core::LaunchAgentCommand&)> OnLaunchAgent;
  HubEvent<boost::asio::awaitable<void>(const std::string& agentId)> OnStopAgent;
  HubEvent<boost::asio::awaitable<void>(const core::SendInputCommand&)> OnSendInput;
  HubEvent<boost::asio::awaitable<void>(const std::string& agentId, const std::string& keyName)>
      OnSendSpecialKey;
  HubEvent<boost::asio::awaitable<void>(const core::ResizeTerminalCommand&)> OnResizeTerminal;
  HubSlot<boost::asio::awaitable<core::PrepareResult>(const core::PrepareEvalCommand&)> OnPrepareEval;
  HubSlot<boost::asio::awaitable<core::QuestionResult>(const core::RunQuestionCommand&)> OnRunQuestion;
  HubSlot<boost::asio::awaitable<core::FinalizeResult>(const core::FinalizeEvalCommand&)> OnFinalizeEval;
  HubSlot<boost::asio::awaitable<void>(const core::CancelEvalCommand&)> OnCancelEval;
  // Takes the request itself: its list of paths may be long, so it is moved along, never copied.
  HubSlot<boost::asio::awaitable<std::vector<std::string>>(core::FindRepoForRemoteRequest)>
      OnFindRepoForRemote;
  HubSlot<std::vector<std::string>()> LiveAgentIdsProvider;
  // Raised with the server's message on every name rejection; runs on the loop and must not block.
  HubEvent<void(const std::string& message)> OnNameInUse;
  // Raised after the daemon was registered again on a new hub session (following a reconnect, or the retries
  // of a connect loop); must return at once.
  HubEvent<void()> OnReconnectedCallback;

  // ---- lifetime -------------------------------------------------------------------------------------------

  // Stores `stopping` as StoppingToken, starts the event delivery loop, then runs the connect loop. Completes
  // once connected and registered; fails with OperationCanceledError when `stopping` fires first, or with the
  // HubError of a name rejection. Call once, on the loop.
  boost::asio::awaitable<void> ConnectAsync(platform::CancellationToken stopping);
  boost::asio::awaitable<void> ConnectWithRetryAsync(platform::CancellationToken cancel);

  // Sends "DaemonConnect" (name, platform, merged repository paths, maximum agents, live agent ids, instance
  // id, version, supported vendors) and awaits the server's completion. A name rejection is logged, raises
  // OnNameInUse and is rethrown; every other failure is rethrown without a line.
  boost::asio::awaitable<void> RegisterDaemon();
  // The recently used paths, newest first, then each allowed pattern without trailing "/" and "*" that is not
  // yet present.
  boost::asio::awaitable<std::vector<std::string>> MergeRepoPathsAsync();
  // Stops the connection (waiting at most the forced-stop limit); the close handler then reconnects. On the
  // loop. A wait that passes the limit is logged as a warning once per outage (until the daemon is registered
  // again), later ones as debug lines: every liveness tick may try again while the stop still runs.
  boost::asio::awaitable<void> ForceReconnectAsync();
  // "DaemonUpdateRepoPaths" with the merged paths; never fails (a failure is a debug line).
  boost::asio::awaitable<void> UpdateRepoPathsAsync();
  // Ends the hub link: no reconnect from here on, the event queue refuses writes, its loop is awaited (call
  // after the stopping signal fired, so queued events are dropped), the hub connection is disposed, and a
  // connect loop still running is ended and awaited. Once; later calls return at once.
  boost::asio::awaitable<void> DisposeAsync();

  platform::hub::HubConnection& Connection() noexcept;
  // The hub session (HubConnection::SessionNumber) the daemon was last registered on; 0 before the first
  // registration. On the loop.
  std::uint64_t RegisteredSession() const noexcept;
  // The host's stopping signal once ConnectAsync has been called; until then a token that never fires.
  platform::CancellationToken StoppingToken() const;
  AgentRunEventQueue& EventQueue() noexcept;

  // ---- outbound -------------------------------------------------------------------------------------------
  // Invocations complete with the server's completion (HubError when it reports one); sends complete once the
  // message is written. All fail at once with NotConnectedError unless connected, and with
  // OperationCanceledError when StoppingToken fires (RequestPermissionAsync: `cancel`).
  // With a `deadline`, a server that has not answered within it no longer holds the caller: a warning is
  // logged and TimeoutError thrown (a later answer is ignored). Agent hosting gives one to the calls it
  // awaits before an agent's next step (its launch, its replay after a reconnect, its final status).
  // An AgentRegistered past StockMessageLimit that the link's close cut off is logged with its size and
  // fails with MessageRefusedError: sent again, it would close every link.
  boost::asio::awaitable<void> AgentRegisteredAsync(std::string agentId, core::Text prompt, core::Text model,
                                                    core::Text effort, core::Text repoPath,
                                                    std::optional<std::chrono::milliseconds> deadline = {});
  boost::asio::awaitable<void> AgentStatusChangedAsync(
      std::string agentId, std::string status, core::Text sessionId,
      std::optional<std::chrono::milliseconds> deadline = {});
  boost::asio::awaitable<void> AgentUnregisteredAsync(std::string agentId);
  boost::asio::awaitable<void> LaunchFailedAsync(std::string agentId, std::string reason);
  // Tool input and suggestions go as JSON null when absent.
  boost::asio::awaitable<core::PermissionDecision> RequestPermissionAsync(
      core::Text sessionId, core::Text toolName, std::optional<core::JsonValue> toolInput,
      std::optional<core::JsonValue> permissionSuggestions, platform::CancellationToken cancel);
  boost::asio::awaitable<void> SendTerminalOutputAsync(std::string agentId, std::string base64Data);
  // The same message for raw terminal bytes: the Base64 is written straight into the message, which is the
  // one allocation the send makes; the chunk's bytes are shared, never copied. `agentId` is read before
  // the first suspension. It waits in the terminal stream's lane of the hub link, behind the hub's own
  // messages (HubLane), or in its Prompt lane ahead of the rest of the stream.
  boost::asio::awaitable<void> SendTerminalOutputAsync(
      std::string_view agentId, PtyChunk chunk, platform::hub::HubLane lane = platform::hub::HubLane::Stream);
  // The whole "SendTerminalOutput" record (separator included) as the call above sends it.
  static std::string TerminalOutputRecord(std::string_view agentId, std::span<const std::byte> bytes);

  boost::asio::awaitable<void> EvalStartedAsync(core::Text evalRunId, core::Text sessionId,
                                                core::Text judgeModel, std::int32_t totalQuestions);
  boost::asio::awaitable<void> EvalQuestionStartedAsync(core::Text evalRunId, core::Text sessionId,
                                                        std::int32_t index, std::int32_t total,
                                                        core::Text category, core::Text questionId);
  boost::asio::awaitable<void> EvalQuestionCompletedAsync(core::Text evalRunId, core::Text sessionId,
                                                          std::int32_t index, std::int32_t total,
                                                          core::Text category, core::Text questionId,
                                                          std::int32_t score, core::Text verdict);
  boost::asio::awaitable<void> EvalQuestionFailedAsync(core::Text evalRunId, core::Text sessionId,
                                                       std::int32_t index, std::int32_t total,
                                                       core::Text category, core::Text questionId,
                                                       core::Text reason);
  boost::asio::awaitable<void> EvalFinishedAsync(core::Text evalRunId, core::Text sessionId,
                                                 std::int32_t overallScore, core::Text summary);
  boost::asio::awaitable<void> EvalFailedAsync(core::Text evalRunId, core::Text sessionId, core::Text reason);
  boost::asio::awaitable<void> EvalRetrospectiveStartedAsync(core::Text sessionId, core::Text evalRunId);
  boost::asio::awaitable<void> EvalRetrospectiveCompletedAsync(core::Text sessionId, core::Text evalRunId);
  boost::asio::awaitable<void> EvalRetrospectiveFailedAsync(core::Text sessionId, core::Text evalRunId,
                                                            core::Text reason);

  // Queues one agent-run event without waiting; never fails (a write after DisposeAsync is lost).
  boost::asio::awaitable<void> AppendAgentRunEventAsync(std::string agentId, AgentRunEvent event);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvantel::daemon

/*
 * Serves agent permission hooks over a loopback HTTP endpoint whose path carries a random token,
 * passes each request to the hub link and answers in the hook's JSON shape. StartAsync binds the
 * server, retrying a taken port, stores the token in the shared Core and installs three handlers.
 * Each handler holds Core by shared pointer, so requests still running after a stop keep what they
 * use. Oversized requests, a failed hub call and an unusable decision are answered with deny; an
 * unknown route, a malformed body, a hook that hung up and an unexpected error get a bare status.
 */
#include "Morvantel.Cli.Daemon/Bridge/LocalPermissionBridge.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "Morvantel.Cli.Daemon/Bridge/PermissionRequest.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Core/RandomBytes.h"
#include "Morvantel.Platform/Json/JsonWriter.h"
#include "Morvantel.Platform/Logging/LogSafeText.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::http::LoopbackRequest;
using platform::http::LoopbackResponse;
using platform::logging::LogSafeText;

namespace {

MORVANTEL_LOG_METHOD(
    LogBindRetry, Warning,
    "Local permission bridge bind attempt {Attempt} on port {Port} failed: {Reason} — retrying", int, int,
    std::string_view);
MORVANTEL_LOG_METHOD(LogBridgeStarted, Information, "Local permission bridge listening on {BaseUrl}",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogRequestPermissionFailed, Warning,
                     "RequestPermission via SignalR failed for session {SessionId}; falling back to deny",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogHookGaveUp, Debug,
                     "The hook for session {SessionId} closed its connection before the server decided; its "
                     "request was dropped",
                     std::string_view);
MORVANTEL_LOG_METHOD(LogBridgeHandlerError, Warning, "Permission bridge handler error");
MORVANTEL_LOG_METHOD(LogRequestTooLarge, Warning,
                     "A permission request of {Size} is past the bridge's limit of {Limit} bytes; answering "
                     "deny",
                     std::string_view, std::uint64_t);
MORVANTEL_LOG_METHOD(LogRequestFindsNoRoom, Warning,
                     "A permission request of {Size} does not fit in the {Room} bytes that the requests "
                     "waiting for a decision leave of {Limit}; answering deny",
                     std::string_view, std::uint64_t, std::uint64_t);
MORVANTEL_LOG_METHOD(
    LogUnusableDecision, Warning,
    "Permission decision for session {SessionId} has no usable behavior ({Behavior}); answering "
    "deny",
    std::string_view, std::string_view);

constexpr std::string_view JsonContentType = "application/json";
constexpr std::string_view Deny = "deny";

// 16 bytes from the system's random source as 32 lower-case hex digits.
std::string DrawToken() {
  return platform::RandomHex(16, "Cannot draw the permission bridge's token");
}

using Vendor = PermissionVendor;

// Only the two behaviors the hooks understand count; an absent text or any other value leads to a
// deny.
bool IsUsableBehavior(const core::Text& behavior) {
  return behavior && (*behavior == "allow" || *behavior == "deny");
}

// `message`, when not empty, tells the agent why it was denied.
std::string BuildHookResponseJson(Vendor vendor, std::string_view behavior,
                                  const core::PermissionDecision* decision, std::string_view message = {}) {
  // Produces
  // {"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":...}}}, with
  // the message and the Claude-only fields added inside "decision".
  std::string out;
  platform::json::JsonWriter writer(out);
  writer.BeginObject();
  writer.Key("hookSpecificOutput");
  writer.BeginObject();
  writer.Key("hookEventName");
  writer.String("PermissionRequest");
  writer.Key("decision");
  writer.BeginObject();
  writer.Key("behavior");
  writer.String(behavior);
  if (!message.empty()) {
    writer.Key("message");
    writer.String(message);
  }
  // Codex's hook reads the behavior alone; only Claude Code's takes the server's edits.
  if (vendor == Vendor::Claude && decision) {
    // A field that is present but JSON null is left out, so the hook sees the same as when the
    // server sent none.
    if (const auto& apply = decision->ApplyPermissions(); apply && !apply->IsNull()) {
      writer.Key("applyPermissions");
      writer.Value(*apply);
    }
    if (const auto& updated = decision->UpdatedInput(); updated && !updated->IsNull()) {
      writer.Key("updatedInput");
      writer.Value(*updated);
    }
  }
  writer.EndObject();
  writer.EndObject();
  writer.EndObject();
  return out;
}

LoopbackResponse Empty(int status) {
  return LoopbackResponse{status, {}, {}};
}

}  // namespace

// What the request tasks use; shared with them, as a stop that outlasts its grace period leaves them to end
// on their own.
struct LocalPermissionBridge::Core {
  ServerConnection* Hub;
  platform::logging::Logger Log;
  std::uint64_t MaxHeldBodyBytes;
  // Set by StartAsync once a server is bound; both the route check and the oversize answer read
  // it.
  std::string Token;

  // A request of the route whose body is not read: denied without asking the server.
  LoopbackResponse TooLarge(const platform::http::LoopbackOversize& request) const {
    // Example: a known body of 5000 bytes gives "5000 bytes"; with no length known and 4096 bytes
    // of room, the text is "more than 4096 bytes".
    const std::string size = request.Bytes ? std::to_string(*request.Bytes) + " bytes"
                                           : "more than " + std::to_string(request.Room) + " bytes";
    std::string message = "The permission request was too large to pass on to the server (" + size;
    // Past the per-request body bound, the request can never pass. Otherwise the limit is the room
    // left by waiting requests, so the message asks for a retry.
    if (request.Past == platform::http::LoopbackOversize::Bound::Body) {
      LogRequestTooLarge(Log, size, request.Room);
      message += "; the daemon takes " + std::to_string(request.Room) + " at most).";
    } else {
      LogRequestFindsNoRoom(Log, size, request.Room, MaxHeldBodyBytes);
      message += "; the requests waiting for a decision leave " + std::to_string(request.Room) +
                 "). Try again once they are decided.";
    }
    // The answer still needs a vendor's shape, so a target that matches no route falls back to
    // Claude's.
    const auto vendor = PermissionRequest::RouteOf(Token, request.Target).value_or(Vendor::Claude);
    return LoopbackResponse{200, std::string(JsonContentType),
                            BuildHookResponseJson(vendor, Deny, nullptr, message)};
  }

  asio::awaitable<LoopbackResponse> HandleAsync(LoopbackRequest request, platform::CancellationToken cancel) {
    const auto vendor = PermissionRequest::RouteOf(Token, request.Target);
    // A path without the token, or a method other than POST, is answered as if there were no
    // endpoint.
    if (!vendor || request.Method != "POST") co_return Empty(404);
    try {
      // A body of the wrong shape throws JsonError, answered 500 below.
      std::optional<PermissionRequest> read = PermissionRequest::Read(request.Body);
      // A body that Read rejects without throwing gets 400, not a deny.
      if (!read) co_return Empty(400);
      request.Body = std::string();  // what the server is asked is all that is kept while it decides
      PermissionRequest asked = std::move(*read);
      // Made once, before the hub call, so each log below uses the same cleaned text.
      const std::string sessionForLog = LogSafeText(asked.SessionId);
      std::optional<core::PermissionDecision> decision;
      try {
        // Waits for the server's decision; `cancel` from the server stops the wait, and a throw
        // leaves `decision` empty.
        decision.emplace(co_await Hub->RequestPermissionAsync(
            asked.SessionId, std::move(asked.ToolName), std::move(asked.ToolInput),
            std::move(asked.PermissionSuggestions), cancel));
      } catch (...) {
        // Nobody is left to answer; the server's answer, should it come, is dropped by the hub link.
        if (request.ClientGone.IsCancellationRequested()) {
          LogHookGaveUp(Log, sessionForLog);
          co_return Empty(500);
        }
        // Any other failure falls through with no decision, which the branch below answers as
        // deny.
        LogRequestPermissionFailed(Log, std::current_exception(), sessionForLog);
      }
      std::string body;
      if (decision && IsUsableBehavior(decision->Behavior())) {
        body = BuildHookResponseJson(*vendor, *decision->Behavior(), &*decision);
      } else {
        // A decision without a behavior the hooks know would leave them guessing: deny, with no edits.
        if (decision)
          LogUnusableDecision(Log, sessionForLog,
                              LogSafeText(decision->Behavior() ? *decision->Behavior() : "absent"));
        // A deny never passes on edits, whatever the decision held.
        body = BuildHookResponseJson(*vendor, Deny, nullptr);
      }
      co_return LoopbackResponse{200, std::string(JsonContentType), std::move(body)};
    } catch (...) {
      // Covers JsonError from Read and any other throw outside the hub call; both are answered
      // 500.
      LogBridgeHandlerError(Log, std::current_exception());
    }
    co_return Empty(500);
  }
};

LocalPermissionBridge::LocalPermissionBridge(asio::any_io_executor loop, ServerConnection& hub,
                                             platform::logging::Logger logger,
                                             LocalPermissionBridgeOptions options)
    : loop_(std::move(loop)),
      core_(std::make_shared<Core>(Core{&hub, std::move(logger), options.Limits.MaxHeldBodyBytes, {}})),
      options_(std::move(options)) {}

LocalPermissionBridge::~LocalPermissionBridge() = default;

bool LocalPermissionBridge::IsAddressInUse(int nativeCode) noexcept {
  // True for this platform's EADDRINUSE and for each of the three listed codes; StartAsync retries
  // only on these.
  return nativeCode == EADDRINUSE || nativeCode == 48 || nativeCode == 98 || nativeCode == 10048;
}

asio::awaitable<void> LocalPermissionBridge::StartAsync(platform::CancellationToken) {
  // StartAsync may run only once; the server must not yet exist.
  MORVANTEL_INVARIANT(!server_);
  for (int attempt = 1;; ++attempt) {
    // The port for this attempt comes from ChoosePort when it is set, else 0.
    const std::uint16_t port = options_.ChoosePort ? options_.ChoosePort(attempt) : 0;
    // A new token is drawn for each attempt. It reaches Core only after the server is built, so a
    // failed bind leaves Core's token unchanged.
    std::string token = DrawToken();
    try {
      server_ =
          std::make_unique<platform::http::LoopbackHttpServer>(loop_, port, options_.Limits, core_->Log);
      core_->Token = std::move(token);
      break;
    } catch (const platform::http::LoopbackListenError& error) {
      // Any other listen error, or a failure on the last allowed attempt, propagates to the
      // caller.
      if (!IsAddressInUse(error.NativeCode()) || attempt >= MaxBindAttempts) throw;
      LogBindRetry(core_->Log, attempt, port, error.what());
    }
  }
  // Uses the port the server reports rather than the one requested.
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_->Port());
  baseUrl_ = origin + "/" + core_->Token;
  // Each handler captures its own shared pointer to Core, which keeps Token, Log and the hub
  // pointer alive for requests still running after the bridge is gone. The first handler decides
  // which requests reach the route, the second handles them, and the third answers oversized ones.
  server_->Start(
      [core = core_](std::string_view method, std::string_view target) {
        return method == "POST" && PermissionRequest::RouteOf(core->Token, target).has_value();
      },
      [core = core_](LoopbackRequest request, platform::CancellationToken cancel) {
        return core->HandleAsync(std::move(request), std::move(cancel));
      },
      [core = core_](const platform::http::LoopbackOversize& request) { return core->TooLarge(request); });
  // The token is the endpoint's credential, and logs are read by more eyes than the agents'.
  LogBridgeStarted(core_->Log, origin + "/***");
  co_return;
}

asio::awaitable<void> LocalPermissionBridge::StopAsync(platform::CancellationToken) {
  // A bridge whose start never completed has nothing to stop.
  if (!server_) co_return;
  // options_.StopLimit bounds how long running requests get to finish.
  co_await server_->StopAsync(options_.StopLimit);
}

asio::awaitable<void> LocalPermissionBridge::DisposeAsync() {
  co_await StopAsync({});
  server_.reset();
}

}  // namespace morvantel::daemon

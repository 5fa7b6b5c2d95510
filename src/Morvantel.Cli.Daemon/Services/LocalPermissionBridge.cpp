/*
 * Serves a loopback HTTP endpoint where the Claude Code and Codex permission hooks post a tool's
 * permission request, forwards it to the server through ServerConnection, and answers with the
 * hook's JSON decision. StartAsync binds a server, retrying when the address is in use and drawing
 * a fresh token for each attempt. It then hands the server a route filter and a handler that both
 * share Core, whose Token makes up the secret path segment. A wrong route answers 404 and an
 * unreadable body 400; any other failure ends in a deny or a 500, never an allow.
 */
#include "Morvantel.Cli.Daemon/Services/LocalPermissionBridge.h"


#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "Morvantel.Cli.Daemon/Services/LogSafeText.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Core/RandomBytes.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::http::LoopbackRequest;
using platform::http::LoopbackResponse;
using platform::json::JsonValue;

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
MORVANTEL_LOG_METHOD(LogBridgeHandlerError, Warning, "Permission bridge handler error");
MORVANTEL_LOG_METHOD(
    LogUnusableDecision, Warning,
    "Permission decision for session {SessionId} has no usable behavior ({Behavior}); answering "
    "deny",
    std::string_view, std::string_view);

constexpr std::string_view RouteSuffix = "/permission-request";
constexpr std::string_view JsonContentType = "application/json";
constexpr std::string_view Deny = "deny";

// 16 bytes from the system's random source as 32 lower-case hex digits.
std::string DrawToken() {
  return platform::RandomHex(16, "Cannot draw the permission bridge's token");
}

// Equal length and bytes, taking the same time whichever byte differs: the token must not leak to a local
// process that measures how fast wrong guesses are refused.
bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // Differences are OR-ed together, never returned early, so equal-length inputs are always
  // scanned in full.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

enum class Vendor { Claude, Codex };

// The vendor of "/<token>/<vendor>/permission-request" (the path as sent, query dropped), or none.
std::optional<Vendor> RouteOf(std::string_view token, std::string_view target) {
  // Example: "/abc/claude/permission-request?x=1" loses its query, the token "abc" is taken up to
  // the second slash, and the rest "claude/permission-request" yields Claude.
  target = target.substr(0, target.find('?'));
  if (target.size() < 2 || target.front() != '/') return std::nullopt;
  const auto tokenEnd = target.find('/', 1);
  // A target with no second slash has no token segment.
  if (tokenEnd == std::string_view::npos) return std::nullopt;
  // Compared before anything else, so a wrong token costs the same whatever follows it.
  const bool tokenMatches = ConstantTimeEquals(target.substr(1, tokenEnd - 1), token);
  const auto rest = target.substr(tokenEnd + 1);
  if (!tokenMatches || !rest.ends_with(RouteSuffix)) return std::nullopt;
  // Whatever precedes the suffix must be exactly one known vendor; "x/claude" or an empty vendor
  // is refused.
  const auto vendor = rest.substr(0, rest.size() - RouteSuffix.size());
  if (vendor == "claude") return Vendor::Claude;
  if (vendor == "codex") return Vendor::Codex;
  return std::nullopt;
}

// Why a request is answered 400: the body cannot be read as a permission request at all.
struct UnusableBody {};

// A member that is absent or JSON null counts as absent.
const JsonValue* Member(const platform::json::JsonObject& body, std::string_view name) {
  const JsonValue* value = body.Find(name);
  return value && !value->IsNull() ? value : nullptr;
}

struct PermissionRequest {
  std::string SessionId;  // without dashes
  core::Text ToolName;
  std::optional<JsonValue> ToolInput;
  std::optional<JsonValue> PermissionSuggestions;
};

// Throws UnusableBody for what answers 400, JsonError for a body that parses but has the wrong shape.
PermissionRequest ReadRequest(std::string_view body) {
  JsonValue document;
  try {
    // Only a parse failure becomes 400 here; a leading UTF-8 BOM is allowed.
    document = platform::json::ParseJson(platform::json::StripUtf8Bom(body));
  } catch (const platform::JsonError&) {
    throw UnusableBody{};
  }
  // A literal null body is unusable, like a missing session_id; a non-object throws JsonError,
  // which HandleAsync answers with 500.
  if (document.IsNull()) throw UnusableBody{};
  const auto* object = document.IfObject();
  if (!object) throw platform::JsonError("The permission request is not a JSON object.");
  const JsonValue* sessionId = Member(*object, "session_id");
  if (!sessionId) throw UnusableBody{};
  const std::string* sessionText = sessionId->IfString();
  if (!sessionText) throw platform::JsonError("The permission request's session_id is not a text.");
  PermissionRequest request;
  request.SessionId = *sessionText;
  // Dashes are dropped, so "ab-12-cd" is sent as "ab12cd".
  std::erase(request.SessionId, '-');
  if (const JsonValue* toolName = Member(*object, "tool_name")) {
    const std::string* toolText = toolName->IfString();
    if (!toolText) throw platform::JsonError("The permission request's tool_name is not a text.");
    request.ToolName = *toolText;
  }
  // Tool input and suggestions pass on as any JSON value, unchecked.
  if (const JsonValue* input = Member(*object, "tool_input")) request.ToolInput = *input;
  if (const JsonValue* suggestions = Member(*object, "permission_suggestions"))
    request.PermissionSuggestions = *suggestions;
  return request;
}

bool IsUsableBehavior(const core::Text& behavior) {
  // Only the exact, case-sensitive words allow and deny count; an absent behavior is unusable.
  return behavior && (*behavior == "allow" || *behavior == "deny");
}

std::string BuildHookResponseJson(Vendor vendor, std::string_view behavior,
                                  const core::PermissionDecision* decision) {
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
  // Codex's hook reads the behavior alone; only Claude Code's takes the server's edits.
  if (vendor == Vendor::Claude && decision) {
    // A present JSON null counts as absent, so no key is written for it.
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
  // Empty until StartAsync binds; the route filter and the handler read it to recognise the secret
  // path segment.
  std::string Token;

  asio::awaitable<LoopbackResponse> HandleAsync(LoopbackRequest request,
                                                platform::CancellationToken stopping) {
    const auto vendor = RouteOf(Token, request.Target);
    // The route is checked first, so a wrong token or method gets 404 without the body being
    // parsed.
    if (!vendor || request.Method != "POST") co_return Empty(404);
    try {
      PermissionRequest asked;
      try {
        asked = ReadRequest(request.Body);
      } catch (const UnusableBody&) {
        co_return Empty(400);
      }
      // Escaped once, for both log lines below.
      const std::string sessionForLog = LogSafeText(asked.SessionId);
      std::optional<core::PermissionDecision> decision;
      // Any exception from the hub call is logged and leaves no decision, which answers deny.
      try {
        decision.emplace(co_await Hub->RequestPermissionAsync(
            asked.SessionId, std::move(asked.ToolName), std::move(asked.ToolInput),
            std::move(asked.PermissionSuggestions), stopping));
      } catch (...) {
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
        // No decision object is passed, so a Claude deny never carries the server's edits.
        body = BuildHookResponseJson(*vendor, Deny, nullptr);
      }
      // Every answered request, allow or deny, is a 200 with a JSON body.
      co_return LoopbackResponse{200, std::string(JsonContentType), std::move(body)};
    } catch (...) {
      // Reached by a JsonError from ReadRequest or by any failure while building the answer.
      LogBridgeHandlerError(Log, std::current_exception());
    }
    co_return Empty(500);
  }
};

LocalPermissionBridge::LocalPermissionBridge(asio::any_io_executor loop, ServerConnection& hub,
                                             platform::logging::Logger logger,
                                             LocalPermissionBridgeOptions options)
    : loop_(std::move(loop)),
      core_(std::make_shared<Core>(Core{&hub, std::move(logger), {}})),
      options_(std::move(options)) {}

LocalPermissionBridge::~LocalPermissionBridge() = default;

bool LocalPermissionBridge::IsAddressInUse(int nativeCode) noexcept {
  // A bind failure counts as an address in use for EADDRINUSE or any of the three further listed
  // native codes; any other code rethrows at once.
  return nativeCode == EADDRINUSE || nativeCode == 48 || nativeCode == 98 || nativeCode == 10048;
}

asio::awaitable<void> LocalPermissionBridge::StartAsync(platform::CancellationToken) {
  MORVANTEL_INVARIANT(!server_);
  for (int attempt = 1;; ++attempt) {
    // Without ChoosePort, every attempt asks for port 0.
    const std::uint16_t port = options_.ChoosePort ? options_.ChoosePort(attempt) : 0;
    // A fresh token is drawn for each attempt and is stored in Core only once the server exists,
    // so Core's token changes only on a successful bind.
    std::string token = DrawToken();
    try {
      server_ =
          std::make_unique<platform::http::LoopbackHttpServer>(loop_, port, options_.Limits, core_->Log);
      core_->Token = std::move(token);
      break;
    } catch (const platform::http::LoopbackListenError& error) {
      // On the MaxBindAttempts-th failure the last error propagates.
      if (!IsAddressInUse(error.NativeCode()) || attempt >= MaxBindAttempts) throw;
      LogBindRetry(core_->Log, attempt, port, error.what());
    }
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(server_->Port());
  // The hooks post to baseUrl_ plus "/claude/permission-request" or "/codex/permission-request",
  // the form RouteOf accepts.
  baseUrl_ = origin + "/" + core_->Token;
  server_->Start(
      [core = core_](std::string_view method, std::string_view target) {
        // The first callback judges a request by its method and target alone, with the same route
        // rule as HandleAsync.
        return method == "POST" && RouteOf(core->Token, target).has_value();
      },
      [core = core_](LoopbackRequest request, platform::CancellationToken stopping) {
        // Both callbacks hold Core by shared_ptr, so a handler that outlives the bridge still
        // finds its logger and token.
        return core->HandleAsync(std::move(request), std::move(stopping));
      });
  // The token is the endpoint's credential, and logs are read by more eyes than the agents'.
  LogBridgeStarted(core_->Log, origin + "/***");
  co_return;
}

asio::awaitable<void> LocalPermissionBridge::StopAsync(platform::CancellationToken) {
  // Does nothing when StartAsync never bound a server.
  if (!server_) co_return;
  co_await server_->StopAsync(options_.StopLimit);
}

asio::awaitable<void> LocalPermissionBridge::DisposeAsync() {
  co_await StopAsync({});
  // The server is released only after its stop completes.
  server_.reset();
}

}  // namespace morvantel::daemon

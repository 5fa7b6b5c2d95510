/*
 * Parses what a permission hook sends, using only its request target and body. RouteOf drops the
 * query and takes the first path segment as the token. It compares that token in constant time,
 * then accepts the rest only when it is exactly "claude/permission-request" or
 * "codex/permission-request". Read tells a body that is no request at all (nothing) from one of
 * the wrong shape (JsonError). It copies the optional members and treats JSON null as absent.
 */
#include "Morvantel.Cli.Daemon/Bridge/PermissionRequest.h"

#include <algorithm>
#include <cstddef>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Json/JsonReader.h"

namespace morvantel::daemon {

using platform::json::JsonValue;

namespace {

constexpr std::string_view RouteSuffix = "/permission-request";

// Equal length and bytes, taking the same time whichever byte differs: the token must not leak to a local
// process that measures how fast wrong guesses are refused.
bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte's difference is ORed into diff and the loop never stops early, so for equal lengths
  // the time does not depend on where the first difference lies.
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

const JsonValue* PresentMember(const platform::json::JsonObject& body, std::string_view name) {
  const JsonValue* value = body.Find(name);
  return value && !value->IsNull() ? value : nullptr;
}

}  // namespace

std::optional<PermissionVendor> PermissionRequest::RouteOf(std::string_view token, std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.size() < 2 || target.front() != '/') return std::nullopt;
  const auto tokenEnd = target.find('/', 1);
  if (tokenEnd == std::string_view::npos) return std::nullopt;
  const bool tokenMatches = ConstantTimeEquals(target.substr(1, tokenEnd - 1), token);
  const auto rest = target.substr(tokenEnd + 1);
  if (!tokenMatches || !rest.ends_with(RouteSuffix)) return std::nullopt;
  // For "/abc/codex/permission-request?x=1" the query goes, the token slice is "abc", rest is
  // "codex/permission-request" and vendor is "codex"; an extra segment such as "x/codex" matches
  // neither vendor.
  const auto vendor = rest.substr(0, rest.size() - RouteSuffix.size());
  if (vendor == "claude") return PermissionVendor::Claude;
  if (vendor == "codex") return PermissionVendor::Codex;
  return std::nullopt;
}

std::optional<PermissionRequest> PermissionRequest::Read(std::string_view body) {
  JsonValue document;
  try {
    document = platform::json::ParseJson(platform::json::StripUtf8Bom(body));
  } catch (const platform::JsonError&) {
    return std::nullopt;
  }
  if (document.IsNull()) return std::nullopt;
  const auto* object = document.IfObject();
  if (!object) throw platform::JsonError("The permission request is not a JSON object.");
  const JsonValue* sessionId = PresentMember(*object, "session_id");
  if (!sessionId) return std::nullopt;
  const std::string* sessionText = sessionId->IfString();
  if (!sessionText) throw platform::JsonError("The permission request's session_id is not a text.");
  PermissionRequest request;
  request.SessionId = *sessionText;
  // Dashes are dropped, so "a1b2-c3d4" is kept as "a1b2c3d4".
  std::erase(request.SessionId, '-');
  if (const JsonValue* toolName = PresentMember(*object, "tool_name")) {
    const std::string* toolText = toolName->IfString();
    if (!toolText) throw platform::JsonError("The permission request's tool_name is not a text.");
    request.ToolName = *toolText;
  }
  // tool_input and permission_suggestions are kept as whatever JSON value was sent; their shape is
  // not checked here.
  if (const JsonValue* input = PresentMember(*object, "tool_input")) request.ToolInput = *input;
  if (const JsonValue* suggestions = PresentMember(*object, "permission_suggestions"))
    request.PermissionSuggestions = *suggestions;
  return request;
}

}  // namespace morvantel::daemon

#pragma once
// What a hosted agent's permission hook sends to the loopback bridge, read from the request target and body
// alone: no I/O and no state, so the bridge's handling of outside bytes can be fuzzed on its own.
// Any thread may call it.

#include <optional>
#include <string>
#include <string_view>

#include "Morvantel.Platform/Json/JsonValue.h"

namespace morvantel::daemon {

enum class PermissionVendor { Claude, Codex };

struct PermissionRequest {
  std::string SessionId;  // without dashes
  std::optional<std::string> ToolName;
  std::optional<platform::json::JsonValue> ToolInput;
  std::optional<platform::json::JsonValue> PermissionSuggestions;

  // The vendor of "/<token>/<vendor>/permission-request" (the target as sent, query dropped), or nothing.
  // The token is compared in constant time, before anything else, so a wrong one costs the same whatever
  // follows it.
  static std::optional<PermissionVendor> RouteOf(std::string_view token, std::string_view target);

  // The request in a body (a UTF-8 byte order mark allowed). Nothing when the body is not one at all: not
  // JSON, JSON null, or no `session_id`. Throws JsonError when it parses but has the wrong shape: not an
  // object, or `session_id` or `tool_name` not a text. A member that is JSON null counts as absent.
  static std::optional<PermissionRequest> Read(std::string_view body);
};

}  // namespace morvantel::daemon

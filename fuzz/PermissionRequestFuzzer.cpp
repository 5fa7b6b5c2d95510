// Any bytes as what a local program sends to the permission bridge: the first line is the request target,
// the rest the body; and the same bytes as the start of a request head, whose request line the server reads
// before the rest. The route must only be found for the bridge's own token, a request line read must lie
// within the bytes it came from, and a body must either be refused (nothing, or a JsonError) or give a
// request the hub call can carry. Any other exception is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Morvantel.Cli.Daemon/Bridge/PermissionRequest.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Http/RequestLine.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace json = morvantel::platform::json;
using morvantel::daemon::PermissionRequest;
using morvantel::daemon::PermissionVendor;

namespace {

constexpr std::string_view Token = "0123456789abcdef0123456789abcdef";

void CheckRoute(std::string_view target) {
  const auto vendor = PermissionRequest::RouteOf(Token, target);
  if (!vendor) return;
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string expected = "/" + std::string(Token) + "/" +
                               (*vendor == PermissionVendor::Claude ? "claude" : "codex") +
                               "/permission-request";
  MORVANTEL_INVARIANT(path == expected);
}

void CheckRequestLine(std::string_view head) {
  const auto line = morvantel::platform::http::RequestLine::Of(head);
  if (!line) return;
  for (const std::string_view part : {line->Method, line->Target}) {
    MORVANTEL_INVARIANT(!part.empty() && part.data() >= head.data() &&
                        part.data() + part.size() <= head.data() + head.size());
    MORVANTEL_INVARIANT(part.find_first_of(" \t\r\n") == std::string_view::npos);
  }
  CheckRoute(line->Target);
}

void CheckBody(std::string_view body) {
  std::optional<PermissionRequest> request;
  try {
    request = PermissionRequest::Read(body);
  } catch (const morvantel::platform::JsonError&) {
    return;
  }
  if (!request) return;
  MORVANTEL_INVARIANT(request->SessionId.find('-') == std::string::npos);
  // The members travel on to the server in the hub call's arguments, written by our own writer.
  for (const auto* member : {&request->ToolInput, &request->PermissionSuggestions}) {
    if (!*member) continue;
    MORVANTEL_INVARIANT(!(*member)->IsNull());
    const std::string written = json::WriteJson(**member, json::JsonLayout::Compact);
    MORVANTEL_INVARIANT(json::ParseJson(written) == **member);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lineEnd = input.find('\n');
  CheckRoute(input.substr(0, lineEnd));
  CheckRequestLine(input);
  CheckBody(lineEnd == std::string_view::npos ? std::string_view{} : input.substr(lineEnd + 1));
  return 0;
}

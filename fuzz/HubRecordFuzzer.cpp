// Any byte stream through the hub record splitter, in pieces, and every record it hands out through the
// message and handshake parsers.
//
// Input: byte 0 picks the record size limit, byte 1 how the rest is cut into pieces (as the WebSocket
// delivers frames of any size), the rest is the stream. The splitter is checked against a plain split of
// everything fed so far: the same records, the limit enforced exactly where it is exceeded, nothing lost.
// Parsed invocations and completions must read back the same after being written again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Hub/HubProtocol.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace hub = morvantel::platform::hub;
namespace json = morvantel::platform::json;

namespace {

void CheckRewritesTheSame(const hub::HubMessage& message) {
  std::string record;
  if (const auto* invocation = std::get_if<hub::InvocationMessage>(&message)) {
    const std::optional<std::string_view> id =
        invocation->InvocationId ? std::optional<std::string_view>(*invocation->InvocationId) : std::nullopt;
    hub::AppendInvocationRecord(record, id, invocation->Target,
                                json::WriteJson(json::JsonValue(invocation->Arguments)));
  } else if (const auto* completion = std::get_if<hub::CompletionMessage>(&message)) {
    if (completion->Result)
      hub::AppendResultCompletionRecord(record, completion->InvocationId,
                                        json::WriteJson(*completion->Result));
    else if (completion->Error)
      hub::AppendErrorCompletionRecord(record, completion->InvocationId, *completion->Error);
  }
  if (record.empty()) return;
  MORVANTEL_INVARIANT(record.back() == hub::RecordSeparator);
  record.pop_back();
  const hub::HubMessage again = hub::ParseHubMessage(record);
  MORVANTEL_INVARIANT(again.index() == message.index());
  if (const auto* invocation = std::get_if<hub::InvocationMessage>(&message)) {
    const auto& other = std::get<hub::InvocationMessage>(again);
    MORVANTEL_INVARIANT(other.InvocationId == invocation->InvocationId);
    MORVANTEL_INVARIANT(other.Target == invocation->Target);
    MORVANTEL_INVARIANT(other.Arguments == invocation->Arguments);
  } else {
    const auto& completion = std::get<hub::CompletionMessage>(message);
    const auto& other = std::get<hub::CompletionMessage>(again);
    MORVANTEL_INVARIANT(other.InvocationId == completion.InvocationId);
    MORVANTEL_INVARIANT(other.Result == completion.Result);
    MORVANTEL_INVARIANT(other.Error == completion.Error);
  }
}

void ParseRecord(const std::string& record) {
  std::optional<hub::HubMessage> message;
  try {
    message = hub::ParseHubMessage(record);
  } catch (const hub::HubProtocolError&) {
  }
  // Outside the try: a record written by our own appenders that does not parse is a fault.
  if (message) CheckRewritesTheSame(*message);
  try {
    (void)hub::ParseHandshakeResponse(record);
  } catch (const hub::HubProtocolError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // 255 stands for a limit no seed reaches, so that whole records get through to the parsers.
  const std::size_t limit = data[0] == 255 ? std::size_t{1} << 16 : std::size_t{data[0]} + 1;
  std::uint32_t cut = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  hub::RecordSplitter splitter(limit);
  std::size_t fed = 0;     // bytes of `stream` given to the splitter
  std::size_t handed = 0;  // bytes of `stream` that records and their separators account for
  while (fed < stream.size()) {
    cut = cut * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(stream.size() - fed, 1 + (cut >> 16) % 97);
    const std::string_view sofar = stream.substr(0, fed + piece);
    const std::size_t last = sofar.rfind(hub::RecordSeparator);
    const std::size_t unfinished = sofar.size() - (last == std::string_view::npos ? 0 : last + 1);
    try {
      splitter.Append(stream.substr(fed, piece));
      MORVANTEL_INVARIANT(unfinished <= limit);
    } catch (const hub::HubProtocolError&) {
      MORVANTEL_INVARIANT(unfinished > limit);
      return 0;
    }
    fed += piece;

    for (;;) {
      const std::size_t end = sofar.find(hub::RecordSeparator, handed);
      std::optional<std::string> record;
      try {
        record = splitter.Next();
        MORVANTEL_INVARIANT(end == std::string_view::npos || end - handed <= limit);
      } catch (const hub::HubProtocolError&) {
        MORVANTEL_INVARIANT(end != std::string_view::npos && end - handed > limit);
        return 0;
      }
      if (!record) {
        MORVANTEL_INVARIANT(end == std::string_view::npos);
        break;
      }
      MORVANTEL_INVARIANT(end != std::string_view::npos && *record == sofar.substr(handed, end - handed));
      handed = end + 1;
      MORVANTEL_INVARIANT(splitter.PendingBytes() == fed - handed);
      ParseRecord(*record);
    }
  }
  return 0;
}

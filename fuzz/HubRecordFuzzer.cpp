// Any byte stream through the hub record reader, in pieces, and every record it reads through the message
// and handshake readers.
//
// Input: byte 0 picks the record size limit, byte 1 how the rest is cut into pieces (as the WebSocket
// delivers frames of any size), the rest is the stream, to which a separator is added. The reader is checked
// against a plain split of the whole stream, each record read whole: the same records, the fault (a record
// over the limit or not JSON) at the same record and only after the ones before it, nothing lost. Read
// invocations and completions must read back the same after being written again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Hub/HubProtocol.h"
#include "Morvantel.Platform/Json/JsonReader.h"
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

void ReadRecord(const json::JsonValue& record) {
  std::optional<hub::HubMessage> message;
  try {
    message = hub::ReadHubMessage(record);
  } catch (const hub::HubProtocolError&) {
  }
  // Outside the try: a record written by our own appenders that does not read back is a fault.
  if (message) CheckRewritesTheSame(*message);
  try {
    (void)hub::ReadHandshakeResponse(record);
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

  const std::string whole = std::string(stream) + hub::RecordSeparator;

  // The stream read whole, record by record, up to the first fault.
  std::vector<json::JsonValue> expected;
  bool faults = false;
  for (std::size_t at = 0; at < whole.size();) {
    const std::size_t end = whole.find(hub::RecordSeparator, at);
    const std::string_view text = std::string_view(whole).substr(at, end - at);
    if (text.size() > limit) {
      faults = true;
      break;
    }
    try {
      expected.push_back(json::ParseJson(text, {.MaxDepth = 66, .ReplaceLoneSurrogates = true}));
    } catch (const morvantel::platform::JsonError&) {
      faults = true;
      break;
    }
    at = end + 1;
  }

  hub::RecordReader reader(limit);
  std::size_t read = 0;
  bool faulted = false;
  for (std::size_t fed = 0; fed < whole.size() && !faulted;) {
    cut = cut * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(whole.size() - fed, 1 + (cut >> 16) % 97);
    reader.Append(std::string_view(whole).substr(fed, piece));
    fed += piece;
    try {
      while (auto record = reader.Next()) {
        MORVANTEL_INVARIANT(read < expected.size() && record->Document == expected[read]);
        ++read;
        ReadRecord(record->Document);
      }
    } catch (const hub::HubProtocolError&) {
      faulted = true;
    }
  }
  MORVANTEL_INVARIANT(faulted == faults);
  MORVANTEL_INVARIANT(read == expected.size());
  return 0;
}

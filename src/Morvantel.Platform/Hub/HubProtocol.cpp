#include "Morvantel.Platform/Hub/HubProtocol.h"

#include <cstring>
#include <utility>

#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace morvantel::platform::hub {

namespace {

// The payload may nest 64 levels; the envelope object and the arguments array add two.
constexpr std::size_t RecordMaxDepth = 64 + 2;

json::JsonObject ParseEnvelope(std::string_view record) {
  json::JsonValue value;
  try {
    // A lone surrogate is text a JavaScript server sends as it stands: it must not cost the connection.
    value = json::ParseJson(record,
                            json::JsonReadOptions{.MaxDepth = RecordMaxDepth, .ReplaceLoneSurrogates = true});
  } catch (const JsonError& error) {
    throw HubProtocolError(std::string("A hub record is not valid JSON: ") + error.what());
  }
  if (!value.IsObject()) throw HubProtocolError("A hub record is not a JSON object.");
  return std::move(value.AsObject());
}

std::optional<std::string> OptionalString(const json::JsonObject& object, std::string_view name) {
  const json::JsonValue* member = object.Find(name);
  if (member == nullptr || member->IsNull()) return std::nullopt;
  if (!member->IsString())
    throw HubProtocolError("The hub record member '" + std::string(name) + "' is not a string.");
  return member->AsString();
}

std::string RequiredString(const json::JsonObject& object, std::string_view name) {
  auto text = OptionalString(object, name);
  if (!text) throw HubProtocolError("The hub record has no '" + std::string(name) + "' member.");
  return std::move(*text);
}

}  // namespace

HubMessage ParseHubMessage(std::string_view record) {
  json::JsonObject object = ParseEnvelope(record);
  const json::JsonValue* type = object.Find("type");
  if (type == nullptr) throw HubProtocolError("The hub record has no 'type' member.");
  const std::optional<std::int64_t> typeNumber = type->TryGetInt64();
  if (!typeNumber) throw HubProtocolError("The hub record's 'type' is not an integer.");

  switch (static_cast<HubMessageType>(*typeNumber)) {
    case HubMessageType::Invocation: {
      InvocationMessage message;
      message.InvocationId = OptionalString(object, "invocationId");
      message.Target = RequiredString(object, "target");
      json::JsonValue* arguments = object.Find("arguments");
      if (arguments == nullptr || !arguments->IsArray())
        throw HubProtocolError("The invocation record has no 'arguments' array.");
      message.Arguments = std::move(arguments->AsArray());
      return message;
    }
    case HubMessageType::Completion: {
      CompletionMessage message;
      message.InvocationId = RequiredString(object, "invocationId");
      message.Error = OptionalString(object, "error");
      if (json::JsonValue* result = object.Find("result")) {
        if (message.Error)
          throw HubProtocolError("The completion record carries both a result and an error.");
        message.Result = std::move(*result);
      }
      return message;
    }
    case HubMessageType::Ping:
      return PingMessage{};
    case HubMessageType::Close: {
      CloseMessage message;
      message.Error = OptionalString(object, "error");
      if (const json::JsonValue* allow = object.Find("allowReconnect");
          allow != nullptr && !allow->IsNull()) {
        if (!allow->IsBool())
          throw HubProtocolError("The close record's 'allowReconnect' is not true or false.");
        message.AllowReconnect = allow->AsBool();
      }
      return message;
    }
    default:
      return OtherMessage{*typeNumber};
  }
}

std::optional<std::string> ParseHandshakeResponse(std::string_view record) {
  json::JsonObject object = ParseEnvelope(record);
  // A record with a type is a hub message: the server skipped the handshake answer.
  if (object.Contains("type")) throw HubProtocolError("Expected a handshake response from the server.");
  return OptionalString(object, "error");
}

NegotiateResponse ParseNegotiateResponse(std::string_view body) {
  json::JsonValue value;
  try {
    value = json::ParseJson(body);
  } catch (const JsonError& error) {
    throw HubProtocolError(std::string("The negotiate response is not valid JSON: ") + error.what());
  }
  if (!value.IsObject()) throw HubProtocolError("The negotiate response is not a JSON object.");
  const json::JsonObject& object = value.AsObject();
  if (auto error = OptionalString(object, "error")) throw HubError(*error);
  if (object.Contains("ProtocolVersion"))
    throw HubProtocolError(
        "Detected a connection attempt to an ASP.NET SignalR Server. This client only supports connecting to "
        "an ASP.NET Core SignalR Server.");

  NegotiateResponse response;
  if (auto url = OptionalString(object, "url")) {
    response.RedirectUrl = std::move(url);
    response.AccessToken = OptionalString(object, "accessToken");
    return response;
  }

  std::int64_t version = 0;
  if (const json::JsonValue* member = object.Find("negotiateVersion");
      member != nullptr && !member->IsNull()) {
    auto number = member->TryGetInt64();
    if (!number) throw HubProtocolError("The negotiate response's 'negotiateVersion' is not an integer.");
    version = *number;
  }
  response.ConnectionId = OptionalString(object, "connectionId").value_or("");
  response.ConnectionToken =
      version >= 1 ? OptionalString(object, "connectionToken").value_or("") : response.ConnectionId;
  if (response.ConnectionToken.empty())
    throw HubProtocolError("The negotiate response has no connection token.");

  bool webSockets = false;
  if (const json::JsonValue* transports = object.Find("availableTransports");
      transports && transports->IsArray()) {
    for (const json::JsonValue& transport : transports->AsArray()) {
      const json::JsonObject* entry = transport.IfObject();
      if (entry == nullptr) continue;
      const json::JsonValue* name = entry->Find("transport");
      const json::JsonValue* formats = entry->Find("transferFormats");
      if (name == nullptr || !name->IsString() || name->AsString() != "WebSockets") continue;
      if (formats == nullptr || !formats->IsArray()) continue;
      for (const json::JsonValue& format : formats->AsArray())
        if (format.IsString() && format.AsString() == "Text") webSockets = true;
    }
  }
  if (!webSockets)
    throw HubProtocolError(
        "The server does not offer the WebSockets transport with the Text transfer format.");
  return response;
}

std::string HandshakeRequestRecord() {
  return std::string("{\"protocol\":\"json\",\"version\":1}") + RecordSeparator;
}

void AppendInvocationRecord(std::string& out, std::optional<std::string_view> invocationId,
                            std::string_view target, std::string_view argumentsJson) {
  out.reserve(out.size() + argumentsJson.size() + target.size() + 64);
  out += "{\"type\":1,";
  if (invocationId) {
    out += "\"invocationId\":";
    json::AppendJsonString(out, *invocationId);
    out += ',';
  }
  out += "\"target\":";
  json::AppendJsonString(out, target);
  out += ",\"arguments\":";
  out += argumentsJson;
  out += '}';
  out += RecordSeparator;
}

void BeginInvocationRecord(std::string& out, std::string_view target) {
  out += "{\"type\":1,\"target\":";
  json::AppendJsonString(out, target);
  out += ",\"arguments\":";
}

void EndInvocationRecord(std::string& out) {
  out += '}';
  out += RecordSeparator;
}

void AppendResultCompletionRecord(std::string& out, std::string_view invocationId,
                                  std::string_view resultJson) {
  out += "{\"type\":3,\"invocationId\":";
  json::AppendJsonString(out, invocationId);
  out += ",\"result\":";
  out += resultJson;
  out += '}';
  out += RecordSeparator;
}

void AppendErrorCompletionRecord(std::string& out, std::string_view invocationId, std::string_view error) {
  out += "{\"type\":3,\"invocationId\":";
  json::AppendJsonString(out, invocationId);
  out += ",\"error\":";
  json::AppendJsonString(out, error);
  out += '}';
  out += RecordSeparator;
}

void AppendPingRecord(std::string& out) {
  out += "{\"type\":6}";
  out += RecordSeparator;
}

void AppendCloseRecord(std::string& out) {
  out += "{\"type\":7}";
  out += RecordSeparator;
}

namespace {

constexpr std::size_t KeptCapacity = 1024 * 1024;

}  // namespace

void RecordSplitter::Append(std::string_view bytes) {
  // Drop what has been handed out before growing, so a long stream does not keep its past.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    scan_ -= start_;
    tail_ -= start_;
    start_ = 0;
  }
  // Only the new bytes are searched: a large record arrives in many small frames, and searching all of it
  // again at each one took the loop time quadratic in its size.
  if (const std::size_t last = bytes.rfind(RecordSeparator); last != std::string_view::npos)
    tail_ = buffer_.size() + last + 1;
  buffer_.append(bytes);
  // Only an unfinished record can exceed the limit.
  if (buffer_.size() - tail_ > maxRecordBytes_)
    throw HubProtocolError("A hub record is larger than the limit of " + std::to_string(maxRecordBytes_) +
                           " bytes.");
}

std::optional<std::string> RecordSplitter::Next() {
  const std::size_t end = buffer_.find(RecordSeparator, std::max(scan_, start_));
  if (end == std::string::npos) {
    scan_ = buffer_.size();
    return std::nullopt;
  }
  if (end - start_ > maxRecordBytes_)
    throw HubProtocolError("A hub record is larger than the limit of " + std::to_string(maxRecordBytes_) +
                           " bytes.");
  if (start_ == 0 && end + 1 == buffer_.size() && buffer_.capacity() > KeptCapacity) {
    // A large record that is all the buffer holds is handed over, not copied: its room would be given back
    // anyway, and a copy of some megabytes is fresh memory to fault in while the loop waits.
    std::string record = std::exchange(buffer_, std::string());
    record.pop_back();
    scan_ = tail_ = 0;
    return record;
  }
  std::string record = buffer_.substr(start_, end - start_);
  start_ = end + 1;
  scan_ = start_;
  if (start_ == buffer_.size()) {
    // A large record's room is given back; the common small ones keep theirs.
    if (buffer_.capacity() > KeptCapacity) {
      std::string().swap(buffer_);
    } else {
      buffer_.clear();
    }
    start_ = scan_ = tail_ = 0;
  }
  return record;
}

}  // namespace morvantel::platform::hub

/*
 * Turns hub-protocol JSON records into typed messages and builds the records the client sends as
 * text. Incoming text is read either whole (the Parse functions) or piece by piece through
 * RecordReader, which splits a byte stream on the record separator and feeds a streaming JSON
 * reader. Both paths end in the Read functions, which check the envelope and move members out of
 * it. Every malformed input surfaces as HubProtocolError, with JSON errors rewrapped so callers
 * catch one type. The Append writers only join already encoded text and a separator, so argument
 * and result text must already be valid JSON.
 */
#include "Morvantel.Platform/Hub/HubProtocol.h"

#include <cstring>
#include <utility>

#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace morvantel::platform::hub {

namespace {

// The payload may nest 64 levels; the envelope object and the arguments array add two.
constexpr std::size_t RecordMaxDepth = 64 + 2;

// A lone surrogate is text a JavaScript server sends as it stands: it must not cost the connection.
constexpr json::JsonReadOptions RecordReadOptions{.MaxDepth = RecordMaxDepth, .ReplaceLoneSurrogates = true};

// Keeps the JSON reader's own message so the cause of the fault stays visible in the protocol
// error.
HubProtocolError NotJson(const JsonError& error) {
  return HubProtocolError(std::string("A hub record is not valid JSON: ") + error.what());
}

// Uses the same read options as RecordReader, so a record reads the same whether it arrived whole
// or in pieces.
json::JsonValue ParseRecordText(std::string_view record) {
  try {
    return json::ParseJson(record, RecordReadOptions);
  } catch (const JsonError& error) {
    throw NotJson(error);
  }
}

// The object is moved out, not copied, since the caller hands over the whole parsed value.
json::JsonObject TakeEnvelope(json::JsonValue value) {
  if (!value.IsObject()) throw HubProtocolError("A hub record is not a JSON object.");
  return std::move(value.AsObject());
}

// Absent and null are treated alike, so "error": null reads as no error; any other non-string
// value is a protocol error rather than being skipped.
std::optional<std::string> OptionalString(const json::JsonObject& object, std::string_view name) {
  const json::JsonValue* member = object.Find(name);
  if (member == nullptr || member->IsNull()) return std::nullopt;
  if (!member->IsString())
    throw HubProtocolError("The hub record member '" + std::string(name) + "' is not a string.");
  return member->AsString();
}

// Built on OptionalString, so a member that is present but null counts as missing.
std::string RequiredString(const json::JsonObject& object, std::string_view name) {
  auto text = OptionalString(object, name);
  if (!text) throw HubProtocolError("The hub record has no '" + std::string(name) + "' member.");
  return std::move(*text);
}

}  // namespace

HubMessage ParseHubMessage(std::string_view record) {
  return ReadHubMessage(ParseRecordText(record));
}

// The type must be an integer; a number outside the handled cases, including the streaming and
// cancel types, falls to default and becomes OtherMessage, so unknown kinds never break the
// connection.
HubMessage ReadHubMessage(json::JsonValue record) {
  json::JsonObject object = TakeEnvelope(std::move(record));
  const json::JsonValue* type = object.Find("type");
  if (type == nullptr) throw HubProtocolError("The hub record has no 'type' member.");
  const std::optional<std::int64_t> typeNumber = type->TryGetInt64();
  if (!typeNumber) throw HubProtocolError("The hub record's 'type' is not an integer.");

  switch (static_cast<HubMessageType>(*typeNumber)) {
    case HubMessageType::Invocation: {
      InvocationMessage message;
      // Without an id the server expects no completion for this invocation.
      message.InvocationId = OptionalString(object, "invocationId");
      message.Target = RequiredString(object, "target");
      // The non-const Find lets the arguments array be moved out of the envelope instead of
      // copied.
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
      // A result member that is present, even as JSON null, becomes a present Result, unlike an
      // absent one (a void completion); a result together with a non-null error is refused.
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
      // Absent or null allowReconnect leaves the default of false.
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
  return ReadHandshakeResponse(ParseRecordText(record));
}

// An object without an error member, or with a null one, is a successful handshake.
std::optional<std::string> ReadHandshakeResponse(const json::JsonValue& record) {
  if (!record.IsObject()) throw HubProtocolError("A hub record is not a JSON object.");
  const json::JsonObject& object = record.AsObject();
  // A record with a type is a hub message: the server skipped the handshake answer.
  if (object.Contains("type")) throw HubProtocolError("Expected a handshake response from the server.");
  return OptionalString(object, "error");
}

// Parsed with the JSON reader's default options, not the record options. The checks run in order:
// a server error first (as HubError), then the legacy-server marker, then a redirect, then the
// connection fields.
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
  // A redirect returns at once: the connection fields stay empty and no transport check runs,
  // since the caller negotiates again at that URL.
  if (auto url = OptionalString(object, "url")) {
    response.RedirectUrl = std::move(url);
    response.AccessToken = OptionalString(object, "accessToken");
    return response;
  }

  // A missing or null negotiateVersion means version 0.
  std::int64_t version = 0;
  if (const json::JsonValue* member = object.Find("negotiateVersion");
      member != nullptr && !member->IsNull()) {
    auto number = member->TryGetInt64();
    if (!number) throw HubProtocolError("The negotiate response's 'negotiateVersion' is not an integer.");
    version = *number;
  }
  response.ConnectionId = OptionalString(object, "connectionId").value_or("");
  // Before version 1 there is no separate token, so the connection id doubles as it: version 0
  // with connectionId "abc" gives token "abc", and a missing id then fails the empty check below.
  response.ConnectionToken =
      version >= 1 ? OptionalString(object, "connectionToken").value_or("") : response.ConnectionId;
  if (response.ConnectionToken.empty())
    throw HubProtocolError("The negotiate response has no connection token.");

  // Entries that are not objects, name another transport, or lack a formats array are skipped;
  // only a WebSockets entry listing Text sets the flag.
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

// The extra 64 bytes cover the fixed envelope text and a typical id; the arguments text is
// appended verbatim.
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

// The result text goes in unescaped as a JSON value, whereas the error variant below escapes its
// text as a JSON string.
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

RecordReader::RecordReader(std::size_t maxRecordBytes)
    : maxRecordBytes_(maxRecordBytes), json_(RecordReadOptions) {}

// Each pass takes the text up to the next separator, or the rest when there is none, and feeds it
// to the streaming reader. The limit is checked as piece.size() > max - bytes_, which cannot
// overflow because bytes_ never passes the limit: with a limit of 100, 60 bytes held and a 50-byte
// piece, 50 > 40 faults. Once a fault is set this and every later call does nothing.
void RecordReader::Append(std::string_view bytes) {
  while (!fault_ && !bytes.empty()) {
    const std::size_t end = bytes.find(RecordSeparator);
    const std::string_view piece = bytes.substr(0, end);
    try {
      if (piece.size() > maxRecordBytes_ - bytes_)
        throw HubProtocolError("A hub record is larger than the limit of " + std::to_string(maxRecordBytes_) +
                               " bytes.");
      bytes_ += piece.size();
      json_.Write(piece);
      // No separator yet: the record continues in the next Append and bytes_ keeps counting across
      // calls.
      if (end == std::string_view::npos) return;
      ready_.push_back(Record{json_.Finish(), bytes_});
    } catch (const JsonError& error) {
      fault_ = std::make_exception_ptr(NotJson(error));
      return;
    } catch (...) {
      fault_ = std::current_exception();
      return;
    }
    // Reset for the next record, then skip the text and its separator.
    bytes_ = 0;
    bytes.remove_prefix(end + 1);
  }
}

// Records completed before a fault are handed out first; the fault is never cleared, so every call
// after them throws it again.
std::optional<RecordReader::Record> RecordReader::Next() {
  if (!ready_.empty()) {
    Record record = std::move(ready_.front());
    ready_.pop_front();
    return record;
  }
  if (fault_) std::rethrow_exception(fault_);
  return std::nullopt;
}

}  // namespace morvantel::platform::hub

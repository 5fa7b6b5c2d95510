#pragma once
// The JSON hub protocol as records: reading one record into a message, writing the messages the client
// sends, and splitting a byte stream on the record separator. No I/O here.
//
// Envelope names (`type`, `invocationId`, `target`, `arguments`, `result`, `error`, `allowReconnect`)
// are matched exactly; unknown members (`headers`, `streamIds`, ...) are ignored.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonValue.h"

namespace morvantel::platform::hub {

inline constexpr char RecordSeparator = '\x1e';

// The peer broke the protocol (a record that is not valid JSON, a missing envelope member, a record
// over the size limit). The connection cannot go on after it.
class HubProtocolError : public MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

// The server answered the negotiate with a status other than 200 (401: it wants a sign-in).
class NegotiateRefusedError : public HttpRequestError {
 public:
  explicit NegotiateRefusedError(int status)
      : HttpRequestError("The negotiate request failed with status " + std::to_string(status) + "."),
        status_(status) {}
  int Status() const noexcept { return status_; }

 private:
  int status_;
};

enum class HubMessageType : std::int64_t {
  Invocation = 1,
  StreamItem = 2,
  Completion = 3,
  StreamInvocation = 4,
  CancelInvocation = 5,
  Ping = 6,
  Close = 7,
};

struct InvocationMessage {
  std::optional<std::string> InvocationId;  // none: the caller expects no answer
  std::string Target;
  json::JsonArray Arguments;
};

struct CompletionMessage {
  std::string InvocationId;
  std::optional<json::JsonValue> Result;  // absent for a void completion
  std::optional<std::string> Error;       // the server's text, verbatim
};

struct PingMessage {};

struct CloseMessage {
  std::optional<std::string> Error;
  bool AllowReconnect = false;
};

// A type this client does not take part in (streaming, stateful reconnect, future types).
struct OtherMessage {
  std::int64_t Type = 0;
};

using HubMessage =
    std::variant<InvocationMessage, CompletionMessage, PingMessage, CloseMessage, OtherMessage>;

// One record, read (RecordReader) or as text without its separator. Throws HubProtocolError for anything
// malformed.
HubMessage ReadHubMessage(json::JsonValue record);
HubMessage ParseHubMessage(std::string_view record);

// The handshake answer: empty on success, else the server's error text. Throws HubProtocolError when
// the record is not a handshake response.
std::optional<std::string> ReadHandshakeResponse(const json::JsonValue& record);
std::optional<std::string> ParseHandshakeResponse(std::string_view record);

// `{"protocol":"json","version":1}` and its separator.
std::string HandshakeRequestRecord();

// Appenders of whole records (separator included). `argumentsJson` is the already encoded JSON array
// text; `resultJson` an already encoded JSON value.
void AppendInvocationRecord(std::string& out, std::optional<std::string_view> invocationId,
                            std::string_view target, std::string_view argumentsJson);
// An invocation record without an id written in place, for messages whose arguments the caller writes
// straight into `out` (no separate arguments text): Begin appends `{"type":1,"target":"<target>","arguments":`,
// the caller appends the arguments array, End closes the record and appends its separator.
void BeginInvocationRecord(std::string& out, std::string_view target);
void EndInvocationRecord(std::string& out);
void AppendResultCompletionRecord(std::string& out, std::string_view invocationId,
                                  std::string_view resultJson);
void AppendErrorCompletionRecord(std::string& out, std::string_view invocationId, std::string_view error);
void AppendPingRecord(std::string& out);
void AppendCloseRecord(std::string& out);

// What a negotiate answer says: either a redirect, or the connection to open.
struct NegotiateResponse {
  std::optional<std::string> RedirectUrl;  // negotiate again there
  std::optional<std::string> AccessToken;  // with a redirect: the bearer token for the rest of the attempt
  std::string ConnectionId;                // public id (reported on reconnect)
  std::string ConnectionToken;             // secret: goes into the WebSocket URL's `id`
};

// Throws HubError with the server's text when the answer carries `error`; HubProtocolError when it is
// malformed, comes from a legacy server, or offers no WebSocket transport with text frames.
NegotiateResponse ParseNegotiateResponse(std::string_view body);

// Turns a byte stream into records as it arrives: records may come several in one piece or split over many,
// and each is read as JSON piece by piece, so a large one is never held as text, nor read in one go once
// its last piece is in. Not thread-safe.
class RecordReader {
 public:
  struct Record {
    json::JsonValue Document;
    std::size_t Bytes = 0;  // the size of its text, without the separator
  };

  explicit RecordReader(std::size_t maxRecordBytes);

  // Takes the bytes; a fault in them is kept for Next.
  void Append(std::string_view bytes);
  // The next complete record, or nothing until more bytes arrive. Once the records before a fault are
  // taken, throws HubProtocolError for it: a record that is not valid JSON, or one (complete or not) over
  // the limit. Nothing after a fault is read.
  std::optional<Record> Next();

 private:
  std::size_t maxRecordBytes_;
  json::JsonStreamReader json_;
  std::size_t bytes_ = 0;  // of the record being read
  std::deque<Record> ready_;
  std::exception_ptr fault_;
};

}  // namespace morvantel::platform::hub

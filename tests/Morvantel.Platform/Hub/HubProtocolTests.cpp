/*
 * Tests the hub wire protocol: a RecordReader that splits an incoming byte stream into JSON
 * records ended by the record separator, the parsers for hub messages, handshake and negotiate
 * replies, the writers for outgoing records, and the URL helpers that build the negotiate and
 * WebSocket endpoints. The reader tests feed pieces through Append and drain Next after each one,
 * as a receive loop would. They check byte counts, size limits and that a fault, once thrown,
 * keeps being thrown. The parser and URL tests pin down the exact accepted shapes and the exact
 * text written.
 */
#include "Morvantel.Platform/Hub/HubProtocol.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Morvantel.Platform/Hub/HubUrl.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace morvantel::platform::hub {
namespace {

constexpr char Rs = RecordSeparator;

// The records read so far, each as its JSON text written again and its size.
std::vector<std::string> Read(RecordReader& reader, const std::vector<std::string>& pieces) {
  // Next is drained after every piece, so a record completed inside a piece comes out before the
  // next piece is appended.
  std::vector<std::string> records;
  for (const auto& piece : pieces) {
    reader.Append(piece);
    while (auto record = reader.Next())
      records.push_back(json::WriteJson(record->Document) + " (" + std::to_string(record->Bytes) + ")");
  }
  return records;
}

TEST(RecordReaderTest, RecordsAcrossAndWithinPieces) {
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;
    std::vector<std::string> Records;
  };
  // Each byte count is the raw text before the separator, whitespace included: " [1] " counts 5
  // even though it is written back as [1].
  const std::vector<Case> cases = {
      {"one record in one piece", {std::string("{\"type\":6}") + Rs}, {"{\"type\":6} (10)"}},
      {"a record split over three pieces", {"{\"ty", "pe\":", std::string("6}") + Rs}, {"{\"type\":6} (10)"}},
      {"three records in one piece",
       {std::string("{}") + Rs + " [1] " + Rs + "2" + Rs},
       {"{} (2)", "[1] (5)", "2 (1)"}},
      {"separator arriving alone",
       {"{\"a\":1}", std::string(1, Rs), "{\"b\"", std::string(":2}") + Rs},
       {"{\"a\":1} (7)", "{\"b\":2} (7)"}},
      {"a record then the start of the next, a number cut in two",
       {std::string("1") + Rs + "2", std::string("3") + Rs},
       {"1 (1)", "23 (2)"}},
      {"a lone surrogate cut in two", {"[\"\\ud8", std::string("00\"]") + Rs}, {"[\"\xEF\xBF\xBD\"] (10)"}},
      {"no separator yet", {"{\"type\":"}, {}},
  };
  // A fresh reader for each case, with a 1024-byte limit well above every record here, so only
  // splitting is tested.
  for (const auto& c : cases) {
    RecordReader reader(1024);
    EXPECT_EQ(Read(reader, c.Pieces), c.Records) << c.Name;
  }
}

// A fault ends the stream, but only after the records before it: what the server sent first is still
// given out. Nothing after it is read.
TEST(RecordReaderTest, AFaultComesAfterTheRecordsBeforeIt) {
  const struct {
    const char* Name;
    std::vector<std::string> Pieces;
    std::size_t Before;  // records read before the fault
  } cases[] = {
      {"not JSON, then a record, all in one piece",
       {std::string("{\"a\":1}") + Rs + "{\"b\":2}" + Rs + "nope" + Rs + "{\"c\":3}" + Rs},
       2},
      {"not JSON before its separator",
       {std::string("{\"a\":1}") + Rs + "{\"b\" 2", std::string("}") + Rs},
       1},
      {"an empty record", {std::string(1, Rs) + "{}" + Rs}, 0},
      {"over the limit before its separator", {std::string("{}") + Rs + "[" + std::string(2000, ' ')}, 1},
  };
  for (const auto& c : cases) {
    RecordReader reader(1024);
    std::size_t read = 0;
    bool faulted = false;
    // The try sits inside the piece loop, so later pieces are still appended after a fault. That
    // shows appending cannot clear it.
    for (const auto& piece : c.Pieces) {
      reader.Append(piece);
      try {
        while (reader.Next()) ++read;
      } catch (const HubProtocolError&) {
        faulted = true;
      }
    }
    EXPECT_TRUE(faulted) << c.Name;
    EXPECT_EQ(read, c.Before) << c.Name;
    // A further Next still throws, even after the fault has been caught once.
    EXPECT_THROW(reader.Next(), HubProtocolError) << c.Name << ": the fault stays";
  }
}

TEST(RecordReaderTest, RecordOverTheLimitIsAProtocolError) {
  // The limit counts a record's bytes from its first, over as many pieces as it takes, whether the
  // records before it have been taken or not.
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;
    std::optional<std::size_t> Throws;  // the piece after which the reader refuses
  };
  const std::string eight = "12345678";
  // The limit of 8 is inclusive: a record of exactly 8 bytes passes and one of 9 is refused. Bytes
  // before a separator in the same piece do not count toward the record after it.
  const std::vector<Case> cases = {
      {"complete but too large", {std::string("1234567890") + Rs}, 0},
      {"the limit exactly, twice", {eight + Rs + "1234", "5678" + std::string(1, Rs)}, std::nullopt},
      {"an unfinished record over the limit", {"12345", "67890"}, 1},
      {"the limit exactly, in single bytes", {"1", "2", "3", "4", "5", "6", "7", "8"}, std::nullopt},
      {"one byte over, in single bytes", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}, 8},
      {"after a separator within a piece", {"1234" + std::string(1, Rs) + "1234", "5678"}, std::nullopt},
      {"after a separator within a piece, one over", {"1234" + std::string(1, Rs) + "1234", "56789"}, 1},
      {"a separator alone ends the count", {eight, std::string(1, Rs), eight}, std::nullopt},
      {"the count goes on over pieces", {eight + Rs + "1234", "5678", "9"}, 2},
  };
  for (const auto& c : cases) {
    RecordReader reader(8);
    std::optional<std::size_t> thrown;
    // Appending stops at the first refusal, so Throws names the index of the piece that pushed the
    // count past 8. In the last case that is 8 held bytes plus "9" in piece 2.
    for (std::size_t i = 0; i < c.Pieces.size() && !thrown; ++i) {
      reader.Append(c.Pieces[i]);
      try {
        while (reader.Next()) {
        }
      } catch (const HubProtocolError&) {
        // The limit is only checked as records are read, so a refusal is tied to the piece whose
        // drain raised it.
        thrown = i;
      }
    }
    EXPECT_EQ(thrown, c.Throws) << c.Name;
  }
}

// A server sends a large message as many small WebSocket frames. Each piece is read as it comes, once:
// searching or copying all that was held so far at each piece took the loop hours for a record this size.
TEST(RecordReaderTest, ALargeRecordInSmallPiecesIsReadOnceThrough) {
  constexpr std::size_t Size = 32u * 1024u * 1024u;
  constexpr std::size_t Piece = 4096;
  RecordReader reader(Size);
  reader.Append("[\"");
  const std::string chunk(Piece, 'x');
  // With 2 bytes already held, chunks are added while they still leave room for the closing two
  // bytes. That gives floor((33554432 - 4) / 4096) = 8191 chunks, and Next is called after each
  // one.
  for (std::size_t held = 2; held + Piece <= Size - 2; held += Piece) {
    reader.Append(chunk);
    ASSERT_FALSE(reader.Next());
  }
  // 33554428 % 4096 = 4092, so 2 + 8191*4096 + 4092 + 2 = 33554432: the record is exactly the
  // limit and is accepted.
  const std::size_t tail = (Size - 4) % Piece;
  reader.Append(std::string(tail, 'x') + "\"]" + Rs + "{}");
  const auto record = reader.Next();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Bytes, Size);
  EXPECT_EQ(record->Document.AsArray().at(0).AsString().size(), Size - 4);
  // The "{}" after the separator is held but not yet a record, because its own separator has not
  // come.
  EXPECT_FALSE(reader.Next());
  reader.Append(std::string(1, Rs));
  ASSERT_TRUE(reader.Next()) << "the start of the next record stays";
}

TEST(HubMessageTest, ParsesEveryKindTheClientUses) {
  // Arguments and headers are parsed, and the argument values keep their JSON types.
  auto invocation = std::get<InvocationMessage>(ParseHubMessage(
      R"({"type":1,"headers":{"a":"b"},"invocationId":"7","target":"Run","arguments":[1,"x"],"streamIds":[]})"));
  EXPECT_EQ(invocation.InvocationId, "7");
  EXPECT_EQ(invocation.Target, "Run");
  ASSERT_EQ(invocation.Arguments.size(), 2u);
  EXPECT_EQ(invocation.Arguments[1].AsString(), "x");

  // A missing invocationId yields an empty optional, not an empty string.
  auto noId = std::get<InvocationMessage>(ParseHubMessage(R"({"type":1,"target":"Go","arguments":[]})"));
  EXPECT_FALSE(noId.InvocationId);

  auto result =
      std::get<CompletionMessage>(ParseHubMessage(R"({"type":3,"invocationId":"1","result":{"a":1.50}})"));
  EXPECT_EQ(result.InvocationId, "1");
  ASSERT_TRUE(result.Result);
  // NumberText keeps the number as it was written, so "1.50" is not normalised to 1.5.
  EXPECT_EQ(result.Result->AsObject().Find("a")->NumberText(), "1.50");
  EXPECT_FALSE(result.Error);

  auto error = std::get<CompletionMessage>(
      ParseHubMessage(R"({"type":3,"invocationId":"2","error":"It didn't work!"})"));
  EXPECT_EQ(error.Error, "It didn't work!");
  EXPECT_FALSE(error.Result);

  auto voidCompletion = std::get<CompletionMessage>(ParseHubMessage(R"({"type":3,"invocationId":"3"})"));
  EXPECT_FALSE(voidCompletion.Result);
  EXPECT_FALSE(voidCompletion.Error);

  EXPECT_TRUE(std::holds_alternative<PingMessage>(ParseHubMessage(R"({"type":6})")));

  auto close = std::get<CloseMessage>(ParseHubMessage(R"({"type":7,"error":"bye","allowReconnect":true})"));
  EXPECT_EQ(close.Error, "bye");
  EXPECT_TRUE(close.AllowReconnect);
  auto plainClose = std::get<CloseMessage>(ParseHubMessage(R"({"type":7})"));
  EXPECT_FALSE(plainClose.Error);
  EXPECT_FALSE(plainClose.AllowReconnect);

  // Stream items, sequence messages and unknown types are all accepted as OtherMessage rather than
  // refused.
  for (const char* other :
       {R"({"type":2,"invocationId":"1","item":1})", R"({"type":8,"sequenceId":1})", R"({"type":99})"})
    EXPECT_TRUE(std::holds_alternative<OtherMessage>(ParseHubMessage(other))) << other;
}

TEST(HubMessageTest, MalformedRecordsAreProtocolErrors) {
  // Refused shapes include a non-object, a missing or non-integer type (1.0 too), missing
  // arguments, a non-string target, a completion without an id or with both result and error, a
  // non-boolean allowReconnect, and a trailing comma.
  for (const char* bad : {
           "not json",
           "[1,2]",
           R"({"target":"x","arguments":[]})",
           R"({"type":"1","target":"x","arguments":[]})",
           R"({"type":1.0,"target":"x","arguments":[]})",
           R"({"type":1,"target":"x"})",
           R"({"type":1,"target":5,"arguments":[]})",
           R"({"type":3})",
           R"({"type":3,"invocationId":"1","result":1,"error":"x"})",
           R"({"type":7,"allowReconnect":"yes"})",
           R"({"type":6,})",
       })
    EXPECT_THROW(ParseHubMessage(bad), HubProtocolError) << bad;
}

TEST(HubMessageTest, HandshakeResponse) {
  // An empty object means the handshake succeeded; a returned string is the server's refusal text.
  EXPECT_EQ(ParseHandshakeResponse("{}"), std::nullopt);
  EXPECT_EQ(ParseHandshakeResponse(R"({"error":"Requested protocol 'x' is not available."})"),
            "Requested protocol 'x' is not available.");
  // A reply carrying a type is refused as a handshake response, even though it is a valid hub
  // message.
  EXPECT_THROW(ParseHandshakeResponse(R"({"type":6})"), HubProtocolError);
  EXPECT_THROW(ParseHandshakeResponse("nope"), HubProtocolError);
  EXPECT_EQ(HandshakeRequestRecord(), std::string(R"({"protocol":"json","version":1})") + Rs);
}

TEST(HubMessageTest, WrittenRecords) {
  std::string out;
  // The arguments text is inserted as given, so the caller must pass a JSON array already written.
  AppendInvocationRecord(out, std::string_view("0"), "Add", "[40,2]");
  // Without an id, the invocationId field is left out rather than written as null. The quote in
  // the target is escaped.
  AppendInvocationRecord(out, std::nullopt, "Say\"", "[]");
  AppendResultCompletionRecord(out, "5", R"({"ok":true})");
  AppendErrorCompletionRecord(out, "6", "bad \x01 thing");
  AppendPingRecord(out);
  AppendCloseRecord(out);
  EXPECT_EQ(out, std::string(R"({"type":1,"invocationId":"0","target":"Add","arguments":[40,2]})") + Rs +
                     R"({"type":1,"target":"Say\"","arguments":[]})" + Rs +
                     R"({"type":3,"invocationId":"5","result":{"ok":true}})" + Rs +
                     R"({"type":3,"invocationId":"6","error":"bad \u0001 thing"})" + Rs + R"({"type":6})" +
                     Rs + R"({"type":7})" + Rs);
}

TEST(NegotiateResponseTest, Outcomes) {
  // The server also offers ServerSentEvents, but the reply is accepted because WebSockets with the
  // Text format is present.
  auto v1 = ParseNegotiateResponse(
      R"({"connectionToken":"t/1","connectionId":"c1","negotiateVersion":1,"availableTransports":[{"transport":"ServerSentEvents","transferFormats":["Text"]},{"transport":"WebSockets","transferFormats":["Text","Binary"]}]})");
  EXPECT_EQ(v1.ConnectionToken, "t/1");
  EXPECT_EQ(v1.ConnectionId, "c1");
  EXPECT_FALSE(v1.RedirectUrl);

  auto v0 = ParseNegotiateResponse(
      R"({"connectionId":"c0","availableTransports":[{"transport":"WebSockets","transferFormats":["Text"]}]})");
  // Without negotiateVersion the reply is read as version 0.
  EXPECT_EQ(v0.ConnectionToken, "c0") << "version 0 uses the connection id as the id";

  auto redirect = ParseNegotiateResponse(R"({"url":"https://other/hub","accessToken":"t2"})");
  EXPECT_EQ(redirect.RedirectUrl, "https://other/hub");
  EXPECT_EQ(redirect.AccessToken, "t2");

  // A server error in the reply is thrown as HubError carrying the server's own text, not as a
  // protocol error.
  try {
    ParseNegotiateResponse(R"({"error":"This connection is not allowed."})");
    ADD_FAILURE() << "no error";
  } catch (const HubError& e) {
    EXPECT_STREQ(e.what(), "This connection is not allowed.");
  }
  // Refused: no WebSockets transport, WebSockets without Text, no transports listed, a version 1
  // reply without connectionToken, a reply using capitalised field names, and a reply that is not
  // JSON.
  for (
      const char* bad : {
          R"({"connectionToken":"t","negotiateVersion":1,"availableTransports":[{"transport":"LongPolling","transferFormats":["Text"]}]})",
          R"({"connectionToken":"t","negotiateVersion":1,"availableTransports":[{"transport":"WebSockets","transferFormats":["Binary"]}]})",
          R"({"connectionToken":"t","negotiateVersion":1})",
          R"({"negotiateVersion":1,"availableTransports":[{"transport":"WebSockets","transferFormats":["Text"]}]})",
          R"({"ProtocolVersion":"1.5","ConnectionToken":"x"})",
          "<html>",
      })
    EXPECT_THROW(ParseNegotiateResponse(bad), HubProtocolError) << bad;
}

TEST(HubUrlTest, NegotiateAndWebSocketEndpoints) {
  struct Case {
    std::string Url;
    std::string NegotiateTarget;
    std::string SocketTarget;
    bool Secure;
    std::string Port;
    std::string HostHeader;
  };
  // The token is percent-encoded in the id parameter ("/" to %2F, "+" to %2B, "=" to %3D, "&" to
  // %26, space to %20). An existing query is kept, with id or negotiateVersion joined by "&".
  // negotiateVersion=1 is added only when the query has no negotiateVersion. A trailing slash in
  // the path does not double before "negotiate". Default ports 80 and 443 are left out of the Host
  // header.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:5000/hubs/sessions", "/hubs/sessions/negotiate?negotiateVersion=1",
       "/hubs/sessions?id=a%2Fb%2Bc%3D%26d%20e", false, "5000", "127.0.0.1:5000"},
      {"https://example.test/hubs/sessions/", "/hubs/sessions/negotiate?negotiateVersion=1",
       "/hubs/sessions/?id=a%2Fb%2Bc%3D%26d%20e", true, "443", "example.test"},
      {"http://h/hub?x=1", "/hub/negotiate?x=1&negotiateVersion=1", "/hub?x=1&id=a%2Fb%2Bc%3D%26d%20e", false,
       "80", "h"},
      {"http://h/hub?negotiateVersion=0", "/hub/negotiate?negotiateVersion=0",
       "/hub?negotiateVersion=0&id=a%2Fb%2Bc%3D%26d%20e", false, "80", "h"},
      {"https://[::1]:8443/hub", "/hub/negotiate?negotiateVersion=1", "/hub?id=a%2Fb%2Bc%3D%26d%20e", true,
       "8443", "[::1]:8443"},
      // A scheme is the same in any letter case.
      {"HTTP://h/hub", "/hub/negotiate?negotiateVersion=1", "/hub?id=a%2Fb%2Bc%3D%26d%20e", false, "80", "h"},
      {"hTTpS://h/hub", "/hub/negotiate?negotiateVersion=1", "/hub?id=a%2Fb%2Bc%3D%26d%20e", true, "443",
       "h"},
      {"WSS://h:1/hub", "/hub/negotiate?negotiateVersion=1", "/hub?id=a%2Fb%2Bc%3D%26d%20e", true, "1",
       "h:1"},
  };
  for (const auto& c : cases) {
    const HubEndpoint negotiate = NegotiateEndpoint(c.Url);
    EXPECT_EQ(negotiate.Target, c.NegotiateTarget) << c.Url;
    EXPECT_EQ(negotiate.Secure, c.Secure) << c.Url;
    EXPECT_EQ(negotiate.Port, c.Port) << c.Url;
    EXPECT_EQ(negotiate.HostHeader, c.HostHeader) << c.Url;
    const HubEndpoint socket = WebSocketEndpoint(c.Url, "a/b+c=&d e");
    EXPECT_EQ(socket.Target, c.SocketTarget) << c.Url;
    EXPECT_EQ(socket.Display.find("id="), std::string::npos) << "the display form never shows the token";
  }
  // The Host field drops the IPv6 brackets that the Host header keeps.
  EXPECT_EQ(NegotiateEndpoint("https://[::1]:8443/hub").Host, "::1");
  EXPECT_EQ(WebSocketEndpoint("https://h/hub", "t").Display, "wss://h/hub");
  // Display lowercases the scheme and, for the socket, uses ws or wss.
  EXPECT_EQ(NegotiateEndpoint("Http://h/hub").Display, "http://h/hub/negotiate");
  // An empty token adds no id parameter at all.
  EXPECT_EQ(WebSocketEndpoint("http://h/hub", "").Target, "/hub");
  // Other schemes, a relative path and an empty host are all refused with MorvantelError.
  for (const char* bad : {"ftp://h/hub", "HTTPX://h/hub", "/hubs/sessions", "http:///x", "not a url"})
    EXPECT_THROW(NegotiateEndpoint(bad), MorvantelError) << bad;
}

}  // namespace
}  // namespace morvantel::platform::hub

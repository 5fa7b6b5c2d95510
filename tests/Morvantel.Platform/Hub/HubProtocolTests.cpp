#include "Morvantel.Platform/Hub/HubProtocol.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Morvantel.Platform/Hub/HubUrl.h"

namespace morvantel::platform::hub {
namespace {

constexpr char Rs = RecordSeparator;

std::vector<std::string> Split(RecordSplitter& splitter, const std::vector<std::string>& pieces) {
  std::vector<std::string> records;
  for (const auto& piece : pieces) {
    splitter.Append(piece);
    while (auto record = splitter.Next()) records.push_back(*record);
  }
  return records;
}

TEST(RecordSplitterTest, RecordsAcrossAndWithinPieces) {
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;
    std::vector<std::string> Records;
  };
  const std::vector<Case> cases = {
      {"one record in one piece", {std::string("{\"type\":6}") + Rs}, {"{\"type\":6}"}},
      {"a record split over three pieces", {"{\"ty", "pe\":", std::string("6}") + Rs}, {"{\"type\":6}"}},
      {"three records in one piece", {std::string("{}") + Rs + "[1]" + Rs + "2" + Rs}, {"{}", "[1]", "2"}},
      {"separator arriving alone",
       {"{\"a\":1}", std::string(1, Rs), "{\"b\"", std::string(":2}") + Rs},
       {"{\"a\":1}", "{\"b\":2}"}},
      {"a record then the start of the next",
       {std::string("1") + Rs + "2", std::string("3") + Rs},
       {"1", "23"}},
      {"no separator yet", {"{\"type\":"}, {}},
  };
  for (const auto& c : cases) {
    RecordSplitter splitter(1024);
    EXPECT_EQ(Split(splitter, c.Pieces), c.Records) << c.Name;
  }
}

TEST(RecordSplitterTest, RecordOverTheLimitIsAProtocolError) {
  RecordSplitter whole(8);
  whole.Append(std::string("0123456789") + Rs);
  EXPECT_THROW(whole.Next(), HubProtocolError) << "complete but too large";
  RecordSplitter exact(8);
  EXPECT_EQ(Split(exact, {std::string("01234567") + Rs + "0123", std::string("4567") + Rs}),
            (std::vector<std::string>{"01234567", "01234567"}));

  // An unfinished record is measured from the last separator, over as many pieces as it takes, whether
  // the records before it have been taken or not.
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;
    bool Take;                          // take the complete records after each piece
    std::optional<std::size_t> Throws;  // the piece whose Append is refused
  };
  const std::string eight = "01234567";
  const std::vector<Case> cases = {
      {"an unfinished record over the limit", {"01234", "56789"}, true, 1},
      {"the limit exactly, in single bytes", {"0", "1", "2", "3", "4", "5", "6", "7"}, true, std::nullopt},
      {"one byte over, in single bytes", {"0", "1", "2", "3", "4", "5", "6", "7", "8"}, true, 8},
      {"after a separator within a piece",
       {"0123" + std::string(1, Rs) + "0123", "4567"},
       true,
       std::nullopt},
      {"after a separator within a piece, one over",
       {"0123" + std::string(1, Rs) + "0123", "45678"},
       true,
       1},
      {"complete records not taken do not count", {eight + Rs + eight + Rs, eight}, false, std::nullopt},
      {"complete records not taken, then one over", {eight + Rs + eight + Rs, eight, "8"}, false, 2},
      {"a separator alone ends the count", {eight, std::string(1, Rs), eight}, true, std::nullopt},
      {"the count goes on after records were taken", {eight + Rs + "0123", "4567", "8"}, true, 2},
  };
  for (const auto& c : cases) {
    RecordSplitter splitter(8);
    std::optional<std::size_t> thrown;
    for (std::size_t i = 0; i < c.Pieces.size() && !thrown; ++i) {
      try {
        splitter.Append(c.Pieces[i]);
      } catch (const HubProtocolError&) {
        thrown = i;
      }
      while (c.Take && !thrown && splitter.Next()) {
      }
    }
    EXPECT_EQ(thrown, c.Throws) << c.Name;
  }
}

// A server sends a large message as many small WebSocket frames. Each 4 KiB piece of one searched all that
// was held so far: hours of work on the loop for a record of this size.
TEST(RecordSplitterTest, ALargeRecordInSmallPiecesIsReadOnceThrough) {
  constexpr std::size_t Size = 32u * 1024u * 1024u;
  constexpr std::size_t Piece = 4096;
  RecordSplitter splitter(Size);
  const std::string chunk(Piece, 'x');
  for (std::size_t held = 0; held < Size; held += Piece) {
    splitter.Append(chunk);
    ASSERT_FALSE(splitter.Next());
  }
  EXPECT_EQ(splitter.PendingBytes(), Size);
  splitter.Append(std::string(1, Rs) + "{}");
  const auto record = splitter.Next();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), Size);
  EXPECT_FALSE(splitter.Next());
  EXPECT_EQ(splitter.PendingBytes(), 2u) << "the start of the next record stays";
}

TEST(RecordSplitterTest, ALargeRecordThatFillsTheBufferComesOutWholeAndTheNextOneStill) {
  std::string large(3u * 1024u * 1024u, 'x');
  large.front() = '[';
  large.back() = ']';
  RecordSplitter splitter(4u * 1024u * 1024u);
  const std::string stream = large + Rs;
  for (std::size_t at = 0; at < stream.size(); at += 4096) {
    splitter.Append(std::string_view(stream).substr(at, 4096));
    if (at + 4096 < stream.size()) {
      ASSERT_FALSE(splitter.Next());
    }
  }
  EXPECT_EQ(splitter.Next(), large);
  EXPECT_EQ(splitter.PendingBytes(), 0u);
  EXPECT_EQ(Split(splitter, {"{\"ty", std::string("pe\":6}") + Rs}),
            std::vector<std::string>{"{\"type\":6}"});
  splitter.Append(std::string(4u * 1024u * 1024u, 'y'));
  EXPECT_THROW(splitter.Append("y"), HubProtocolError) << "the limit still counts from an empty buffer";
}

TEST(HubMessageTest, ParsesEveryKindTheClientUses) {
  auto invocation = std::get<InvocationMessage>(ParseHubMessage(
      R"({"type":1,"headers":{"a":"b"},"invocationId":"7","target":"Run","arguments":[1,"x"],"streamIds":[]})"));
  EXPECT_EQ(invocation.InvocationId, "7");
  EXPECT_EQ(invocation.Target, "Run");
  ASSERT_EQ(invocation.Arguments.size(), 2u);
  EXPECT_EQ(invocation.Arguments[1].AsString(), "x");

  auto noId = std::get<InvocationMessage>(ParseHubMessage(R"({"type":1,"target":"Go","arguments":[]})"));
  EXPECT_FALSE(noId.InvocationId);

  auto result =
      std::get<CompletionMessage>(ParseHubMessage(R"({"type":3,"invocationId":"1","result":{"a":1.50}})"));
  EXPECT_EQ(result.InvocationId, "1");
  ASSERT_TRUE(result.Result);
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

  for (const char* other :
       {R"({"type":2,"invocationId":"1","item":1})", R"({"type":8,"sequenceId":1})", R"({"type":99})"})
    EXPECT_TRUE(std::holds_alternative<OtherMessage>(ParseHubMessage(other))) << other;
}

TEST(HubMessageTest, MalformedRecordsAreProtocolErrors) {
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
  EXPECT_EQ(ParseHandshakeResponse("{}"), std::nullopt);
  EXPECT_EQ(ParseHandshakeResponse(R"({"error":"Requested protocol 'x' is not available."})"),
            "Requested protocol 'x' is not available.");
  EXPECT_THROW(ParseHandshakeResponse(R"({"type":6})"), HubProtocolError);
  EXPECT_THROW(ParseHandshakeResponse("nope"), HubProtocolError);
  EXPECT_EQ(HandshakeRequestRecord(), std::string(R"({"protocol":"json","version":1})") + Rs);
}

TEST(HubMessageTest, WrittenRecords) {
  std::string out;
  AppendInvocationRecord(out, std::string_view("0"), "Add", "[40,2]");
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
  auto v1 = ParseNegotiateResponse(
      R"({"connectionToken":"t/1","connectionId":"c1","negotiateVersion":1,"availableTransports":[{"transport":"ServerSentEvents","transferFormats":["Text"]},{"transport":"WebSockets","transferFormats":["Text","Binary"]}]})");
  EXPECT_EQ(v1.ConnectionToken, "t/1");
  EXPECT_EQ(v1.ConnectionId, "c1");
  EXPECT_FALSE(v1.RedirectUrl);

  auto v0 = ParseNegotiateResponse(
      R"({"connectionId":"c0","availableTransports":[{"transport":"WebSockets","transferFormats":["Text"]}]})");
  EXPECT_EQ(v0.ConnectionToken, "c0") << "version 0 uses the connection id as the id";

  auto redirect = ParseNegotiateResponse(R"({"url":"https://other/hub","accessToken":"t2"})");
  EXPECT_EQ(redirect.RedirectUrl, "https://other/hub");
  EXPECT_EQ(redirect.AccessToken, "t2");

  try {
    ParseNegotiateResponse(R"({"error":"This connection is not allowed."})");
    ADD_FAILURE() << "no error";
  } catch (const HubError& e) {
    EXPECT_STREQ(e.what(), "This connection is not allowed.");
  }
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
  EXPECT_EQ(NegotiateEndpoint("https://[::1]:8443/hub").Host, "::1");
  EXPECT_EQ(WebSocketEndpoint("https://h/hub", "t").Display, "wss://h/hub");
  EXPECT_EQ(WebSocketEndpoint("http://h/hub", "").Target, "/hub");
  for (const char* bad : {"ftp://h/hub", "/hubs/sessions", "http:///x", "not a url"})
    EXPECT_THROW(NegotiateEndpoint(bad), MorvantelError) << bad;
}

}  // namespace
}  // namespace morvantel::platform::hub

// The conformance check of the test hub server: the official JavaScript hub client (pinned in
// package.json beside this file, installed by scripts/contract-tests) runs the same conversation that
// our own client runs, against the same server. What the server received from both must agree, and the
// JavaScript client must see the answers a real server gives.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Hub/HubConnection.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"
#include "Support/TempDir.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

namespace morvantel::testing {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace hub = platform::hub;
namespace asio = boost::asio;

const fs::path ContractFolder = fs::path(TestsSourceDir()) / "Contract";

// The server's side of the conversation; the Request* methods make it act as a test script would.
void Script(TestHubServer& server) {
  server.SetInvocationHandler([&server](const TestHubRecord& record) {
    const std::string target = record.Target();
    const json::JsonArray& arguments = record.Value.AsObject().Find("arguments")->AsArray();
    if (target == "Add") {
      std::int64_t sum = 0;
      for (const auto& argument : arguments) sum += argument.TryGetInt64().value_or(0);
      return TestHubReply::Result(std::to_string(sum));
    }
    if (target == "Fail") return TestHubReply::Failure("DAEMON_NAME_IN_USE: taken");
    // The completion is queued before what these post, as a real hub method that calls the client.
    if (target == "RequestClientResult")
      server.SendInvocation("Compute", "[6,7]", std::string("c1"), record.Connection);
    if (target == "RequestClose") {
      std::optional<std::string> error;
      if (arguments.size() > 1) error = arguments[1].AsString();
      server.SendClose(error, arguments.at(0).AsBool(), record.Connection);
    }
    return TestHubReply::Void();
  });
}

// One record as the protocol sees it, independent of member order and spelling of the writer.
std::string Normalized(const TestHubRecord& record) {
  const json::JsonObject* object = record.Value.IfObject();
  if (object == nullptr) return "not an object: " + record.Text;
  std::string out = "type=" + std::to_string(record.Type());
  if (auto target = record.Target(); !target.empty()) out += " target=" + target;
  if (auto id = record.InvocationId()) out += record.Type() == 3 ? " id=" + *id : " with-id";
  for (const char* member : {"arguments", "result", "error"})
    if (const json::JsonValue* value = object->Find(member))
      out += std::string(" ") + member + "=" + json::WriteJson(*value);
  return out;
}

std::vector<std::string> NormalizedConnection(const TestHubServer& server, int connection,
                                              std::size_t count) {
  std::vector<std::string> out;
  for (const auto& record : server.Records())
    if (record.Connection == connection && out.size() < count) out.push_back(Normalized(record));
  return out;
}

std::map<std::string, json::JsonValue> ReadReport(const fs::path& file) {
  std::map<std::string, json::JsonValue> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const json::JsonValue value = json::ParseJson(line);
    lines[value.AsObject().Find("what")->AsString()] = *value.AsObject().Find("value");
  }
  return lines;
}

TEST(JsClientContract, TheOfficialClientAndOursHoldTheSameConversationWithTheTestHub) {
  if (!fs::exists(ContractFolder / "node_modules" / "@microsoft" / "signalr"))
    GTEST_SKIP() << "the JavaScript client is not installed: run scripts/contract-tests";
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";

  // ---- the official client
  TestHubServer reference;
  Script(reference);
  TempDir folder;
  const fs::path output = folder / "report.jsonl";
  const std::string command = "cd '" + ContractFolder.string() +
                              "' && timeout 60 node contract-client.mjs '" + reference.Url() + "' >'" +
                              output.string() + "' 2>'" + (folder / "stderr").string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_EQ(status, 0) << "node failed; stdout:\n"
                       << folder.Read("report.jsonl") << "\nstderr:\n"
                       << folder.Read("stderr");
  auto report = ReadReport(output);

  EXPECT_EQ(report["connectionId"], json::JsonValue("conn-1"));
  EXPECT_EQ(report["add"].NumberText(), "42");
  EXPECT_EQ(report["fail"], json::JsonValue("DAEMON_NAME_IN_USE: taken"))
      << "an error completion's text verbatim";
  EXPECT_EQ(report["reconnected"], json::JsonValue("conn-2"))
      << "Close with allowReconnect: a fresh negotiate";
  EXPECT_EQ(report["addAgain"].NumberText(), "3");
  ASSERT_TRUE(report["closed"].IsString());
  EXPECT_NE(report["closed"].AsString().find("bye"), std::string::npos) << report["closed"].AsString();

  EXPECT_EQ(reference.Handshakes().at(0), R"({"protocol":"json","version":1})");
  EXPECT_EQ(reference.Negotiates().size(), 2u);
  const TestHubRequest negotiate = reference.Negotiates().at(0);
  EXPECT_EQ(negotiate.Target, "/hubs/sessions/negotiate?negotiateVersion=1");
  EXPECT_EQ(negotiate.Header("authorization"), "Bearer contract-token");
  const TestHubRequest upgrade = reference.Upgrades().at(0);
  EXPECT_EQ(upgrade.Header("authorization"), "Bearer contract-token");
  EXPECT_EQ(upgrade.Target.find("access_token"), std::string::npos);

  // ---- our client, the same conversation up to the client result
  TestHubServer ours;
  Script(ours);
  asio::io_context io;
  hub::HubOptions options;
  options.Url = ours.Url();
  options.AccessToken = []() -> asio::awaitable<std::optional<std::string>> { co_return "contract-token"; };
  hub::HubConnection connection(io.get_executor(), options);
  connection.OnResult<std::int32_t, std::int32_t, std::int32_t>(
      "Compute", [](std::int32_t a, std::int32_t b) -> asio::awaitable<std::int32_t> { co_return a* b; });
  platform::BlockOn(io, [&]() -> asio::awaitable<void> {
    co_await connection.StartAsync();
    // Results go through locals: GCC 12 miscompiles a co_await inside the assertion macros' conditions.
    const std::int32_t sum = co_await connection.InvokeAsync<std::int32_t>(
        "Add", hub::HubArguments::Of(std::int32_t{40}, std::int32_t{2}));
    EXPECT_EQ(sum, 42);
    try {
      co_await connection.InvokeAsync("Fail", {});
      ADD_FAILURE() << "no error";
    } catch (const platform::HubError& error) {
      EXPECT_STREQ(error.what(), "DAEMON_NAME_IN_USE: taken");
    }
    co_await connection.SendAsync("Notify", hub::HubArguments::Of(std::string("hi")));
    co_await connection.InvokeAsync("RequestClientResult", {});
    const bool answered = co_await WaitUntilAsync([&] { return ours.RecordsOfType(3).size() == 1; });
    EXPECT_TRUE(answered);
    co_await connection.DisposeAsync();
  }());

  const std::vector<std::string> expected = {
      "type=6",
      "type=1 target=Add with-id arguments=[40,2]",
      "type=1 target=Fail with-id arguments=[]",
      "type=1 target=Notify arguments=[\"hi\"]",
      "type=1 target=RequestClientResult with-id arguments=[]",
      "type=3 id=c1 result=42",
  };
  EXPECT_EQ(NormalizedConnection(reference, 0, expected.size()), expected) << "the official client";
  EXPECT_EQ(NormalizedConnection(ours, 0, expected.size()), expected) << "our client";
  EXPECT_EQ(ours.Handshakes().at(0), reference.Handshakes().at(0));
  EXPECT_EQ(ours.Negotiates().at(0).Target, negotiate.Target);
  EXPECT_EQ(ours.Upgrades().at(0).Target, upgrade.Target);
}

}  // namespace
}  // namespace morvantel::testing

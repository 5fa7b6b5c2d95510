// The permission bridge through the real daemon program, against the test hub server, as hooks and other
// local processes reach it: the bridge URL comes from the environment of a hosted stand-in agent.
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Support/BridgeDaemon.h"
#include "Support/TestHubServer.h"

namespace morvantel::daemon {
namespace {

using namespace std::chrono_literals;
using testing::BridgeDaemon;
using testing::BridgeHook;
using testing::HookRequest;
using testing::PollUntil;
using testing::TestHubRecord;
using testing::TestHubReply;
using testing::TestHubServer;

constexpr std::string_view Allowed =
    R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";

bool AsksFor(const TestHubRecord& record, std::string_view sessionPrefix) {
  return record.ArgumentsJson().starts_with("[\"" + std::string(sessionPrefix));
}

// A user who leaves the prompts unanswered: the server never decides for sessions other than "fresh...".
TEST(LocalPermissionBridgeDaemonIntegrationTest, HooksThatGiveUpOnASilentServerLeaveRoomForFreshOnes) {
  constexpr int Abandoned = 130;
  TestHubServer hub;
  hub.SetInvocationHandler(testing::AnsweringThePing([](const TestHubRecord& record) {
    if (record.Target() != "RequestPermission") return TestHubReply::Void();
    if (AsksFor(record, "fresh")) return TestHubReply::Result(R"({"behavior":"allow"})");
    return TestHubReply::NoAnswer();
  }));
  BridgeDaemon daemon(hub);
  ASSERT_TRUE(daemon.Start()) << daemon.Output();
  const auto asked = [&] { return hub.InvocationsOf("RequestPermission"); };
  const auto descriptorsBefore = daemon.OpenDescriptors();

  // Stays connected all along: it keeps its place however many come after it.
  BridgeHook patient(daemon.Port(), HookRequest(daemon.Route(), "patient"));
  ASSERT_TRUE(PollUntil([&] { return asked().size() == 1; })) << daemon.Output();
  for (int i = 0; i < Abandoned; ++i) {
    BridgeHook hook(daemon.Port(), HookRequest(daemon.Route(), "abandoned" + std::to_string(i)));
    // Waits while the server is asked (or the bridge turns it away), then gives up.
    PollUntil([&] { return asked().size() == static_cast<std::size_t>(i) + 2 || hook.Ended(); }, 10s);
  }
  // The abandoned connections are closed by the daemon: what is left is far from one descriptor each (the
  // daemon's own come and go by a few).
  EXPECT_TRUE(PollUntil([&] { return daemon.OpenDescriptors() < descriptorsBefore + 16; }))
      << descriptorsBefore << " descriptors before, " << daemon.OpenDescriptors() << " now";

  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    BridgeHook fresh(daemon.Port(), HookRequest(daemon.Route(), "fresh" + std::to_string(i)));
    EXPECT_EQ(fresh.Await(), 200);
    EXPECT_EQ(fresh.Body(), Allowed);
  }

  // The server's late answers find nobody waiting and are dropped; the patient hook gets its own.
  for (const auto& record : asked())
    if (AsksFor(record, "abandoned"))
      hub.SendCompletion(record.InvocationId().value(), R"({"behavior":"deny"})");
  for (const auto& record : asked())
    if (AsksFor(record, "patient"))
      hub.SendCompletion(record.InvocationId().value(), R"({"behavior":"allow"})");
  EXPECT_EQ(patient.Await(), 200);
  EXPECT_EQ(patient.Body(), Allowed);
  EXPECT_EQ(asked().size(), Abandoned + 11u);
  // A hook that gave up is no failure to warn about.
  EXPECT_EQ(daemon.Output().find("falling back to deny"), std::string::npos) << daemon.Output();
}

// The `tool_input` of a Write of a file of about `bytes` bytes, as JSON: lines with quotes, a backslash and
// a letter of two bytes. As sent, that letter is escaped once; as the daemon writes it, it stands as it is.
std::string WriteInput(std::size_t bytes, bool asWritten = false) {
  const std::string letter = asWritten ? "é" : R"(\u00e9)";
  std::string content;
  content.reserve(bytes + 64);
  // As many lines either way, counted as sent: 35 bytes and the number each.
  for (std::size_t line = 0, sent = 0; sent < bytes; ++line) {
    const std::string number = std::to_string(line);
    content += "line " + number + R"(: \"quoted\" \\ caf)" + letter + R"( é\n)";
    sent += 35 + number.size();
  }
  return R"({"file_path":"/work/big.txt","content":")" + content + "\"}";
}

// A Write of a large file asks with the whole file; up to 5 MB the server hands it back as an edit, so the
// hub link carries it both ways. One past the bridge's limit is denied at once with the reason, and a
// warning.
TEST(LocalPermissionBridgeDaemonIntegrationTest, LargeToolInputsReachTheServerAndOnesPastTheLimitAreDenied) {
  constexpr std::string_view Before = R"(["big","Write",)";
  constexpr std::string_view After = ",null]";
  constexpr std::size_t EchoedUpTo = 6'000'000;
  TestHubServer hub;
  hub.SetInvocationHandler(testing::AnsweringThePing([&](const TestHubRecord& record) {
    if (record.Target() != "RequestPermission") return TestHubReply::Void();
    const std::string arguments = record.ArgumentsJson();
    if (arguments.size() > EchoedUpTo) return TestHubReply::Result(R"({"behavior":"allow"})");
    const auto input = arguments.substr(Before.size(), arguments.size() - Before.size() - After.size());
    return TestHubReply::Result(R"({"behavior":"allow","updated_input":)" + input + "}");
  }));
  BridgeDaemon daemon(hub);
  ASSERT_TRUE(daemon.Start()) << daemon.Output();

  for (const std::size_t size : {512u << 10, 1u << 20, 5u << 20, 12u << 20}) {
    SCOPED_TRACE(size);
    const std::string body =
        R"({"session_id":"big","tool_name":"Write","tool_input":)" + WriteInput(size) + "}";
    const auto asked = hub.InvocationsOf("RequestPermission").size();
    BridgeHook hook(daemon.Port(), testing::HookPost(daemon.Route(), body));
    ASSERT_EQ(hook.Await(60s), 200) << daemon.Output().substr(0, 4000);
    const std::string input = WriteInput(size, true);
    const auto records = hub.InvocationsOf("RequestPermission");
    ASSERT_EQ(records.size(), asked + 1);
    EXPECT_TRUE(records.back().ArgumentsJson() == std::string(Before) + input + std::string(After));
    if (size > EchoedUpTo) {
      EXPECT_EQ(hook.Body(), Allowed);
    } else {
      EXPECT_TRUE(
          hook.Body() ==
          R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow",)"
          R"("updatedInput":)" +
              input + "}}}")
          << hook.Body().substr(0, 300);
    }
  }

  const auto asked = hub.InvocationsOf("RequestPermission").size();
  const std::string input = WriteInput(26'000'000);
  const std::string body = R"({"session_id":"big","tool_name":"Write","tool_input":)" + input + "}";
  BridgeHook hook(daemon.Port(), testing::HookPost(daemon.Route(), body));
  EXPECT_EQ(hook.Await(), 200);
  EXPECT_EQ(hook.Body(),
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny",)"
            R"("message":"The permission request was too large to pass on to the server ()" +
                std::to_string(body.size()) + R"( bytes; the daemon takes 25165824 at most)."}}})");
  EXPECT_EQ(hub.InvocationsOf("RequestPermission").size(), asked);
  EXPECT_TRUE(PollUntil([&] {
    return daemon.Output().find("A permission request of " + std::to_string(body.size()) +
                                " bytes is past the bridge's limit of 25165824 bytes; answering deny") !=
           std::string::npos;
  })) << daemon.Output();
}

// A local process without the token: 500 connections that each send a whole request head for another
// path, announce a body they never send, hold the connection a second and connect again.
TEST(LocalPermissionBridgeDaemonIntegrationTest,
     HooksAreServedWhileAProcessWithoutTheTokenFloodsRequestHeads) {
  constexpr int Hooks = 24;
  TestHubServer hub;
  hub.SetInvocationHandler(testing::AnsweringThePing([](const TestHubRecord& record) {
    if (record.Target() != "RequestPermission") return TestHubReply::Void();
    return TestHubReply::Result(R"({"behavior":"allow"})");
  }));
  BridgeDaemon daemon(hub);
  ASSERT_TRUE(daemon.Start()) << daemon.Output();

  testing::HeadFlood flood(daemon.Port(), 500, 1s);
  ASSERT_TRUE(PollUntil([&] { return flood.Sent() >= 1000; }, 30s)) << flood.Sent();
  std::vector<int> statuses;
  for (int i = 0; i < Hooks; ++i) {
    BridgeHook hook(daemon.Port(), HookRequest(daemon.Route(), "s" + std::to_string(i)));
    const int status = hook.Await();
    statuses.push_back(status == 200 && hook.Body() == Allowed ? 200 : status);
    std::this_thread::sleep_for(200ms);
  }
  const long floodHeads = flood.Sent();
  flood.Stop();
  EXPECT_EQ(statuses, std::vector<int>(Hooks, 200));
  EXPECT_GT(floodHeads, 2000) << "the flood went on while the hooks asked";
}

}  // namespace
}  // namespace morvantel::daemon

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

/*
 * Integration tests of TerminalOutbox, which queues an agent's pty output and sends it as
 * SendTerminalOutput messages over a real ServerConnection to a test hub server. The fixture
 * connects the link, makes outboxes marked as announced on the current session, and reads back
 * what the server recorded per connection, decoding base64 output so that bytes can be compared.
 * The tests cover back-pressure through high and low water marks, ordering on close, joining
 * chunks up to a message size, and turn-taking through a shared TerminalLinkShare. They also cover
 * re-announcement and replay after a reconnect through AgentLiveness, and announcements that fail
 * or go unanswered. Teardown ends the senders' task group before the link is disposed.
 */
#include "Morvantel.Cli.Daemon/Agents/TerminalOutbox.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Daemon/Agents/AgentLiveness.h"
#include "Morvantel.Cli.Daemon/Agents/AgentOrchestrator.h"
#include "Morvantel.Cli.Daemon/Pty/NoopPtyProcess.h"
#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Text/Base64.h"
#include "Support/CapturingLogSink.h"
#include "Support/HostedAgents.h"
#include "Support/HubLinkFixture.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"
#include "Support/TestHubServer.h"

namespace morvantel::daemon {
namespace {

namespace asio = boost::asio;
namespace mt = morvantel::testing;
using namespace std::chrono_literals;

// The byte sequence the flood test expects the hosted "print" agent to write: byte i is (i*31+7)
// mod 256, so byte 0 is 7, byte 1 is 38 and byte 9 is 286 mod 256 = 30.
std::string Pattern(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return bytes;
}

// Reads a string member of the first argument object of a recorded call; a missing or non-string
// member gives an empty string, and a call with no arguments makes at(0) throw.
std::string Member(const mt::TestHubRecord& record, std::string_view name) {
  const auto& arguments = record.Value.AsObject().Find("arguments")->AsArray();
  const auto* value = arguments.at(0).AsObject().Find(name);
  return value && value->IsString() ? value->AsString() : std::string();
}

// One message the server saw, as "Target agent" with the decoded bytes of terminal output.
struct Seen {
  // The server's number for the connection that carried the message; after one reconnect, the
  // tests read connection 1 as the new link.
  int Connection;
  std::string Target;
  std::string AgentId;
  // Decoded output for SendTerminalOutput, the status text for AgentStatusChanged, and empty for
  // any other target.
  std::string Bytes;
};

// Agents' terminal streams through a real hub link connected to the test hub server.
class TerminalOutboxTest : public mt::HubLinkFixture {
 protected:
  TerminalOutboxTest() {
    settings_.Name = "outbox";
    link_ = std::make_unique<ServerConnection>(io_.get_executor(), settings_, Services(),
                                               logs_.CreateLogger("link"), timings_);
    // Counts reconnects, so tests can wait until the link has come back after the server drops it.
    link_->OnReconnectedCallback.Add([this] { ++reconnects_; });
    Run(link_->ConnectAsync(stop_.Token()));
  }

  ~TerminalOutboxTest() override {
    // Outboxes go first, so nothing holds them past the cancel below.
    outboxes_.clear();
    // As the orchestrator does: the senders end before the link goes.
    tasks_.Cancel();
    Run(tasks_.JoinAsync());
    // The link's stop is requested only after every sender has joined, then the link is disposed.
    stop_.RequestStop();
    Run(link_->DisposeAsync());
  }

  std::shared_ptr<TerminalOutbox> OutboxFor(std::shared_ptr<AgentInstance> agent,
                                            TerminalOutboxOptions options = {}) {
    auto outbox = std::make_shared<TerminalOutbox>(io_.get_executor(), std::move(agent), *link_, tasks_,
                                                   logs_.CreateLogger(Orchestrator), options);
    // As a launch does once its announcement went out.
    outbox->NoteAnnounced(link_->Connection().SessionNumber());
    outboxes_.push_back(outbox);
    return outbox;
  }

  // An agent record without a program, for streams the test writes itself.
  static std::shared_ptr<AgentInstance> Record(const std::string& id, AgentStatus status) {
    // The prompt "p-<id>" and the repository "/repo" are what the reconnect test finds in the
    // announcement.
    auto agent = std::make_shared<AgentInstance>(id, std::string("p-" + id), std::nullopt, std::nullopt,
                                                 "/repo", "claude", NoopPtyProcess::Instance(),
                                                 WorktreeInfo{}, platform::StopSource());
    agent->SetStatus(status);
    return agent;
  }

  struct Pumped {
    bool Ended = false;
    // Largest QueuedBytes seen right after a push; the flood test bounds it by the high-water mark
    // plus one pty chunk.
    std::size_t MostQueued = 0;
    std::size_t Bytes = 0;  // read from the pty and pushed
  };

  // The output reader as the orchestrator runs it: every chunk of the pty through the outbox.
  std::shared_ptr<Pumped> Pump(std::shared_ptr<AgentInstance> agent, std::shared_ptr<TerminalOutbox> outbox) {
    auto pumped = std::make_shared<Pumped>();
    asio::co_spawn(
        io_,
        [](std::shared_ptr<AgentInstance> agent, std::shared_ptr<TerminalOutbox> outbox,
           std::shared_ptr<Pumped> pumped) -> asio::awaitable<void> {
          // The loop ends when the pty reports no more output; CloseAsync then flushes what is
          // queued.
          while (auto chunk = co_await agent->Process->ReadOutputAsync({})) {
            pumped->Bytes += chunk->Size();
            // The bound on MostQueued holds only if this await holds the reader back while the
            // outbox is full.
            co_await outbox->PushAsync(std::move(*chunk));
            pumped->MostQueued = std::max(pumped->MostQueued, outbox->QueuedBytes());
          }
          co_await outbox->CloseAsync();
          // Set only after CloseAsync returns, so a test waiting on Ended knows the last message
          // was handed to the link.
          pumped->Ended = true;
        }(std::move(agent), std::move(outbox), pumped),
        asio::detached);
    return pumped;
  }

  std::vector<Seen> SeenByServer() const {
    std::vector<Seen> seen;
    // Rebuilt from the server's log on every call, in the order the server received the calls.
    for (const auto& record : server_.RecordsOfType(1)) {
      const std::string target = record.Target();
      // Skipped so that only agent traffic remains for the comparisons.
      if (target == "DaemonConnect") continue;
      Seen entry{record.Connection, target, Member(record, "agent_id"), {}};
      if (target == "SendTerminalOutput")
        entry.Bytes = platform::text::DecodeBase64(Member(record, "base64_data"));
      if (target == "AgentStatusChanged") entry.Bytes = Member(record, "status");
      seen.push_back(std::move(entry));
    }
    return seen;
  }

  // A negative connection means every connection; otherwise only that connection's output is
  // joined.
  std::string OutputOf(const std::string& agentId, int connection = -1) const {
    std::string bytes;
    for (const Seen& entry : SeenByServer())
      if (entry.Target == "SendTerminalOutput" && entry.AgentId == agentId &&
          (connection < 0 || entry.Connection == connection))
        bytes += entry.Bytes;
    return bytes;
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    // Drives io_ until the task completes, so each test step is synchronous from the test's point
    // of view.
    return platform::BlockOn(io_, std::move(task));
  }
  // The guard only keeps a broken stream from hanging the suite.
  bool RunUntil(std::function<bool()> condition) {
    return Run(mt::WaitUntilAsync(std::move(condition), 60s));
  }

  // Logger category under which the outbox and liveness log; the failed-announcement test checks
  // it.
  static constexpr std::string_view Orchestrator = "Morvantel.Cli.Daemon.Agents.AgentOrchestrator";

  std::unique_ptr<ServerConnection> link_;
  // The error handler ignores exceptions, so a sender that is cancelled or fails does not fail the
  // fixture.
  platform::TaskGroup tasks_{io_.get_executor(), [](std::exception_ptr) {}};  // the owner's
  int reconnects_ = 0;
  mt::HostedAgents agents_{io_};
  std::vector<std::shared_ptr<TerminalOutbox>> outboxes_;
};

TEST_F(TerminalOutboxTest, AFloodingAgentWaitsForTheSlowLinkLosesNothingAndDoesNotHoldUpAnEchoingOne) {
  // A server that pauses 2ms between reads makes the link the bottleneck, so the outboxes fill.
  server_.Configure([](mt::TestHubOptions& options) { options.ReadDelay = 2ms; });
  const TerminalOutboxOptions bound{.HighWaterBytes = 64 * 1024, .LowWaterBytes = 16 * 1024};

  // A flood that outlasts the test: were the echoes queued behind it, they would never arrive.
  auto flood = agents_.Start("flood", {"print", std::to_string(1ULL << 40)}, temp_.Path().string());
  auto echo = agents_.Start("echo", {"echo"}, temp_.Path().string());
  auto flooding = Pump(flood, OutboxFor(flood, bound));
  Pump(echo, OutboxFor(echo, bound));
  // The echo agent prints "ready\n" before echoing keys.
  ASSERT_TRUE(RunUntil([&] { return OutputOf("echo") == "ready\n"; }));
  ASSERT_TRUE(RunUntil([&] { return !OutputOf("flood").empty(); }));

  // Keystrokes one at a time, each awaited at the server, while the flood goes on.
  std::string typed = "ready\n";
  // Twenty keys, 'a' to 't'; each must reach the server before the next is typed.
  for (char key = 'a'; key <= 't'; ++key) {
    typed += key;
    Run(echo->Process->WriteAsync(std::string(1, key)));
    ASSERT_TRUE(RunUntil([&] { return OutputOf("echo") == typed; })) << OutputOf("echo");
  }
  // The flood was still going, so the echoes passed it rather than waiting for it to end.
  EXPECT_FALSE(flooding->Ended);

  // Ending the process ends its output, so the pump closes the outbox.
  Run(flood->Process->TerminateAsync());
  ASSERT_TRUE(RunUntil([&] { return flooding->Ended; }));
  // The close has handed the last message to the socket; the slow server may still be reading it.
  EXPECT_TRUE(RunUntil([&] { return OutputOf("flood").size() >= flooding->Bytes; }))
      << "read but not delivered";
  const std::string flooded = OutputOf("flood");
  // Byte count equals what was read from the pty, and the pattern check below shows the bytes
  // arrived in order.
  EXPECT_EQ(flooded.size(), flooding->Bytes);
  EXPECT_TRUE(flooded == Pattern(flooded.size())) << "the flood's bytes differ from what it wrote";
  // A push may add one full pty chunk beyond the high-water mark before the reader is made to
  // wait.
  EXPECT_LE(flooding->MostQueued, bound.HighWaterBytes + kPtyReadChunkSize);
  EXPECT_EQ(OutputOf("echo"), typed);
}

TEST_F(TerminalOutboxTest, CloseSendsEverythingQueuedBeforeWhatTheCallerSendsNext) {
  // A slow server keeps messages queued while CloseAsync is called.
  server_.Configure([](mt::TestHubOptions& options) { options.ReadDelay = 1ms; });
  auto agent = Record("a", AgentStatus::Running);
  auto outbox = OutboxFor(agent);
  std::string pushed;
  for (int i = 0; i < 40; ++i) {
    const std::string chunk = "chunk " + std::to_string(i) + ";";
    pushed += chunk;
    Run(outbox->PushAsync(PtyChunk::CopyOf(chunk)));
  }
  Run(outbox->CloseAsync());
  Run(link_->AgentStatusChangedAsync("a", "Completed", std::nullopt));
  Run(outbox->PushAsync(PtyChunk::CopyOf("after the close")));

  const auto seen = SeenByServer();
  ASSERT_FALSE(seen.empty());
  // The status change sent after the close arrives last, so the close waited for the whole queue.
  EXPECT_EQ(seen.back().Target, "AgentStatusChanged");
  EXPECT_EQ(OutputOf("a"), pushed);
  // The push after the close adds nothing to the output buffer either, so its total matches only
  // what came before.
  EXPECT_EQ(agent->OutputBuffer.Total(), pushed.size());
}

TEST_F(TerminalOutboxTest, AnAgentWhoseOutputEndedIsStillReannouncedWhileItIsActive) {
  // Regression: once the output had ended its sender was gone, so a reconnect before the run was finalised
  // left the still "Running" agent unknown to the server.
  auto agent = Record("a", AgentStatus::Running);
  auto outbox = OutboxFor(agent);
  Run(outbox->PushAsync(PtyChunk::CopyOf("a1;")));
  Run(outbox->CloseAsync());
  // Asked for after the output ended; the outbox must still announce the agent and replay its
  // buffer.
  outbox->RequestReplay();
  // "a1;" twice: once live, once as the replay.
  ASSERT_TRUE(RunUntil([&] { return OutputOf("a") == "a1;a1;"; }));
  std::vector<std::string> targets;
  for (const Seen& entry : SeenByServer())
    if (entry.AgentId == "a") targets.push_back(entry.Target + " " + entry.Bytes);
  EXPECT_EQ(targets, (std::vector<std::string>{"SendTerminalOutput a1;", "AgentRegistered ",
                                               "AgentStatusChanged Running", "SendTerminalOutput a1;"}));

  // Finalised: no longer re-announced.
  agent->TryChangeStatus(AgentStatus::Running, AgentStatus::Completed);
  outbox->RequestReplay();
  // An awaited call on the same link, made after the replay request and before the announcements
  // are counted.
  Run(link_->AgentStatusChangedAsync("a", "Completed", std::nullopt));
  EXPECT_EQ(server_.InvocationsOf("AgentRegistered").size(), 1u);
}

// A sender, and a replay asked for after its output ended, both waiting on a link whose server never answers:
// the owner's group ends them, so the link can go.
TEST_F(TerminalOutboxTest, TheOwnersGroupEndsSendersAndLateReplaysThatWaitOnTheLink) {
  server_.SetInvocationHandler([](const mt::TestHubRecord& record) {
    // Announcements are never answered, so both replays stay stuck waiting on the link.
    return record.Target() == "AgentRegistered" ? mt::TestHubReply::NoAnswer() : mt::TestHubReply::Void();
  });
  auto live = Record("live", AgentStatus::Running);
  auto ended = Record("ended", AgentStatus::Running);
  auto liveOutbox = OutboxFor(live);
  auto endedOutbox = OutboxFor(ended);
  Run(endedOutbox->CloseAsync());
  liveOutbox->RequestReplay();
  endedOutbox->RequestReplay();
  ASSERT_TRUE(RunUntil([&] { return server_.InvocationsOf("AgentRegistered").size() == 2; }));
  Run(liveOutbox->PushAsync(PtyChunk::CopyOf("queued")));
  // The two group members are the live agent's sender and the ended agent's late replay.
  EXPECT_EQ(tasks_.Count(), 2u);

  tasks_.Cancel();
  // JoinAsync returns true only if both ended within 20 seconds.
  ASSERT_TRUE(Run(tasks_.JoinAsync(20s)));
  // The live sender ended as after a close: its closer returns, and what was queued stays unsent.
  Run(liveOutbox->CloseAsync());
  // The "queued" chunk was never sent, because the sender was waiting behind the unanswered
  // announcement.
  EXPECT_EQ(OutputOf("live"), "");
  EXPECT_TRUE(logs_.Sink().WithEvent("LogReRegisterFailed").empty()) << "a cancellation is no failure";
}

TEST_F(TerminalOutboxTest, ChunksQueuedBehindTheMessageInFlightGoOutTogetherUpToTheMessageSize) {
  server_.Configure([](mt::TestHubOptions& options) { options.ReadDelay = 1ms; });
  // 64-byte messages: the 40 chunks total 350 bytes (10 of 8 bytes and 30 of 9).
  const TerminalOutboxOptions options{.MessageBytes = 64};
  auto agent = Record("a", AgentStatus::Running);
  auto outbox = OutboxFor(agent, options);
  // Separate allocations, so a message of several is a copy; the pty's reads share a block and are joined.
  // Pushed without letting the sender run in between, as a reader does while a message is in flight.
  std::string pushed;
  for (int i = 0; i < 40; ++i) pushed += "chunk " + std::to_string(i) + ";";
  Run([](std::shared_ptr<TerminalOutbox> outbox) -> asio::awaitable<void> {
    for (int i = 0; i < 40; ++i) {
      const std::string chunk = "chunk " + std::to_string(i) + ";";
      co_await outbox->PushAsync(PtyChunk::CopyOf(chunk));
    }
    co_await outbox->CloseAsync();
  }(outbox));
  ASSERT_TRUE(RunUntil([&] { return OutputOf("a") == pushed; })) << OutputOf("a");

  std::size_t messages = 0;
  for (const Seen& entry : SeenByServer()) {
    if (entry.Target != "SendTerminalOutput") continue;
    ++messages;
    EXPECT_LE(entry.Bytes.size(), options.MessageBytes);
  }
  // 350 / 64 = 5, plus 2 allows at most 7 messages for 40 pushes, so chunks must have been joined.
  EXPECT_LE(messages, pushed.size() / options.MessageBytes + 2);
}

TEST_F(TerminalOutboxTest, FloodingAgentsOnASlowLinkTakeTurnsAndShareEachRoundOfIt) {
  // A link that is the limit: the outboxes stay full, so every sender always has a message to give.
  server_.Configure([](mt::TestHubOptions& options) { options.ReadDelay = 2ms; });
  constexpr std::size_t Agents = 6;
  // One share for all six outboxes; it decides whose turn it is on the link.
  const auto share = std::make_shared<TerminalLinkShare>();
  const TerminalOutboxOptions options{.HighWaterBytes = 32 * 1024,
                                      .LowWaterBytes = 16 * 1024,
                                      .RoundBytes = Agents * 8 * 1024,
                                      .Share = share};
  const auto stop = std::make_shared<bool>(false);
  for (std::size_t i = 0; i < Agents; ++i) {
    auto agent = Record("f" + std::to_string(i), AgentStatus::Running);
    asio::co_spawn(
        io_,
        [](std::shared_ptr<TerminalOutbox> outbox, std::shared_ptr<bool> stop) -> asio::awaitable<void> {
          while (!*stop) co_await outbox->PushAsync(PtyChunk::CopyOf(std::string(512, 'x')));
        }(OutboxFor(agent, options), stop),
        asio::detached);
  }
  // At least 30 messages per agent on average, enough for turn-taking to settle.
  ASSERT_TRUE(RunUntil([&] { return server_.InvocationsOf("SendTerminalOutput").size() >= 30 * Agents; }));
  *stop = true;
  // Every agent is counted busy, because each always has data queued.
  EXPECT_EQ(share->Busy, Agents);

  // From the first message of the last agent to start on, every window of one message per agent holds each
  // agent once, in a message of its share of the round.
  std::vector<Seen> messages;
  for (Seen& entry : SeenByServer())
    if (entry.Target == "SendTerminalOutput") messages.push_back(std::move(entry));
  // from becomes the index of the latest first message among the agents; before it, not every
  // agent has started.
  std::size_t from = 0;
  for (std::size_t i = 0; i < Agents; ++i) {
    const auto first = std::find_if(messages.begin(), messages.end(), [&](const Seen& entry) {
      return entry.AgentId == "f" + std::to_string(i);
    });
    ASSERT_NE(first, messages.end());
    from = std::max(from, static_cast<std::size_t>(first - messages.begin()));
  }
  // Leaves at least four full rounds to check.
  ASSERT_GE(messages.size(), from + 4 * Agents);
  // Every six consecutive messages must come from six different agents, each within its 8 KiB
  // share.
  for (std::size_t i = from; i + Agents <= messages.size(); ++i) {
    std::set<std::string> window;
    for (std::size_t j = i; j < i + Agents; ++j) {
      window.insert(messages[j].AgentId);
      EXPECT_LE(messages[j].Bytes.size(), options.RoundBytes / Agents) << "message " << j;
    }
    EXPECT_EQ(window.size(), Agents) << "from message " << i;
  }
}

TEST_F(TerminalOutboxTest, AfterAReconnectEachActiveAgentIsAnnouncedAndReplayedInOrderBeforeLiveOutput) {
  std::vector<LiveAgent> table;
  for (const auto& [id, status] : std::vector<std::pair<std::string, AgentStatus>>{
           {"a", AgentStatus::Running}, {"b", AgentStatus::Starting}, {"c", AgentStatus::Completed}}) {
    auto agent = Record(id, status);
    table.push_back({agent, OutboxFor(agent)});
  }
  // Liveness reads the current table on each re-registration and sends through the link's event
  // queue.
  AgentLiveness liveness([&] { return table; }, [](const std::string&) {}, link_->EventQueue(),
                         logs_.CreateLogger(Orchestrator));
  link_->OnReconnectedCallback.Add([&] { liveness.ReRegisterAgents(); });
  auto push = [&](std::size_t agent, const std::string& text) {
    Run(table[agent].Outbox->PushAsync(PtyChunk::CopyOf(text)));
  };

  push(0, "a1;");
  push(1, "b1;");
  push(2, "c1;");
  ASSERT_TRUE(RunUntil([&] { return OutputOf("c") == "c1;"; }));
  // The server drops the connection, and the link reconnects by itself.
  server_.Drop();
  ASSERT_TRUE(
      RunUntil([&] { return link_->Connection().State() != platform::hub::HubConnectionState::Connected; }));
  push(0, "a2;");  // while the link is down: only the buffer has it
  ASSERT_TRUE(RunUntil([&] { return reconnects_ == 1; }));
  push(0, "a3;");  // queued behind the replay, so sent once, as part of it
  // On the new connection, a's replay holds a1 through a3, from the buffer.
  ASSERT_TRUE(RunUntil([&] { return OutputOf("a", 1) == "a1;a2;a3;" && OutputOf("b", 1) == "b1;"; }))
      << OutputOf("a", 1);
  push(0, "a4;");
  push(1, "b2;");
  ASSERT_TRUE(RunUntil([&] { return OutputOf("a", 1) == "a1;a2;a3;a4;" && OutputOf("b", 1) == "b1;b2;"; }));

  std::map<std::string, std::vector<std::string>> perAgent;
  for (const Seen& entry : SeenByServer())
    if (entry.Connection == 1) perAgent[entry.AgentId].push_back(entry.Target + " " + entry.Bytes);
  // a3 appears once: it was queued behind the replay rather than sent both live and replayed.
  EXPECT_EQ(perAgent["a"], (std::vector<std::string>{"AgentRegistered ", "AgentStatusChanged Running",
                                                     "SendTerminalOutput a1;", "SendTerminalOutput a2;",
                                                     "SendTerminalOutput a3;", "SendTerminalOutput a4;"}));
  EXPECT_EQ(perAgent["b"], (std::vector<std::string>{"AgentRegistered ", "AgentStatusChanged Starting",
                                                     "SendTerminalOutput b1;", "SendTerminalOutput b2;"}));
  EXPECT_FALSE(perAgent.contains("c"));
  const auto announced = server_.InvocationsOf("AgentRegistered");
  ASSERT_FALSE(announced.empty());
  // The first announcement is a's, with the prompt and repository given in Record.
  EXPECT_EQ(Member(announced[0], "prompt"), "p-a");
  EXPECT_EQ(Member(announced[0], "repo_path"), "/repo");
}

TEST_F(TerminalOutboxTest, AFailedAnnouncementIsLoggedAndTheNextAgentIsStillReplayed) {
  server_.SetInvocationHandler([](const mt::TestHubRecord& record) {
    if (record.Target() == "AgentRegistered" && Member(record, "agent_id") == "a")
      return mt::TestHubReply::Failure("no such agent");
    return mt::TestHubReply::Void();
  });
  std::vector<LiveAgent> table;
  for (const std::string id : {"a", "b"}) {
    auto agent = Record(id, AgentStatus::Running);
    table.push_back({agent, OutboxFor(agent)});
    // Each agent's first output is sent live before the re-registration.
    Run(table.back().Outbox->PushAsync(PtyChunk::CopyOf(id + "1;")));
  }
  ASSERT_TRUE(RunUntil([&] { return OutputOf("b") == "b1;"; }));
  AgentLiveness liveness([&] { return table; }, [](const std::string&) {}, link_->EventQueue(),
                         logs_.CreateLogger(Orchestrator));
  // Called directly, with no reconnect, so the only new traffic is the announcements and replays.
  liveness.ReRegisterAgents();
  // b is replayed although a's announcement failed just before it.
  ASSERT_TRUE(RunUntil([&] { return OutputOf("b") == "b1;b1;"; }));
  ASSERT_TRUE(RunUntil([&] { return !logs_.Sink().WithEvent("LogReRegisterFailed").empty(); }));
  const auto failed = logs_.Sink().WithEvent("LogReRegisterFailed");
  EXPECT_EQ(failed[0].Message, "Failed to re-register agent a");
  EXPECT_EQ(failed[0].Category, Orchestrator);
  // The failed announcement means a's buffer is not replayed.
  EXPECT_EQ(OutputOf("a"), "a1;");
  // Live output of the failed agent goes on.
  Run(table[0].Outbox->PushAsync(PtyChunk::CopyOf("a2;")));
  EXPECT_TRUE(RunUntil([&] { return OutputOf("a") == "a1;a2;"; }));
}

TEST_F(TerminalOutboxTest, AnUnansweredAnnouncementHoldsTheReplayAndLiveOutputOnlyUntilItsDeadline) {
  server_.SetInvocationHandler([](const mt::TestHubRecord& record) {
    if (record.Target() == "AgentRegistered") return mt::TestHubReply::NoAnswer();
    return mt::TestHubReply::Void();
  });
  auto agent = Record("a", AgentStatus::Running);
  // Without an answer, the outbox waits 200ms before going on.
  auto outbox = OutboxFor(agent, {.AnnounceDeadline = 200ms});
  Run(outbox->PushAsync(PtyChunk::CopyOf("a1;")));
  ASSERT_TRUE(RunUntil([&] { return OutputOf("a") == "a1;"; }));
  outbox->RequestReplay();
  Run(outbox->PushAsync(PtyChunk::CopyOf("a2;")));
  // After the deadline, the replay and then the live "a2;" go out in that order.
  ASSERT_TRUE(RunUntil([&] { return OutputOf("a") == "a1;a1;a2;"; })) << OutputOf("a");
  std::vector<std::string> order;
  for (const Seen& entry : SeenByServer()) order.push_back(entry.Target + " " + entry.Bytes);
  EXPECT_EQ(order, (std::vector<std::string>{"SendTerminalOutput a1;", "AgentRegistered ",
                                             "AgentStatusChanged Running", "SendTerminalOutput a1;",
                                             "SendTerminalOutput a2;"}));
  const auto warned = logs_.Sink().WithEvent("LogCallUnanswered");
  // Exactly one warning, naming the method, the agent and the deadline in seconds.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].Message,
            "Hub method 'AgentRegistered' for agent a got no answer within 0.2s; going on without it");
}

}  // namespace
}  // namespace morvantel::daemon

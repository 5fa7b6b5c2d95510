/*
 * Tests AgentInput against a real program under a real pseudo terminal: text, attachments, special
 * keys and resizes go through AgentInput, and the test checks the bytes the program reads. The
 * fixture builds a temp folder, HOME and config environment, a token store, and an attachment
 * downloader pointed at the test HTTP server. It then builds AgentInput with a 50 ms submit pause.
 * Every async call runs to completion on the one io_context through BlockOn. The program's output
 * gathers in output_, and each test compares it exactly.
 */
#include "Morvantel.Cli.Daemon/Agents/AgentInput.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/Delay.h"
#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Support/AsyncTesting.h"
#include "Support/CapturingLogSink.h"
#include "Support/HostedAgents.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"
#include "Support/TestHttpServer.h"
#include "Support/TestHubServer.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
namespace mt = morvantel::testing;
using namespace std::chrono_literals;

// Lower-case hex of each byte, high nibble first, as the "reads" program prints each read inside
// brackets; for example "hi" gives "6869" and a carriage return gives "0d".
std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex.push_back(digits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(digits[static_cast<unsigned char>(c) & 0xF]);
  }
  return hex;
}

// A send-input command for "agent-1"; with no attachments given, AttachmentIds stays nullopt.
core::SendInputCommand Input(std::string text, core::TextList attachments = std::nullopt) {
  core::SendInputCommand::Values values;
  values.AgentId = std::string("agent-1");
  values.Text = std::move(text);
  values.AttachmentIds = std::move(attachments);
  return core::SendInputCommand(std::move(values));
}

core::ResizeTerminalCommand Resize(std::int32_t cols, std::int32_t rows) {
  return core::ResizeTerminalCommand({.AgentId = std::string("agent-1"), .Cols = cols, .Rows = rows});
}

// Input to a real program under a real pty; attachments from the test HTTP server.
class AgentInputTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, not the order listed here. temp_ comes before home_
  // and configDir_, which use its path. http_ comes before tokens_, and server_ and logs_ come
  // before downloader_, which input_ then uses.
  AgentInputTest()
      : home_("HOME", (temp_ / "home").string()),
        configDir_("MORVANTEL_CONFIG_DIR", (temp_ / "config").string()),
        tokens_(io_.get_executor(), http_, {.ConfigDir = temp_ / "config"}),
        downloader_(http_, tokens_, server_.BaseUrl(), logs_.CreateLogger("test")),
        input_(downloader_, {.SubmitPause = 50ms}) {
    // The agents run in this folder; one test removes it afterwards to reach the missing-worktree
    // path.
    fs::create_directories(temp_ / "worktree");
  }

  // pty_helper in `mode`, once it said "ready" (so its terminal is raw).
  std::shared_ptr<AgentInstance> StartReady(const std::vector<std::string>& args) {
    auto agent = agents_.Start("agent-1", args, (temp_ / "worktree").string());
    output_ = agents_.Collect(agent);
    // The program prints "ready" once its terminal is raw; input sent earlier could be echoed or
    // cooked.
    EXPECT_TRUE(OutputHas("ready\n"));
    // Cleared so exact comparisons see only the bytes that later input caused.
    output_->Bytes.clear();
    return agent;
  }

  // The guard only keeps a broken program from hanging the suite.
  bool OutputHas(const std::string& text) {
    // Polls until `text` has arrived, giving up with false after 10 s instead of hanging.
    return platform::BlockOn(
        io_, mt::WaitUntilAsync([&] { return output_->Bytes.find(text) != std::string::npos; }, 10s));
  }

  // A fixed wait so that any stray later write, such as a line feed after the return, would have
  // arrived before an exact comparison.
  void Settle(std::chrono::milliseconds time) { platform::BlockOn(io_, platform::DelayAsync(time)); }

  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    return platform::BlockOn(io_, std::move(task));
  }

  mt::TempDir temp_;
  mt::ScopedEnvironment home_;
  mt::ScopedEnvironment configDir_;
  boost::asio::io_context io_;
  platform::http::HttpTransport http_;
  core::TokenStore tokens_;
  mt::CapturedLogs logs_;
  mt::TestHttpServer server_;
  AttachmentDownloader downloader_;
  AgentInput input_;
  mt::HostedAgents agents_{io_};
  std::shared_ptr<mt::CollectedOutput> output_;
};

TEST_F(AgentInputTest, TypedTextReachesTheProgramAsOneWriteAndTheCarriageReturnAsALaterOne) {
  auto agent = StartReady({"reads"});
  Run(input_.HandleSendInput(agent, Input("hello")));
  ASSERT_TRUE(OutputHas("[0d]"));
  Settle(100ms);
  // Each bracket is one read of the program: the return came on its own, and no line feed at all.
  EXPECT_EQ(output_->Bytes, "[" + Hex("hello") + "][0d]");
}

TEST_F(AgentInputTest, AttachmentsAreNamedInANoteAfterTheTextAndFailedOnesAreLeftOut) {
  server_.SetHandler([](const mt::RecordedRequest& request) {
    if (request.Target == "/api/attachments/id-a")
      return mt::ScriptedResponse::Ok("A", {{"Content-Disposition", "attachment; filename=a.txt"}});
    if (request.Target == "/api/attachments/id-b")
      return mt::ScriptedResponse::Ok("B", {{"Content-Disposition", "attachment; filename=b.txt"}});
    return mt::ScriptedResponse::WithStatus(404);
  });
  struct Case {
    std::string text;
    std::vector<core::Text> ids;
    std::string written;
  };
  // The first case has no text and two fetched files, so the note stands alone after two line
  // feeds. The second case has text but both ids answer 404, so no note is added and only "look"
  // is written.
  const std::vector<Case> cases{
      {"", {"id-a", "id-b"}, "\n\n[Attached files: .attached/a.txt, .attached/b.txt]"},
      {"look", {"missing-1", "missing-2"}, "look"},
  };
  auto agent = StartReady({"reads"});
  for (const Case& c : cases) {
    output_->Bytes.clear();
    Run(input_.HandleSendInput(agent, Input(c.text, c.ids)));
    ASSERT_TRUE(OutputHas("[0d]")) << c.written;
    EXPECT_EQ(output_->Bytes, "[" + Hex(c.written) + "][0d]");
  }
  // A fetched file lands under the worktree's .attached folder with the body the server sent.
  EXPECT_EQ(temp_.Read("worktree/.attached/b.txt"), "B");
}

TEST_F(AgentInputTest, EverySpecialKeyWritesItsBytesAndAnyOtherNameNothing) {
  struct Case {
    std::string name;
    std::string bytes;  // empty: nothing written
  };
  // Names match exactly and case-sensitively: "enter", "ctrlc", the empty name and "Tab" with a
  // trailing space are unknown and write nothing.
  const std::vector<Case> cases{
      {"Tab", "\x09"},        {"CtrlC", "\x03"},     {"Enter", "\x0D"},
      {"Escape", "\x1B"},     {"ArrowUp", "\x1B[A"}, {"ArrowDown", "\x1B[B"},
      {"ShiftTab", "\x1B[Z"}, {"enter", ""},         {"", ""},
      {"Tab ", ""},           {"ctrlc", ""},
  };
  auto agent = StartReady({"reads"});
  for (const Case& c : cases) {
    output_->Bytes.clear();
    Run(input_.HandleSendSpecialKey(agent, c.name));
    // For an unknown name the group is empty, so the OutputHas just below holds at once and the
    // marker check decides.
    const std::string group = c.bytes.empty() ? "" : "[" + Hex(c.bytes) + "]";
    ASSERT_TRUE(OutputHas(group)) << c.name;
    // A marker after each key shows that an unknown name wrote nothing before it.
    Run(agent->Process->WriteAsync(std::string("|")));
    ASSERT_TRUE(OutputHas("[7c]")) << c.name;
    EXPECT_EQ(output_->Bytes, group + "[7c]") << c.name;
  }
}

TEST_F(AgentInputTest, ResizeReachesTheProgramNarrowedToSixteenBits) {
  auto agent = agents_.Start("agent-1", {"size", "--winch"}, (temp_ / "worktree").string());
  output_ = agents_.Collect(agent);
  // The agent starts on a 40-row, 120-column terminal; the program prints rows before columns.
  ASSERT_TRUE(OutputHas("size 40 120"));
  AgentInput::HandleResizeTerminal(agent, Resize(200, 50));
  EXPECT_TRUE(OutputHas("size 50 200"));
  // 65'636 columns keep only their low 16 bits: 65'636 - 65'536 = 100, so the program reports 30
  // rows by 100 columns.
  AgentInput::HandleResizeTerminal(agent, Resize(65'536 + 100, 30));
  EXPECT_TRUE(OutputHas("size 30 100"));
}

// The agent's clean-up removed its worktree while the input waited its turn: the folder is not made again.
TEST_F(AgentInputTest, AttachmentsForAnAgentWhoseWorktreeIsGoneNeverMakeTheFolderAgain) {
  server_.SetHandler([](const mt::RecordedRequest&) {
    return mt::ScriptedResponse::Ok("A", {{"Content-Disposition", "attachment; filename=a.txt"}});
  });
  auto agent = StartReady({"reads"});
  fs::remove_all(temp_ / "worktree");
  const auto error =
      Run(mt::FailureOf(input_.HandleSendInput(agent, Input("look", std::vector<core::Text>{"id-a"}))));
  EXPECT_FALSE(fs::exists(temp_ / "worktree"));
  // The missing folder is found before any download, so the server sees no request.
  EXPECT_EQ(server_.RequestCount(), 0u);
  Settle(100ms);
  EXPECT_EQ(output_->Bytes, "");
  ASSERT_TRUE(error);
  EXPECT_THAT(platform::ErrorMessage(error), ::testing::HasSubstr("worktree"));
}

TEST_F(AgentInputTest, AnAgentNotInTheTableGetsNothingAndNoAttachmentIsFetched) {
  // A null agent stands for an id not in the table: each handler returns quietly, fetching nothing
  // and logging nothing.
  Run(input_.HandleSendInput(nullptr, Input("hello", std::vector<core::Text>{"id-a"})));
  Run(input_.HandleSendSpecialKey(nullptr, "Enter"));
  AgentInput::HandleResizeTerminal(nullptr, Resize(80, 24));
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_TRUE(logs_.Sink().Entries().empty());
}

}  // namespace
}  // namespace morvantel::daemon

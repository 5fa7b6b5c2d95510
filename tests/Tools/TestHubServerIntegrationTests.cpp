// The test hub server program as a newcomer uses it: invocations typed on its standard input reach the real
// daemon, the daemon's terminal output comes back printed as text, and a line it cannot read is refused
// with a reason while the lines after it still go.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Support/ChildProcess.h"
#include "Support/ShellCommand.h"
#include "Support/TempDir.h"
#include "Support/TestPaths.h"

namespace morvantel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The hub program with a FIFO as its standard input and interrupts ignored, as a shell starts a command put in
// the background; the daemon started against it with a shell as its agent program, in a temporary home and
// configuration folder, under a name of its own.
class TypedHub : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& dir : {Home(), Repo()}) fs::create_directories(dir);
    // A shell that also knows the "/exit" a stop types, as the one `scripts/try` starts.
    std::ofstream(Agent()) << "#!/bin/bash\nexec bash --noprofile --rcfile \"$0.rc\" -i\n";
    std::ofstream(Agent().string() + ".rc")
        << "PS1='agent$ '\nbind 'set enable-bracketed-paste off'\n/exit() { exit 0; }\n";
    fs::permissions(Agent(), fs::perms::owner_all);
    ShellOutput("cd '" + Repo().string() +
                "' && git init -q -b main && echo hello > README.md && git add README.md && "
                "git -c user.name=t -c user.email=t@example.com commit -q -m one");
    ASSERT_EQ(::mkfifo(Fifo().c_str(), 0600), 0);
    hub_ = std::make_unique<ChildProcess>(
        "/bin/sh",
        std::vector<std::string>{"-c", R"(trap '' INT HUP; exec "$0" --url-file "$1" < "$2")",
                                 testing::TestHubServerExe(), (root_ / "url").string(), Fifo().string()},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, root_.Path(), "hub");
    // Read and write: the open does not wait for the reader, and the hub never sees the end of its input.
    input_ = ::open(Fifo().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input_, 0);
    ASSERT_TRUE(PollUntil([&] { return fs::exists(root_ / "url"); })) << hub_->StandardError();
    static std::atomic<int> hubs = 0;
    name_ = "typed-hub-t" + std::to_string(::getpid()) + "-" + std::to_string(++hubs);
  }

  void TearDown() override {
    if (daemon_ && !daemon_->HasExited()) {
      daemon_->Signal(SIGTERM);
      if (!daemon_->WaitForExit(30s)) daemon_->Signal(SIGKILL);
    }
    if (hub_ && !hub_->HasExited()) {
      hub_->Signal(SIGINT);
      EXPECT_EQ(hub_->WaitForExit(10s).value_or(-1), 0);
    }
    if (input_ >= 0) ::close(input_);
    std::error_code ignored;
    fs::remove(core::DaemonLockPaths::LockPath(name_, core::DaemonLockPaths::LockDirectory()), ignored);
    fs::remove(core::DaemonLockPaths::PidPath(name_, core::DaemonLockPaths::LockDirectory()), ignored);
  }

  fs::path Home() const { return root_.Path() / "home"; }
  fs::path Repo() const { return root_.Path() / "repo"; }
  fs::path Agent() const { return root_.Path() / "agent"; }
  fs::path Fifo() const { return root_.Path() / "stdin"; }

  void StartDaemon() {
    std::string url = root_.Read("url");
    url.pop_back();
    daemon_ = std::make_unique<ChildProcess>(
        testing::DaemonExe(), std::vector<std::string>{"--server-url", url, "--name", name_},
        std::vector<std::string>{"HOME=" + Home().string(),
                                 "MORVANTEL_CONFIG_DIR=" + (root_ / "config").string(), "PATH=/usr/bin:/bin",
                                 "MORVANTEL_CLAUDE_PATH=" + Agent().string()},
        root_.Path(), "daemon");
    ASSERT_TRUE(PollUntil([&] { return Out().find("DaemonConnect [") != std::string::npos; }))
        << Out() << daemon_->StandardOutput();
    // Agent hosting is built right after the first registration.
    std::this_thread::sleep_for(300ms);
  }

  // One line, its line break added.
  void Type(const std::string& line) const { Write(line + "\n"); }
  void Write(const std::string& text) const {
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  std::string Out() const { return hub_->StandardOutput(); }
  std::string Err() const { return hub_->StandardError(); }
  bool OutHas(const std::string& text) const {
    return PollUntil([&] { return Out().find(text) != std::string::npos; });
  }

  TempDir root_;
  std::unique_ptr<ChildProcess> hub_;
  std::unique_ptr<ChildProcess> daemon_;
  int input_ = -1;
  std::string name_;
};

TEST_F(TypedHub, ALaunchedShellIsTypedIntoAndStoppedAndItsOutputIsPrintedAsText) {
  Type(R"(StopAgent "a1")");
  ASSERT_TRUE(PollUntil([&] {
    return Err().find("line 1 not sent: no daemon is connected") != std::string::npos;
  })) << Err();
  StartDaemon();

  Type(R"(LaunchAgent {"agent_id":"a1","vendor":"claude","repo_path":")" + Repo().string() + "\"}");
  ASSERT_TRUE(OutHas(R"("status":"Running")")) << Out() << Err();
  // The sum is in the shell's output only, never in the echo of what was typed: it was decoded.
  Type(R"J(SendInput {"agent_id":"a1","text":"echo $((6*7))"})J");
  ASSERT_TRUE(OutHas("\n42\r\n")) << Out() << Err();
  EXPECT_THAT(Out(), Not(HasSubstr("SendTerminalOutput")));
  // A method that answers is asked with an id, and its answer printed.
  Type(R"(FindRepoForRemote {"owner":"o","repo":"r","candidate_paths":[]})");
  ASSERT_TRUE(OutHas("FindRepoForRemote answered: []")) << Out() << Err();

  Type(R"(StopAgent "a1")");
  ASSERT_TRUE(OutHas(R"(EndAgentSession ["a1","agent_stopped"])")) << Out() << Err();
  for (const char* line : {"line 2", "line 3", "line 4", "line 5"}) EXPECT_THAT(Err(), Not(HasSubstr(line)));
}

TEST_F(TypedHub, ALineItCannotReadIsRefusedWithItsReasonAndTheLinesAfterItStillGo) {
  StartDaemon();
  struct Case {
    std::string line;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"(LaunchAgent {"agent_id":)", "its arguments are not JSON"},
      {R"({"agent_id":"a1"})", "it does not begin with a method name"},
      {R"(Send-Input {"agent_id":"a1"})", "it does not begin with a method name"},
      {"StopAgent \"a1\" \"a2\"", "its arguments are not JSON"},
      {"SendInput {\"agent_id\":\"a1\",\"text\":\"\xff\xfe\"}", "its arguments are not JSON"},
      {std::string("StopAgent \"a\0b\"", 15), "its arguments are not JSON"},
      {"LaunchAgent " + std::string(100000, '['), "its arguments are not JSON"},
      {"StopAgent " + std::string(2 * 1024 * 1024, 'x'), "it is longer than 1048576 bytes"},
  };
  std::string typed;
  for (const auto& c : cases) typed += c.line + "\n";
  Write(typed + "  # a comment\n\n" + R"(FindRepoForRemote {"owner":"o","repo":"r","candidate_paths":[]})" +
        "\r\n");

  ASSERT_TRUE(OutHas("FindRepoForRemote answered: []")) << Out() << Err();
  const std::string err = Err();
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_THAT(err, HasSubstr("line " + std::to_string(i + 1) + " not sent: " + cases[i].reason)) << i;
  // The comment, the blank line and the line ended by "\r\n" are not refused.
  for (std::size_t i = cases.size() + 1; i <= cases.size() + 3; ++i)
    EXPECT_THAT(err, Not(HasSubstr("line " + std::to_string(i) + " "))) << i;
}

// As `scripts/try` starts it, in the background of a shell.
TEST_F(TypedHub, CtrlCEndsItThoughItWasStartedWithInterruptsIgnored) {
  hub_->Signal(SIGINT);
  EXPECT_EQ(hub_->WaitForExit(10s).value_or(-1), 0);
}

}  // namespace
}  // namespace morvantel::testing

#include "Morvantel.Platform/Http/TcpSockets.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Http/HttpClient.h"
#include "Morvantel.Platform/Http/HttpTransport.h"
#include "Morvantel.Platform/Hub/HubConnection.h"
#include "Support/TestHttpServer.h"
#include "Support/TestHubServer.h"

extern char** environ;

namespace morvantel::platform::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The sockets among the open descriptors of process `pid`, as "<fd> socket:[inode]".
std::vector<std::string> SocketsOf(const std::string& pid) {
  std::vector<std::string> sockets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = fs::read_symlink(entry.path(), linkError).string();
    if (target.starts_with("socket:")) sockets.push_back(entry.path().filename().string() + " " + target);
  }
  return sockets;
}

// A child started by exec, as an agent or git would be, while it runs.
class SleepingChild {
 public:
  SleepingChild() {
    char program[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    // posix_spawn returns once the exec has happened: the descriptors the child keeps are final.
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~SleepingChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;
  pid_t Pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Every socket here (the hub connection, the HTTP engine's kept connection, both servers' listeners and accepted
// connections) lives in this process, so the child would inherit any of them that lacks close-on-exec.
TEST(TcpSocketsTest, AChildStartedDuringHubAndHttpTrafficInheritsNoSocket) {
  boost::asio::io_context io;
  testing::TestHubServer hubServer;
  testing::TestHttpServer httpServer;
  HttpTransport transport;
  HttpClient client(transport);

  hub::HubOptions options;
  options.Url = hubServer.Url();
  options.Timings.ConnectTimeout = 10s;
  options.Timings.HandshakeTimeout = 10s;
  options.Timings.CloseTimeout = 500ms;
  hub::HubConnection hub(io.get_executor(), options);
  BlockOn(io, hub.StartAsync());
  ASSERT_EQ(hub.State(), hub::HubConnectionState::Connected);
  ASSERT_EQ(BlockOn(io, client.GetAsync(httpServer.Url("/kept-alive"))).StatusCode, 200);
  // Listeners and both ends of two connections at least.
  ASSERT_GE(SocketsOf("self").size(), 6u) << "the sockets under test are not open";

  {
    SleepingChild child;
    ASSERT_GT(child.Pid(), 0);
    const auto inherited = SocketsOf(std::to_string(child.Pid()));
    EXPECT_TRUE(inherited.empty()) << "inherited: " << ::testing::PrintToString(inherited);
  }
  EXPECT_EQ(httpServer.AcceptedConnections(), 1u);
  BlockOn(io, hub.DisposeAsync());
}

}  // namespace
}  // namespace morvantel::platform::http

#pragma once
// The real daemon program against a test hub server, hosting one stand-in agent (a shell script as Claude
// Code) that writes the permission bridge's URL from its environment to a file: so a test or a bench
// reaches the bridge as a hook, or any other local process, does. Plus the clients that try it: one hook
// request on a connection of its own, and a crowd of connections that each send a request head without the
// token and hold it.
//
// BridgeDaemon and BridgeHook are used from one thread; HeadFlood runs its connections on a thread of its
// own, and its methods are thread-safe.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Support/ChildProcess.h"
#include "Support/TempDir.h"
#include "Support/TestPaths.h"

namespace morvantel::testing {

class TestHubServer;

class BridgeDaemon {
 public:
  // `hub` must outlive this object and answer the daemon's ping (AnsweringThePing); `program` is the
  // daemon to run (another build of it, for a bench's baseline).
  explicit BridgeDaemon(TestHubServer& hub, std::filesystem::path program = DaemonExe());
  // Interrupts the daemon and waits for its end; removes its lock and pid files.
  ~BridgeDaemon();
  BridgeDaemon(const BridgeDaemon&) = delete;
  BridgeDaemon& operator=(const BridgeDaemon&) = delete;

  // Starts the daemon, waits for its registration, launches the agent and reads the bridge's URL. False
  // when any of it did not come (Output() tells why).
  bool Start();

  std::uint16_t Port() const noexcept { return port_; }
  // "/<token>/claude/permission-request"
  std::string Route() const;
  pid_t Pid() const;
  // The daemon's open descriptors now.
  std::size_t OpenDescriptors() const;
  std::string Output() const;

 private:
  TestHubServer& hub_;
  std::filesystem::path program_;
  TempDir root_;
  std::string name_;
  std::unique_ptr<ChildProcess> daemon_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// A hook's request for `sessionId` on the route: the whole POST with its body.
std::string HookRequest(const std::string& route, const std::string& sessionId);
// A POST of `body` (JSON) on the route.
std::string HookPost(const std::string& route, const std::string& body);

// One connection to 127.0.0.1:`port` that sends `request` at once. Blocking, for a test's thread.
class BridgeHook {
 public:
  BridgeHook(std::uint16_t port, const std::string& request);
  ~BridgeHook();
  BridgeHook(const BridgeHook&) = delete;
  BridgeHook& operator=(const BridgeHook&) = delete;

  // Reads until the bridge closes the connection or `limit` passes; answers the status of the reply (0
  // when none came) and keeps its body.
  int Await(std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::string& Body() const noexcept { return body_; }
  // Whether the bridge has ended the connection (answered or not) by now, without waiting.
  bool Ended();
  // Gives up: the connection is closed unanswered, as a hook that stops waiting does.
  void Close();

 private:
  int fd_ = -1;
  std::string raw_;
  std::string body_;
};

// `connections` connections that each send "POST /nope" with a Content-Length of 100 and no body, hold the
// connection `hold` (or until the bridge ends it) and connect again, until Stop.
class HeadFlood {
 public:
  HeadFlood(std::uint16_t port, int connections, std::chrono::milliseconds hold);
  ~HeadFlood();
  HeadFlood(const HeadFlood&) = delete;
  HeadFlood& operator=(const HeadFlood&) = delete;

  // Connections open now, and heads sent so far.
  int Open() const noexcept { return open_->load(); }
  long Sent() const noexcept { return sent_->load(); }
  void Stop();

 private:
  struct Loop;
  std::shared_ptr<std::atomic<int>> open_;
  std::shared_ptr<std::atomic<long>> sent_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace morvantel::testing

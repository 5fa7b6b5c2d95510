#include "Support/BridgeDaemon.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Support/TestHubServer.h"

namespace morvantel::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Stands in for Claude Code: hands over the bridge URL it was given, then waits to be stopped.
constexpr std::string_view AgentScript = R"SH(#!/bin/sh
printf '%s\n' "$MORVANTEL_DAEMON_URL" > "$BRIDGE_URL_FILE.part" && mv "$BRIDGE_URL_FILE.part" "$BRIDGE_URL_FILE"
while :; do sleep 1; done
)SH";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

BridgeDaemon::BridgeDaemon(TestHubServer& hub, fs::path program) : hub_(hub), program_(std::move(program)) {
  static std::atomic<int> daemons = 0;
  name_ = "bridge t" + std::to_string(::getpid()) + "-" + std::to_string(++daemons);
}

BridgeDaemon::~BridgeDaemon() {
  if (daemon_ && !daemon_->HasExited()) {
    daemon_->Signal(SIGINT);
    if (!daemon_->WaitForExit(20s)) daemon_->Signal(SIGKILL);
    daemon_->WaitForExit();
  }
  std::error_code ignored;
  const auto lockDir = core::DaemonLockPaths::LockDirectory();
  fs::remove(core::DaemonLockPaths::LockPath(name_, lockDir), ignored);
  fs::remove(core::DaemonLockPaths::PidPath(name_, lockDir), ignored);
}

bool BridgeDaemon::Start() {
  const fs::path home = root_ / "home";
  const fs::path bin = root_ / "bin";
  const fs::path repo = root_ / "repo";
  const fs::path urlFile = root_ / "bridge-url";
  for (const auto& dir : {home, bin, repo, root_ / "config"}) fs::create_directories(dir);
  std::ofstream(bin / "fake-claude") << AgentScript;
  fs::permissions(bin / "fake-claude", fs::perms::owner_all);
  std::ofstream(home / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.com\n";
  const std::string git = "HOME='" + home.string() + "' git -C '" + repo.string() + "' ";
  std::ofstream(repo / "README.md") << "hello\n";
  Run(git + "init -q -b main && " + git + "add README.md && " + git + "commit -q -m one");

  daemon_ = std::make_unique<ChildProcess>(
      program_, std::vector<std::string>{"--server-url", hub_.BaseUrl(), "--name", name_},
      std::vector<std::string>{"HOME=" + home.string(), "MORVANTEL_CONFIG_DIR=" + (root_ / "config").string(),
                               "PATH=" + bin.string() + ":/usr/bin:/bin",
                               "MORVANTEL_CLAUDE_PATH=" + (bin / "fake-claude").string(),
                               "BRIDGE_URL_FILE=" + urlFile.string(), "GIT_SSH_COMMAND=/bin/false"},
      root_.Path(), "daemon");
  if (!PollUntil([&] { return Output().find("Connected and registered") != std::string::npos; }, 60s))
    return false;
  // A command that comes before agent hosting is built (right after the registration) is dropped.
  const std::string launch =
      R"([{"agent_id":"bridge-agent","prompt":"wait","vendor":"claude","repo_path":")" + repo.string() +
      R"("}])";
  for (int attempt = 0; attempt < 5 && !fs::exists(urlFile); ++attempt) {
    hub_.SendInvocation("LaunchAgent", launch);
    PollUntil([&] { return fs::exists(urlFile); }, 10s);
  }
  std::string url = ReadFile(urlFile);
  while (!url.empty() && url.back() == '\n') url.pop_back();
  constexpr std::string_view Origin = "http://127.0.0.1:";
  const auto slash = url.rfind('/');
  if (!url.starts_with(Origin) || slash == std::string::npos || slash < Origin.size()) return false;
  port_ = static_cast<std::uint16_t>(std::stoi(url.substr(Origin.size(), slash - Origin.size())));
  token_ = url.substr(slash + 1);
  return true;
}

std::string BridgeDaemon::Route() const {
  return "/" + token_ + "/claude/permission-request";
}

pid_t BridgeDaemon::Pid() const {
  return daemon_->Pid();
}

std::size_t BridgeDaemon::OpenDescriptors() const {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(Pid()) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++count;
  return count;
}

std::string BridgeDaemon::Output() const {
  return daemon_ ? daemon_->StandardOutput() + daemon_->StandardError() : std::string();
}

std::string HookRequest(const std::string& route, const std::string& sessionId) {
  return HookPost(route, R"({"session_id":")" + sessionId + R"(","tool_name":"Bash"})");
}

std::string HookPost(const std::string& route, const std::string& body) {
  return "POST " + route +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

BridgeHook::BridgeHook(std::uint16_t port, const std::string& request) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in bridge{};
  bridge.sin_family = AF_INET;
  bridge.sin_port = htons(port);
  bridge.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&bridge), sizeof bridge) != 0) return;
  // A refused or reset connection shows as no reply.
  (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
}

BridgeHook::~BridgeHook() {
  Close();
}

int BridgeHook::Await(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      Close();
      break;
    }
    raw_.append(chunk, static_cast<std::size_t>(n));
  }
  const auto end = raw_.find("\r\n\r\n");
  body_ = end == std::string::npos ? std::string() : raw_.substr(end + 4);
  if (!raw_.starts_with("HTTP/1.1 ") || raw_.size() < 12) return 0;
  return std::atoi(raw_.substr(9, 3).c_str());
}

bool BridgeHook::Ended() {
  if (fd_ < 0) return true;
  pollfd ready{fd_, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}

void BridgeHook::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

struct HeadFlood::Loop {
  asio::io_context Io;
  std::atomic<bool> Stopping = false;
};

namespace {

constexpr std::string_view FloodHead =
    "POST /nope HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n";

asio::awaitable<void> HoldHeadsAsync(std::uint16_t port, std::chrono::milliseconds hold,
                                     std::shared_ptr<std::atomic<int>> open,
                                     std::shared_ptr<std::atomic<long>> sent,
                                     const std::atomic<bool>& stopping) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto Tuple = asio::as_tuple(asio::use_awaitable);
  const asio::ip::tcp::endpoint bridge(asio::ip::address_v4::loopback(), port);
  const auto executor = co_await asio::this_coro::executor;
  while (!stopping) {
    asio::ip::tcp::socket socket(executor);
    auto [connectError] = co_await socket.async_connect(bridge, Tuple);
    if (connectError) {
      asio::steady_timer pause(executor, 10ms);
      co_await pause.async_wait(Tuple);
      continue;
    }
    ++*open;
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(FloodHead), Tuple);
    if (!writeError) ++*sent;
    asio::steady_timer held(executor, hold);
    const auto readToEnd = [&socket]() -> asio::awaitable<void> {
      char sink[512];
      for (;;) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    };
    (void)co_await (readToEnd() || held.async_wait(Tuple));
    --*open;
  }
}

}  // namespace

HeadFlood::HeadFlood(std::uint16_t port, int connections, std::chrono::milliseconds hold)
    : open_(std::make_shared<std::atomic<int>>(0)),
      sent_(std::make_shared<std::atomic<long>>(0)),
      loop_(std::make_unique<Loop>()) {
  for (int i = 0; i < connections; ++i)
    asio::co_spawn(loop_->Io, HoldHeadsAsync(port, hold, open_, sent_, loop_->Stopping), asio::detached);
  thread_ = std::thread([loop = loop_.get()] { loop->Io.run(); });
}

HeadFlood::~HeadFlood() {
  Stop();
}

void HeadFlood::Stop() {
  if (!thread_.joinable()) return;
  loop_->Stopping = true;
  loop_->Io.stop();
  thread_.join();
}

}  // namespace morvantel::testing

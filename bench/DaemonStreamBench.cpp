// The terminal stream end to end: the real daemon program against the test hub server on loopback, with
// this program itself as the agent (under the daemon's pty). Each figure comes with a baseline measured in
// the same run, as a ratio, since the machine is noisy:
//   1. throughput of an agent writing 256 MiB, against the same program read straight from a pty and against
//      those reads forwarded to a loopback socket, in turn;
//   2. keystroke round trip (SendInput of one character until its echo reaches the hub), alone and while
//      another agent floods, against an echo straight through a pty and through the least relay; and a
//      special key sent as soon as the last one's echo is back, against the least relay doing the same;
//   3. daemon RSS idle and with 10 agents each holding a full replay buffer, against the buffer's payload;
//   4. replay of full buffers after a reconnect, in 4 KiB and in 64 B chunks, against the live stream;
//   5. daemon CPU time with 5 idle agents over 10 s, against the wall time;
//   6. stops and shutdown beside an agent that reads no input and ignores Ctrl-C: the latency from a
//      StopAgent to the stop's first step (the "Completed" status) behind 300 queued inputs; SIGTERM to
//      the daemon's exit with 40 inputs queued; the daemon's RSS with 120 inputs of 8 MB sent to it,
//      against the per-agent input bound;
//   7. shares of the hub link: 16 to 256 agents each running `yes` with 100-character lines, with the hub
//      reading as fast as it can and at 5 MB/s; the least and most bytes of an agent within a window, the
//      longest silence of one and the total, against the least multiplexer (one thread reading the ptys
//      into one socket) in the same run;
//   8. a bloated uplink: the daemon in a network namespace whose only way to the hub is an 8 mbit modem
//      (`tc tbf` in a router namespace) with a queue of 200 ms to 5 s, agents printing numbered lines as fast
//      as they can, an idle agent typed into and the server's questions meanwhile: registrations, lines
//      missing, round trips of the liveness ping, of FindRepoForRemote and of a keystroke's echo, the
//      terminal records against the link's rate, the daemon's peak memory and CPU.
// With the argument "keystroke", "throughput", "memory", "stops" or "shares" (then optionally the window in
// seconds) only that section runs; "uplink [SECONDS] [AGENTS...] [--queues MS,...] [--baseline DAEMON]" runs
// the bloated uplink alone (by default 120 s with 2 agents at each queue), each case first with the given
// build if any; it needs root, and says so without it.
// Build it in Release: cmake -DCMAKE_BUILD_TYPE=Release -DMORVANTEL_BENCH=ON ... --target DaemonStreamBench
// morvantel-daemon pty_helper

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Morvantel.Cli.Core/DaemonLockPaths.h"
#include "Morvantel.Platform/Text/Base64.h"
#include "Support/ChildProcess.h"
#include "Support/ShapedRoute.h"
#include "Support/TestCertificates.h"
#include "Support/TestHubServer.h"
#include "Support/TestPaths.h"

using namespace morvantel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- the agent side: this program under a pty ----------------------------------------------------------

void MakeRaw() {
  termios modes{};
  if (::tcgetattr(0, &modes) != 0) return;
  ::cfmakeraw(&modes);
  ::tcsetattr(0, TCSANOW, &modes);
}

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(3);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// "write TOTAL CHUNK PAUSE_US exit|hold" (TOTAL 0: without end), "echo", "idle", "stubborn" (reads
// nothing, ignores Ctrl-C and the termination signals).
int RunAgent(const std::string& how) {
  if (how == "yes") {
    // As an agent that floods its terminal is most likely to: cooked, through the line discipline.
    const std::string line(99, 'y');
    ::execlp("yes", "yes", line.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  if (how == "numbered") {
    // Cooked, like "yes": one number a line, counting up, written 16 KiB at a time.
    std::string block;
    for (unsigned long long n = 0;; ++n) {
      block += std::to_string(n);
      block += '\n';
      if (block.size() >= 16 * 1024) {
        WriteAll(1, block.data(), block.size());
        block.clear();
      }
    }
  }
  MakeRaw();
  char mode[16] = {};
  unsigned long long total = 0, chunk = 0, pauseUs = 0;
  char end[8] = {};
  if (std::sscanf(how.c_str(), "write:%llu:%llu:%llu:%7s", &total, &chunk, &pauseUs, end) == 4) {
    std::string block(chunk, 'x');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    for (unsigned long long written = 0; total == 0 || written < total; written += chunk) {
      WriteAll(1, block.data(), total == 0 ? chunk : std::min<unsigned long long>(chunk, total - written));
      if (pauseUs > 0) ::usleep(static_cast<useconds_t>(pauseUs));
    }
    if (std::string(end) == "exit") return 0;
    for (;;) ::pause();
  }
  std::sscanf(how.c_str(), "%15s", mode);
  if (std::string(mode) == "echo") {
    // Raw, as a coding agent runs its terminal: the echo is this program's, not the line discipline's, and
    // a carriage return is not turned into a line feed that would echo the line once more.
    termios raw{};
    ::tcgetattr(0, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(0, TCSANOW, &raw);
    WriteAll(1, "ready\n", 6);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      WriteAll(1, buffer, static_cast<std::size_t>(n));
    }
  }
  if (std::string(mode) == "stubborn")
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, SIG_IGN);
  WriteAll(1, "ready\n", 6);
  for (;;) ::pause();
}

// ---- what the hub saw ------------------------------------------------------------------------------------

// Each flooding agent's bytes and its longest silence within a window, where its output arrives.
struct ShareMeter {
  struct Result {
    double MinOverMax = 0;        // the least bytes of an agent over the most
    double LongestSilenceMs = 0;  // of any agent, the window's edges included
    double MiBPerSecond = 0;      // all agents together
    double KiBPerMessage = 0;
    double TurnsMinOverMax = 0;  // the fewest messages of an agent over the most
  };

  std::mutex Mutex;
  bool Open = false;
  Clock::time_point Since;
  std::vector<std::uint64_t> Bytes;
  std::vector<std::uint64_t> Turns;
  std::vector<Clock::time_point> Last;
  std::vector<Clock::duration> Silence;
  std::uint64_t Messages = 0;

  void Start(std::size_t agents) {
    std::lock_guard lock(Mutex);
    Open = true;
    Since = Clock::now();
    Bytes.assign(agents, 0);
    Turns.assign(agents, 0);
    Last.assign(agents, Since);
    Silence.assign(agents, Clock::duration::zero());
    Messages = 0;
  }
  void Arrived(std::size_t agent, std::uint64_t bytes, Clock::time_point at) {
    std::lock_guard lock(Mutex);
    if (!Open || agent >= Bytes.size() || at < Since) return;
    Bytes[agent] += bytes;
    ++Turns[agent];
    ++Messages;
    Silence[agent] = std::max(Silence[agent], at - Last[agent]);
    Last[agent] = std::max(Last[agent], at);
  }
  Result Stop() {
    std::lock_guard lock(Mutex);
    Open = false;
    const auto now = Clock::now();
    Result result;
    if (Bytes.empty()) return result;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < Bytes.size(); ++i) {
      total += Bytes[i];
      result.LongestSilenceMs =
          std::max(result.LongestSilenceMs,
                   std::chrono::duration<double, std::milli>(std::max(Silence[i], now - Last[i])).count());
    }
    const auto [least, most] = std::minmax_element(Bytes.begin(), Bytes.end());
    result.MinOverMax = *most == 0 ? 0 : static_cast<double>(*least) / static_cast<double>(*most);
    const auto [fewest, mostTurns] = std::minmax_element(Turns.begin(), Turns.end());
    result.TurnsMinOverMax =
        *mostTurns == 0 ? 0 : static_cast<double>(*fewest) / static_cast<double>(*mostTurns);
    result.MiBPerSecond =
        static_cast<double>(total) / (1024.0 * 1024.0) / std::chrono::duration<double>(now - Since).count();
    if (Messages > 0)
      result.KiBPerMessage = static_cast<double>(total) / 1024.0 / static_cast<double>(Messages);
    return result;
  }
};

struct AgentSeen {
  std::uint64_t Bytes = 0;
  std::map<int, std::uint64_t> BytesOn;  // by connection
  std::uint64_t Messages = 0;
  Clock::time_point First, Last;
  std::string Echo;                       // decoded output of the echo agent
  std::vector<Clock::time_point> EchoAt;  // arrival of each byte of Echo
  std::string Status;
  bool Unregistered = false;
};

struct Seen {
  std::mutex Mutex;
  std::condition_variable Changed;
  std::map<std::string, AgentSeen> Agents;
  std::vector<Clock::time_point> Connects;  // DaemonConnect arrivals
  Clock::time_point LastOutput;
  ShareMeter* Shares = nullptr;  // counts the output of the agents named "share-<index>"

  void Observe(const testing::TestHubRecord& record) {
    const auto now = Clock::now();
    if (record.Type() != 1) return;
    const std::string target = record.Target();
    const auto* arguments = record.Value.AsObject().Find("arguments");
    if (arguments == nullptr || !arguments->IsArray() || arguments->AsArray().empty()) return;
    const auto& first = arguments->AsArray().at(0);
    std::lock_guard lock(Mutex);
    if (target == "DaemonConnect") {
      Connects.push_back(now);
    } else if (first.IsObject() && first.AsObject().Find("agent_id") != nullptr) {
      const std::string id = first.AsObject().Find("agent_id")->AsString();
      AgentSeen& agent = Agents[id];
      if (target == "SendTerminalOutput") {
        const std::string& data = first.AsObject().Find("base64_data")->AsString();
        std::size_t size = data.size() / 4 * 3;
        if (!data.empty() && data.back() == '=') size -= data[data.size() - 2] == '=' ? 2 : 1;
        if (agent.Messages++ == 0) agent.First = now;
        agent.Last = LastOutput = now;
        agent.Bytes += size;
        agent.BytesOn[record.Connection] += size;
        if (Shares && id.starts_with("share-"))
          Shares->Arrived(std::stoul(id.substr(6)), size, record.ReadAt);
        if (id.starts_with("echo")) {
          agent.Echo += platform::text::DecodeBase64(data);
          agent.EchoAt.resize(agent.Echo.size(), record.ReadAt);
        }
      } else if (target == "AgentStatusChanged") {
        agent.Status = first.AsObject().Find("status")->AsString();
      } else if (target == "AgentUnregistered") {
        agent.Unregistered = true;
      }
    }
    Changed.notify_all();
  }

  template <class Predicate>
  bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 120s) {
    std::unique_lock lock(Mutex);
    return Changed.wait_for(lock, limit, [&] { return predicate(); });
  }
};

// ---- the daemon ------------------------------------------------------------------------------------------

// The daemons this run started, killed when the run itself is: a daemon left behind would go on hosting a
// flooding agent, and skew every later run on the machine.
std::array<std::atomic<pid_t>, 2> RunningDaemons{};

extern "C" void KillDaemonsAndExit(int signal) {
  for (auto& pid : RunningDaemons)
    if (const pid_t running = pid.load(); running > 0) ::kill(running, SIGKILL);
  std::_Exit(128 + signal);
}

std::string Quote(const std::string& text) {
  return "\"" + text + "\"";
}

struct World {
  // Over TLS when `tls` is given: the daemon then trusts its CA as part of the system store.
  static testing::TestHubOptions Options(const testing::TestCertificates* tls, std::uint64_t readRate,
                                         int receiveBuffer, const testing::ShapedRoute* route) {
    testing::TestHubOptions options;
    if (route) options.ListenAddress = route->HubAddress();
    options.KeepTranscript = false;  // hundreds of MiB pass through
    options.ReadBytesPerSecond = readRate;
    options.ReceiveBufferBytes = receiveBuffer;
    if (tls) {
      options.CertFile = tls->CertificateFile().string();
      options.KeyFile = tls->KeyFile().string();
    }
    return options;
  }
  fs::path Root;
  std::string Name;
  testing::TestHubServer Server;
  Seen Hub;
  std::unique_ptr<testing::ChildProcess> Daemon;

  // With `hubReadRate`, the hub reads about that many bytes a second, as over a slow link (into a receive
  // buffer of `hubReceiveBuffer` bytes when non-zero); `daemon` is the program run, inside `route` when given.
  explicit World(const std::string& self, const testing::TestCertificates* tls = nullptr,
                 const std::string& suffix = "", std::uint64_t hubReadRate = 0,
                 const std::string& daemon = morvantel::testing::DaemonExe(), int hubReceiveBuffer = 0,
                 const testing::ShapedRoute* route = nullptr)
      : Root(fs::temp_directory_path() /
             ("daemon-stream-bench-" + std::to_string(::getpid()) + (tls ? "-tls" : "") + suffix)),
        Name("stream-bench-" + std::to_string(::getpid()) + (tls ? "-tls" : "") + suffix),
        Server(Options(tls, hubReadRate, hubReceiveBuffer, route)) {
    for (const char* dir : {"home", "config", "bin", "repo"}) fs::create_directories(Root / dir);
    const fs::path agent = Root / "bin" / "fake-claude";
    // The prompt (the last argument) names the agent's mode.
    std::ofstream(agent) << "#!/bin/sh\nfor last; do :; done\nexec '" << self << "' --agent \"$last\"\n";
    fs::permissions(agent, fs::perms::owner_all);
    std::ofstream(Root / "home" / ".gitconfig") << "[user]\n\tname = B\n\temail = b@example.com\n";
    const std::string git =
        "HOME='" + (Root / "home").string() + "' git -C '" + (Root / "repo").string() + "' ";
    std::ofstream(Root / "repo" / "README.md") << "bench\n";
    if (std::system(
            (git + "init -q -b main && " + git + "add README.md && " + git + "commit -q -m one").c_str()) !=
        0)
      throw std::runtime_error("git failed");
    Server.SetInvocationHandler(testing::AnsweringThePing());
    Server.SetRecordObserver([this](const testing::TestHubRecord& record) { Hub.Observe(record); });
    std::vector<std::string> environment{
        "HOME=" + (Root / "home").string(), "MORVANTEL_CONFIG_DIR=" + (Root / "config").string(),
        "PATH=" + (Root / "bin").string() + ":/usr/bin:/bin", "MORVANTEL_CLAUDE_PATH=" + agent.string(),
        "MORVANTEL_MAX_AGENTS=300"};
    if (tls) environment.push_back("SSL_CERT_FILE=" + tls->CaFile().string());
    const std::vector<std::string> args{"--server-url", Server.BaseUrl(), "--name", Name};
    Daemon = route ? std::make_unique<testing::ChildProcess>(
                         testing::ShapedRoute::Ip, route->Command(daemon, args), environment, Root, "daemon")
                   : std::make_unique<testing::ChildProcess>(daemon, args, environment, Root, "daemon");
    if (!testing::PollUntil(
            [&] { return Daemon->StandardOutput().find("Connected and registered") != std::string::npos; }))
      throw std::runtime_error("the daemon did not connect: " + Daemon->StandardError());
    for (auto& pid : RunningDaemons) {
      pid_t none = 0;
      if (pid.compare_exchange_strong(none, Daemon->Pid())) break;
    }
    std::this_thread::sleep_for(500ms);
  }
  ~World() {
    if (!Daemon->HasExited()) {
      Daemon->Signal(SIGTERM);
      Daemon->WaitForExit(60s);
    }
    for (auto& pid : RunningDaemons) {
      pid_t mine = Daemon->Pid();
      pid.compare_exchange_strong(mine, 0);
    }
    std::error_code ignored;
    fs::remove(core::DaemonLockPaths::LockPath(Name, core::DaemonLockPaths::LockDirectory()), ignored);
    fs::remove(core::DaemonLockPaths::PidPath(Name, core::DaemonLockPaths::LockDirectory()), ignored);
    fs::remove_all(Root, ignored);
  }

  void Type(const std::string& id, const std::string& text) {
    Server.SendInvocation("SendInput", R"([{"agent_id":)" + Quote(id) + R"(,"text":)" + Quote(text) + "}]");
  }
  void Ready(const std::string& id) {
    if (!Hub.WaitFor([&] { return Hub.Agents[id].Bytes >= 6; }, 600s))
      throw std::runtime_error("agent " + id + " did not start");
  }
  void Launch(const std::string& id, const std::string& mode) {
    Server.SendInvocation("LaunchAgent", R"([{"agent_id":)" + Quote(id) + R"(,"prompt":)" + Quote(mode) +
                                             R"(,"vendor":"claude","repo_path":)" +
                                             Quote((Root / "repo").string()) + "}]");
  }
  pid_t AgentPid(const std::string& id) {
    const std::string out = Daemon->StandardOutput();
    const std::string mark = "Agent " + id + " spawned (PID=";
    const auto at = out.find(mark);
    return at == std::string::npos ? 0 : std::stoi(out.substr(at + mark.size()));
  }
  void Kill(const std::vector<std::string>& ids) {
    // Pid 0 (no spawn line yet) would signal this program's own group.
    for (const auto& id : ids)
      if (const pid_t pid = AgentPid(id); pid > 0) ::kill(pid, SIGKILL);
    Hub.WaitFor([&] {
      return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return Hub.Agents[id].Unregistered; });
    });
  }
  std::uint64_t Bytes(const std::string& id) { return Hub.Agents[id].Bytes; }
};

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

long RssKiB(pid_t pid) {
  return StatusKiB(pid, "VmRSS");
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct PtyRead {
  Clock::time_point First, Last;
  std::uint64_t Bytes = 0;
};

// The program in `mode` under a pty of its own, read here: when the first and the last byte came, and the
// bytes. With `forwardTo`, every 16 KiB read (the daemon's message size) is also written to that socket,
// whose sending side is shut down at the end.
PtyRead ReadStraightFromPty(const std::string& self, const std::string& mode, int forwardTo = -1) {
  int master = -1;
  winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execl(self.c_str(), self.c_str(), "--agent", mode.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  constexpr std::size_t Batch = 16 * 1024;
  std::vector<char> buffer(Batch + 4096);
  std::size_t batched = 0;
  PtyRead read;
  for (;;) {
    const ssize_t n = ::read(master, buffer.data() + batched, 4096);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child is gone
    if (read.Bytes == 0) read.First = Clock::now();
    read.Bytes += static_cast<std::uint64_t>(n);
    read.Last = Clock::now();
    if (forwardTo < 0) continue;
    batched += static_cast<std::size_t>(n);
    if (batched < Batch) continue;
    WriteAll(forwardTo, buffer.data(), batched);
    batched = 0;
  }
  if (forwardTo >= 0) {
    WriteAll(forwardTo, buffer.data(), batched);
    ::shutdown(forwardTo, SHUT_WR);
  }
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return read;
}

// The two ends of a fresh TCP connection on loopback.
std::pair<int, int> LoopbackPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::listen(listener, 1) != 0)
    throw std::runtime_error("no loopback socket");
  const int connecting = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(connecting, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("no loopback connection");
  const int accepted = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const int on = 1;
  for (const int end : {connecting, accepted}) ::setsockopt(end, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {connecting, accepted};
}

// The least a forwarder of terminal output must do: the same reads, each 16 KiB written to a loopback TCP
// socket whose other end another thread drains. First pty byte to last byte received, and the bytes.
std::pair<double, std::uint64_t> ForwardStraightFromPty(const std::string& self, const std::string& mode) {
  const auto [sender, receiver] = LoopbackPair();
  Clock::time_point lastReceived;
  std::thread drain([&] {
    std::vector<char> buffer(64 * 1024);
    while (::read(receiver, buffer.data(), buffer.size()) > 0) lastReceived = Clock::now();
  });
  const PtyRead read = ReadStraightFromPty(self, mode, sender);
  drain.join();
  ::close(sender);
  ::close(receiver);
  return {Seconds(lastReceived - read.First), read.Bytes};
}

// One byte written to an echoing program's pty until it comes back, `count` times back to back; in
// microseconds.
std::vector<double> EchoStraightThroughPty(const std::string& self, int count) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execl(self.c_str(), self.c_str(), "--agent", "echo", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  char buffer[4096];
  std::string seen;
  while (seen.find("ready\n") == std::string::npos) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    WriteAll(master, "x", 1);
    ssize_t n = 0;
    do n = ::read(master, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::kill(pid, SIGKILL);
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return samples;
}

// The least a relay of keystrokes must do, timed as KeystrokeRoundTrips times the daemon: one thread that
// passes what a loopback socket brings to an echoing program's pty and the pty's output back. Each "x" is
// followed `pause` later by a carriage return, and the next "x" goes as soon as that is echoed. In
// microseconds.
std::vector<double> EchoThroughLeastRelay(const std::string& self, int count,
                                          std::chrono::milliseconds pause) {
  const auto [near, far] = LoopbackPair();
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execl(self.c_str(), self.c_str(), "--agent", "echo", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  std::thread relay([master = master, far = far] {
    pollfd ends[2] = {{.fd = far, .events = POLLIN, .revents = 0},
                      {.fd = master, .events = POLLIN, .revents = 0}};
    char buffer[4096];
    while (::poll(ends, 2, -1) >= 0) {
      for (int i = 0; i < 2; ++i) {
        if (!ends[i].revents) continue;
        const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        WriteAll(ends[1 - i].fd, buffer, static_cast<std::size_t>(n));
      }
    }
  });
  std::string seen;
  const auto awaitText = [&, near = near](char c) {
    char buffer[4096];
    while (seen.find(c) == std::string::npos) {
      const ssize_t n = ::read(near, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("the relay ended");
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    seen.clear();
  };
  awaitText('\n');  // "ready"
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    WriteAll(near, "x", 1);
    awaitText('x');
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::this_thread::sleep_for(pause);
    WriteAll(near, "\r", 1);
    awaitText('\r');
  }
  ::shutdown(near, SHUT_RDWR);
  ::kill(pid, SIGKILL);
  relay.join();
  ::close(near);
  ::close(far);
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return samples;
}

// What the hub sends for one keystroke, and what its echo is.
struct Keystroke {
  std::string Method;
  std::string Arguments;
  char Echo;  // the sample ends when this comes back
  char Last;  // and the next keystroke goes when this has come back
};

// SendInput of "x" to `id`: its carriage return follows 50 ms later, so that each sample starts alone.
Keystroke TypedX(const std::string& id) {
  return {"SendInput", R"([{"agent_id":)" + Quote(id) + R"(,"text":"x"}])", 'x', '\r'};
}

// SendSpecialKey Tab to `id`, which has no pause: the next one goes as soon as its echo is back.
Keystroke TabKey(const std::string& id) {
  return {"SendSpecialKey", "[" + Quote(id) + R"(,"Tab"])", '\t', '\t'};
}

// `keystroke` sent `count` times, from the moment the hub writes it until its echo was read by the hub;
// in microseconds.
std::vector<double> KeystrokeRoundTrips(World& world, const std::string& id, const Keystroke& keystroke,
                                        int count) {
  std::optional<Clock::time_point> sentAt;  // guarded by world.Hub.Mutex
  const std::string marker = Quote(keystroke.Method);
  world.Server.SetSendObserver([&](const std::string& text) {
    if (text.find(marker) == std::string::npos) return;
    std::lock_guard lock(world.Hub.Mutex);
    sentAt = Clock::now();
  });
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    std::size_t before = 0;
    {
      std::lock_guard lock(world.Hub.Mutex);
      before = world.Hub.Agents[id].Echo.size();
      sentAt.reset();
    }
    world.Server.SendInvocation(keystroke.Method, keystroke.Arguments);
    world.Hub.WaitFor(
        [&] {
          const std::string& echo = world.Hub.Agents[id].Echo;
          const auto at = echo.find(keystroke.Echo, before);
          return at != std::string::npos && echo.find(keystroke.Last, at) != std::string::npos;
        },
        10s);
    std::lock_guard lock(world.Hub.Mutex);
    const AgentSeen& agent = world.Hub.Agents[id];
    const auto at = agent.Echo.find(keystroke.Echo, before);
    if (at == std::string::npos || !sentAt) continue;
    samples.push_back(std::chrono::duration<double, std::micro>(agent.EchoAt[at] - *sentAt).count());
  }
  world.Server.SetSendObserver({});
  return samples;
}

// Drops the hub connection and waits for every agent of `ids` to have `bytes` replayed on the next one;
// seconds from the new registration to the last replayed message.
double ReplayAfterDrop(World& world, const std::vector<std::string>& ids, std::uint64_t bytes) {
  std::size_t connects = 0;
  {
    std::lock_guard lock(world.Hub.Mutex);
    connects = world.Hub.Connects.size();
  }
  const int next = world.Server.ConnectionCount();
  world.Server.Drop();
  world.Hub.WaitFor([&] {
    if (world.Hub.Connects.size() <= connects) return false;
    return std::all_of(ids.begin(), ids.end(),
                       [&](const auto& id) { return world.Hub.Agents[id].BytesOn[next] >= bytes; });
  });
  std::lock_guard lock(world.Hub.Mutex);
  return Seconds(world.Hub.LastOutput - world.Hub.Connects.at(connects));
}

// One frame of the least multiplexer: the pty's index, the bytes read and their Base64 (as the hub link's
// messages carry them, so a slow link holds as much of either).
struct MuxHeader {
  std::uint32_t Agent;
  std::uint32_t Raw;
  std::uint32_t Encoded;
};

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The least a multiplexer of terminals must do, beside the daemon: `agents` programs in `mode` under ptys
// of their own, one thread that reads each as it becomes readable into one loopback socket, and the other
// end read (at `rate` bytes a second when non-zero) and counted per pty over `window`.
ShareMeter::Result MultiplexStraightFromPtys(const std::string& self, int agents, std::uint64_t rate,
                                             std::chrono::seconds window) {
  std::vector<int> masters;
  std::vector<pid_t> pids;
  for (int i = 0; i < agents; ++i) {
    int master = -1;
    winsize size{.ws_row = 40, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
      ::execl(self.c_str(), self.c_str(), "--agent", "yes", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    masters.push_back(master);
    pids.push_back(pid);
  }
  const auto [sender, receiver] = LoopbackPair();
  ShareMeter meter;
  std::atomic<bool> stop{false};
  std::thread multiplexer([&, sender = sender] {
    std::vector<pollfd> ends;
    for (const int master : masters) ends.push_back({.fd = master, .events = POLLIN, .revents = 0});
    char buffer[4096];
    std::string frame;
    while (!stop.load()) {
      if (::poll(ends.data(), ends.size(), 100) < 0 && errno != EINTR) return;
      for (std::size_t i = 0; i < ends.size(); ++i) {
        if (!ends[i].revents) continue;
        const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ends[i].fd = -1;
          continue;
        }
        const std::string encoded =
            platform::text::EncodeBase64(std::string_view(buffer, static_cast<std::size_t>(n)));
        const MuxHeader header{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(n),
                               static_cast<std::uint32_t>(encoded.size())};
        frame.assign(reinterpret_cast<const char*>(&header), sizeof header);
        frame += encoded;
        if (!SendAll(sender, frame.data(), frame.size())) return;
      }
    }
  });
  std::thread counter([&, receiver = receiver] {
    std::vector<char> buffer(64 * 1024);
    std::string pending;
    const auto since = Clock::now();
    std::uint64_t read = 0;
    for (;;) {
      if (rate > 0) std::this_thread::sleep_until(since + std::chrono::microseconds(read * 1'000'000 / rate));
      const ssize_t n = ::read(receiver, buffer.data(), rate > 0 ? 16 * 1024 : buffer.size());
      if (n <= 0) return;
      const auto at = Clock::now();
      read += static_cast<std::uint64_t>(n);
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t used = 0;
      MuxHeader header{};
      while (pending.size() - used >= sizeof header) {
        std::memcpy(&header, pending.data() + used, sizeof header);
        if (pending.size() - used < sizeof header + header.Encoded) break;
        meter.Arrived(header.Agent, header.Raw, at);
        used += sizeof header + header.Encoded;
      }
      pending.erase(0, used);
    }
  });
  std::this_thread::sleep_for(1s);
  meter.Start(static_cast<std::size_t>(agents));
  std::this_thread::sleep_for(window);
  const auto result = meter.Stop();
  stop = true;
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  ::shutdown(receiver, SHUT_RDWR);
  ::shutdown(sender, SHUT_RDWR);
  multiplexer.join();
  counter.join();
  ::close(sender);
  ::close(receiver);
  for (const int master : masters) ::close(master);
  for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  return result;
}

// The same through the daemon: `agents` agents running `yes`, against a hub that reads at `rate` bytes a
// second when non-zero; also the daemon's CPU and the hub's (this program's) over the window, in cores.
struct DaemonShares {
  ShareMeter::Result Shares;
  double DaemonCores = 0;
  double HubCores = 0;
};
// `which` names the daemon's own folder and name: a daemon stopped while its agents flood may leave their
// records, which the next one of the same name would sweep first.
DaemonShares SharesThroughDaemon(const std::string& self, int agents, std::uint64_t rate,
                                 std::chrono::seconds window, const std::string& daemon,
                                 const std::string& which) {
  ShareMeter meter;
  World world(self, nullptr, "-shares-" + which, rate, daemon);
  {
    std::lock_guard lock(world.Hub.Mutex);
    world.Hub.Shares = &meter;
  }
  std::vector<std::string> ids;
  for (int i = 0; i < agents; ++i) {
    ids.push_back("share-" + std::to_string(i));
    world.Launch(ids.back(), "yes");
  }
  if (!world.Hub.WaitFor(
          [&] {
            return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return world.Bytes(id) > 0; });
          },
          300s))
    throw std::runtime_error("not every agent started");
  std::this_thread::sleep_for(1s);
  const double cpuBefore = CpuSeconds(world.Daemon->Pid());
  const double hubBefore = OwnCpuSeconds();
  meter.Start(static_cast<std::size_t>(agents));
  std::this_thread::sleep_for(window);
  DaemonShares result{.Shares = meter.Stop()};
  result.DaemonCores = (CpuSeconds(world.Daemon->Pid()) - cpuBefore) / Seconds(window);
  result.HubCores = (OwnCpuSeconds() - hubBefore) / Seconds(window);
  std::lock_guard lock(world.Hub.Mutex);
  world.Hub.Shares = nullptr;
  return result;
}

// ---- a slow uplink -------------------------------------------------------------------------------------

// What the hub saw of agents printing numbered lines, of the server's questions, the daemon's pings and an
// idle agent's keystrokes. Lines are checked per connection: after a reconnect the replay starts again from
// older lines, so a gap within a connection is a line lost while the link was up, and one between the last
// line of a connection and the first new one of the next is a line lost in the outage.
struct UplinkMeter {
  struct Lines {
    int Connection = -1;
    bool Synced = false;  // a line's start seen on this connection
    std::string Partial;
    long long Last = -1;      // on this connection
    long long Highest = -1;   // on any
    long long MissingUp = 0;  // within a connection
    long long MissingDown = 0;
  };
  std::mutex Mutex;
  std::map<std::string, Lines> Agents;
  std::uint64_t TerminalBytes = 0;  // of the numbered agents, within the window
  std::uint64_t WireBytes = 0;      // the records that carry them
  bool Counting = false;
  std::map<std::string, Clock::time_point> Asked;  // questions by invocation id, keystrokes by their text
  std::vector<double> QuestionSeconds, EchoSeconds;
  std::vector<Clock::time_point> Pings;

  void Line(Lines& lines, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    long long n = 0;
    for (const char c : line) n = n * 10 + (c - '0');
    if (lines.Last >= 0 && n != lines.Last + 1) lines.MissingUp += std::max(0LL, n - lines.Last - 1);
    if (lines.Last < 0 && lines.Highest >= 0 && n > lines.Highest + 1)
      lines.MissingDown += n - lines.Highest - 1;
    lines.Last = n;
    lines.Highest = std::max(lines.Highest, n);
  }
  void Output(const std::string& id, int connection, const std::string& bytes) {
    Lines& lines = Agents[id];
    if (lines.Connection != connection) {
      lines = Lines{connection, false, {}, -1, lines.Highest, lines.MissingUp, lines.MissingDown};
    }
    if (Counting) TerminalBytes += bytes.size();
    std::string_view rest(bytes);
    if (!lines.Synced) {
      const auto end = rest.find('\n');
      if (end == std::string_view::npos) return;
      rest.remove_prefix(end + 1);
      lines.Synced = true;
    }
    for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      if (lines.Partial.empty()) {
        Line(lines, rest.substr(0, end));
      } else {
        lines.Partial.append(rest.substr(0, end));
        Line(lines, lines.Partial);
        lines.Partial.clear();
      }
      rest.remove_prefix(end + 1);
    }
    lines.Partial.append(rest);
  }
  void Observe(const testing::TestHubRecord& record) {
    std::lock_guard lock(Mutex);
    if (record.Type() == 3) {
      const auto id = record.InvocationId();
      if (!id || !id->starts_with("q-")) return;
      if (const auto it = Asked.find(*id); it != Asked.end()) {
        QuestionSeconds.push_back(Seconds(record.ReadAt - it->second));
        Asked.erase(it);
      }
      return;
    }
    if (record.Type() != 1) return;
    const std::string target = record.Target();
    if (target == "DaemonPing") {
      Pings.push_back(record.ReadAt);
      return;
    }
    if (target != "SendTerminalOutput") return;
    const auto& first = record.Value.AsObject().Find("arguments")->AsArray().at(0).AsObject();
    const std::string id = first.Find("agent_id")->AsString();
    const std::string bytes = platform::text::DecodeBase64(first.Find("base64_data")->AsString());
    if (id.starts_with("line-")) {
      if (Counting) WireBytes += record.Text.size() + 1;
      Output(id, record.Connection, bytes);
    } else if (id == "typed") {
      // Each keystroke's text comes back whole in one chunk of the echoing agent (its carriage return 50 ms
      // later); an earlier one ("k1" of "k12") is answered by then.
      for (auto it = Asked.begin(); it != Asked.end();) {
        if (it->first.starts_with("k") && bytes.find(it->first) != std::string::npos) {
          EchoSeconds.push_back(Seconds(record.ReadAt - it->second));
          it = Asked.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  void Sent(const std::string& text) {
    const auto now = Clock::now();
    std::lock_guard lock(Mutex);
    if (const auto at = text.find(R"("invocationId":"q-)"); at != std::string::npos) {
      const auto start = at + 16;
      Asked.emplace(text.substr(start, text.find('"', start) - start), now);
    } else if (const auto typed = text.find(R"("text":"k)"); typed != std::string::npos) {
      const auto start = typed + 8;
      Asked.emplace(text.substr(start, text.find('"', start) - start), now);
    }
  }
};

struct UplinkFigures {
  std::size_t Connects = 0;
  long long MissingUp = 0, MissingDown = 0, Lines = 0;
  double PingP99 = 0, PingMax = 0;
  std::size_t PingsRead = 0;
  double QuestionP50 = 0, QuestionP99 = 0, QuestionMax = 0;
  std::size_t QuestionsUnanswered = 0, QuestionsAsked = 0;
  double EchoP50 = 0, EchoP99 = 0, EchoMax = 0;
  std::size_t EchoesMissing = 0, Keystrokes = 0;
  double MiBPerSecond = 0;
  double WireBytesPerSecond = 0;  // of the terminal output's records, against the link's rate
  double PeakMiB = 0;
  double Cores = 0;  // the daemon's CPU over the window: a write path that spins shows here
};

// `agents` agents printing numbered lines through `daemon`, run inside `route`, to the hub at its far end, for
// `window`; meanwhile a question every 250 ms and a keystroke to an idle echoing agent every 500 ms. The
// first liveness ping, read before the floods start, marks the ticks' schedule (every 7 s from then), so
// each later ping's delay is its lateness against it. Halfway, where the bytes wait goes to standard error.
UplinkFigures UplinkThroughDaemon(const std::string& self, const std::string& daemon, int agents,
                                  const testing::ShapedRoute& route, std::chrono::seconds window) {
  constexpr auto Tick = 7s;
  UplinkMeter meter;
  World world(self, nullptr, "-uplink", 0, daemon, 0, &route);
  world.Server.SetRecordObserver([&](const testing::TestHubRecord& record) {
    world.Hub.Observe(record);
    meter.Observe(record);
  });
  world.Server.SetSendObserver([&](const std::string& text) { meter.Sent(text); });
  world.Launch("typed", "echo");
  if (!world.Hub.WaitFor([&] { return world.Bytes("typed") >= 6; }, 60s))
    throw std::runtime_error("the echoing agent did not start");
  const auto pinged = [&] {
    std::lock_guard lock(meter.Mutex);
    return !meter.Pings.empty();
  };
  while (!pinged()) std::this_thread::sleep_for(50ms);
  Clock::time_point schedule;
  {
    std::lock_guard lock(meter.Mutex);
    schedule = meter.Pings.front();
  }
  std::vector<std::string> ids;
  for (int i = 0; i < agents; ++i) {
    ids.push_back("line-" + std::to_string(i));
    world.Launch(ids.back(), "numbered");
  }
  if (!world.Hub.WaitFor(
          [&] {
            return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return world.Bytes(id) > 0; });
          },
          600s))
    throw std::runtime_error("not every agent started");
  std::size_t connectsBefore = 0;
  {
    std::lock_guard lock(world.Hub.Mutex);
    connectsBefore = world.Hub.Connects.size();
  }
  {
    std::lock_guard lock(meter.Mutex);
    meter.Counting = true;
    meter.TerminalBytes = 0;
    meter.WireBytes = 0;
    meter.Pings.clear();
  }
  const auto since = Clock::now();
  const double cpuBefore = CpuSeconds(world.Daemon->Pid());
  UplinkFigures figures;
  bool reported = false;
  for (int i = 0; Clock::now() < since + window; ++i) {
    if (!reported && Clock::now() >= since + window / 2) {
      std::fprintf(stderr, "%s\n", route.Report().c_str());
      reported = true;
    }
    world.Server.SendInvocation("FindRepoForRemote", R"([{"owner":"o","repo":"r"}])",
                                "q-" + std::to_string(i));
    ++figures.QuestionsAsked;
    if (i % 2 == 0) {
      world.Type("typed", "k" + std::to_string(i / 2));
      ++figures.Keystrokes;
    }
    std::this_thread::sleep_until(since + (i + 1) * 250ms);
  }
  const double seconds = Seconds(Clock::now() - since);
  figures.Cores = (CpuSeconds(world.Daemon->Pid()) - cpuBefore) / seconds;
  {
    std::lock_guard lock(meter.Mutex);
    meter.Counting = false;
  }
  std::this_thread::sleep_for(3s);  // for the answers still on their way
  std::lock_guard lock(meter.Mutex);
  {
    std::lock_guard hub(world.Hub.Mutex);
    figures.Connects = world.Hub.Connects.size() - connectsBefore + 1;
  }
  for (const auto& [id, lines] : meter.Agents) {
    figures.MissingUp += lines.MissingUp;
    figures.MissingDown += lines.MissingDown;
    figures.Lines += lines.Highest + 1;
  }
  std::vector<double> pings;
  for (const auto at : meter.Pings) {
    const auto late = (at - schedule) % std::chrono::duration_cast<Clock::duration>(Tick);
    pings.push_back(Seconds(late));
  }
  figures.PingsRead = pings.size();
  if (!pings.empty()) {
    figures.PingP99 = Pct(pings, 0.99);
    figures.PingMax = *std::max_element(pings.begin(), pings.end());
  }
  for (const auto& [key, at] : meter.Asked)
    (key.starts_with("q-") ? figures.QuestionsUnanswered : figures.EchoesMissing)++;
  if (!meter.QuestionSeconds.empty()) {
    figures.QuestionP50 = Pct(meter.QuestionSeconds, 0.5);
    figures.QuestionP99 = Pct(meter.QuestionSeconds, 0.99);
    figures.QuestionMax = *std::max_element(meter.QuestionSeconds.begin(), meter.QuestionSeconds.end());
  }
  if (!meter.EchoSeconds.empty()) {
    figures.EchoP50 = Pct(meter.EchoSeconds, 0.5);
    figures.EchoP99 = Pct(meter.EchoSeconds, 0.99);
    figures.EchoMax = *std::max_element(meter.EchoSeconds.begin(), meter.EchoSeconds.end());
  }
  figures.MiBPerSecond = static_cast<double>(meter.TerminalBytes) / (1024.0 * 1024.0) / seconds;
  figures.WireBytesPerSecond = static_cast<double>(meter.WireBytes) / seconds;
  figures.PeakMiB = StatusKiB(world.Daemon->Pid(), "VmHWM") / 1024.0;
  world.Server.SetSendObserver({});
  world.Server.SetRecordObserver({});
  return figures;
}

void PrintUplink(const char* build, int agents, long long queueMs, const UplinkFigures& f,
                 double linkBytesPerSecond) {
  const double memoryGoal = 2.6 * agents + 64;
  std::printf(
      "uplink %s, %d agents, modem queue %lld ms: DaemonConnect %zu (goal 1); lines missing while up %lld, "
      "in outages %lld, of %lld; ping p99 %.3f s max %.3f s (%zu read); FindRepoForRemote p50 %.3f s p99 "
      "%.3f s max %.3f s, %zu of %zu unanswered (goal p99 0.5 s: %.2f); keystroke p50 %.3f s p99 %.3f s max "
      "%.3f s, %zu of %zu missing (goal p99 0.5 s: %.2f); terminal %.3f MiB/s, its records %.0f kB/s = "
      "%.2f of the link (goal 0.90); peak %.1f MiB (goal %.0f MiB: %.2f); daemon %.3f cores\n",
      build, agents, queueMs, f.Connects, f.MissingUp, f.MissingDown, f.Lines, f.PingP99, f.PingMax,
      f.PingsRead, f.QuestionP50, f.QuestionP99, f.QuestionMax, f.QuestionsUnanswered, f.QuestionsAsked,
      f.QuestionP99 / 0.5, f.EchoP50, f.EchoP99, f.EchoMax, f.EchoesMissing, f.Keystrokes, f.EchoP99 / 0.5,
      f.MiBPerSecond, f.WireBytesPerSecond / 1000.0, f.WireBytesPerSecond / linkBytesPerSecond, f.PeakMiB,
      memoryGoal, f.PeakMiB / memoryGoal, f.Cores);
  std::fflush(stdout);
}

double LoadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--agent") return RunAgent(argv[2]);
  // "--baseline PATH" anywhere: the shares also through that daemon program, in the same run.
  std::optional<std::string> baseline;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) != "--baseline") continue;
    baseline = argv[i + 1];
    for (int j = i; j + 2 < argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  ::signal(SIGPIPE, SIG_IGN);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, KillDaemonsAndExit);
  const std::string self = fs::canonical("/proc/self/exe").string();
  constexpr std::uint64_t MiB = 1024 * 1024;
  constexpr std::uint64_t BufferLimit = 2 * MiB;
  // One section alone: "keystroke", "throughput", "memory", "stops" or "shares".
  const std::string only = argc >= 2 ? argv[1] : "";
  const bool all = only.empty();

  // 8. A bloated uplink: the daemon in a network namespace whose way to the hub is an 8 mbit modem, for
  // each of its queues (and a baseline build on the same route).
  if (only == "uplink") {
    std::chrono::seconds window(120);
    std::vector<int> counts;
    std::vector<long long> queues{200, 500, 1000, 5000};
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--queues" && i + 1 < argc) {
        queues.clear();
        std::istringstream list(argv[++i]);
        for (std::string queue; std::getline(list, queue, ',');) queues.push_back(std::stoll(queue));
      } else if (i == 2) {
        window = std::chrono::seconds(std::stoi(arg));
      } else {
        counts.push_back(std::stoi(arg));
      }
    }
    if (counts.empty()) counts = {2};
    if (const auto why = testing::ShapedRoute::WhyUnavailable()) {
      std::fprintf(stderr, "uplink: %s; run it as root on a host that allows network namespaces\n",
                   why->c_str());
      return 2;
    }
    constexpr double LinkBytesPerSecond = 1'000'000;  // 8 mbit
    for (const int agents : counts) {
      for (const long long queue : queues) {
        const double load = LoadAverage();
        const auto run = [&](const char* build, const std::string& program) {
          const testing::ShapedRoute route(
              testing::ShapedRoute::Shape{.Rate = "8mbit", .Queue = std::chrono::milliseconds(queue)});
          PrintUplink(build, agents, queue, UplinkThroughDaemon(self, program, agents, route, window),
                      LinkBytesPerSecond);
        };
        if (baseline) run("baseline", *baseline);
        run("this build", morvantel::testing::DaemonExe());
        std::printf("uplink load before %.2f, after %.2f\n", load, LoadAverage());
      }
    }
    return 0;
  }

  // 7. Shares of the hub link: a daemon of its own per case, each beside the least multiplexer.
  if (all || only == "shares") {
    const std::chrono::seconds window(argc >= 3 && only == "shares" ? std::stoi(argv[2]) : 10);
    // Then optionally "fast" or "slow": only the hub reading as fast as it can, or only at 5 MB/s; and the
    // numbers of agents, separated by commas.
    const std::string hubs = argc >= 4 && only == "shares" ? argv[3] : "";
    std::vector<int> counts{16, 64, 128, 256};
    if (argc >= 5 && only == "shares") {
      counts.clear();
      std::istringstream list(argv[4]);
      for (std::string count; std::getline(list, count, ',');) counts.push_back(std::stoi(count));
    }
    for (const std::uint64_t rate : {std::uint64_t{0}, std::uint64_t{5'000'000}}) {
      if ((hubs == "fast" && rate != 0) || (hubs == "slow" && rate == 0)) continue;
      for (const int agents : counts) {
        const double load = LoadAverage();
        const auto least = MultiplexStraightFromPtys(self, agents, rate, window);
        std::vector<std::pair<std::string, std::string>> daemons;
        if (baseline) daemons.emplace_back("baseline", *baseline);
        daemons.emplace_back("daemon", morvantel::testing::DaemonExe());
        for (const auto& [which, program] : daemons) {
          const auto through = SharesThroughDaemon(self, agents, rate, window, program, which);
          const auto& daemon = through.Shares;
          const std::string hub = rate == 0 ? "as fast as it reads" : "at 5 MB/s";
          std::printf(
              "shares: %d agents, hub %s, %lld s: %s min/max %.2f (goal 0.70), longest silence %.0f ms "
              "(goal "
              "250 ms: %.2f), %.1f MiB/s = %.2f of the least multiplexer (goal 0.80), %.2f cores (the hub "
              "%.2f), "
              "%.1f KiB a message, turns min/max %.2f; least multiplexer min/max %.2f, longest silence %.0f "
              "ms, %.1f MiB/s; load %.2f\n",
              agents, hub.c_str(), static_cast<long long>(window.count()), which.c_str(), daemon.MinOverMax,
              daemon.LongestSilenceMs, daemon.LongestSilenceMs / 250.0, daemon.MiBPerSecond,
              daemon.MiBPerSecond / least.MiBPerSecond, through.DaemonCores, through.HubCores,
              daemon.KiBPerMessage, daemon.TurnsMinOverMax, least.MinOverMax, least.LongestSilenceMs,
              least.MiBPerSecond, load);
          std::fflush(stdout);
        }
      }
    }
    if (!all) return 0;
  }
  World world(self);
  const pid_t daemon = world.Daemon->Pid();

  // 1. Throughput: 256 MiB through the daemon against the same program read straight from a pty, and against
  // the least a forwarder must do (those reads written to a loopback socket), which shows what the machine
  // allows. The pty's own rate swings by half between one run and the next on a shared machine, so three
  // rounds alternate the three and the median round counts.
  const auto measureThroughput = [&] {
    constexpr int Rounds = 3;
    constexpr const char* Bulk = "write:268435456:65536:0:exit";
    std::vector<double> ratios, forwardRatios, againstForward, rates;
    double cpuTotal = 0, hubTotal = 0, secondsTotal = 0;
    for (int round = 0; round < Rounds; ++round) {
      const PtyRead straight = ReadStraightFromPty(self, Bulk);
      const double ptySeconds = Seconds(straight.Last - straight.First);
      const std::uint64_t ptyBytes = straight.Bytes;
      const auto [forwardSeconds, forwardBytes] = ForwardStraightFromPty(self, Bulk);
      const std::string id = "bulk-" + std::to_string(round);
      const double cpuBefore = CpuSeconds(daemon);
      const double hubBefore = OwnCpuSeconds();
      world.Launch(id, Bulk);
      world.Hub.WaitFor([&] { return world.Hub.Agents[id].Bytes >= 256 * MiB; }, 600s);
      double bulkSeconds = 0;
      {
        std::lock_guard lock(world.Hub.Mutex);
        bulkSeconds = Seconds(world.Hub.Agents[id].Last - world.Hub.Agents[id].First);
      }
      cpuTotal += CpuSeconds(daemon) - cpuBefore;
      hubTotal += OwnCpuSeconds() - hubBefore;
      secondsTotal += bulkSeconds;
      const double ptyRate = static_cast<double>(ptyBytes) / MiB / ptySeconds;
      const double forwardRate = static_cast<double>(forwardBytes) / MiB / forwardSeconds;
      const double bulkRate = static_cast<double>(world.Bytes(id)) / MiB / bulkSeconds;
      std::printf(
          "throughput round %d: daemon to hub %.1f MiB/s, pty alone %.1f MiB/s: %.2f; least forwarder %.1f "
          "MiB/s (%.2f of the pty alone), daemon %.2f of it\n",
          round + 1, bulkRate, ptyRate, bulkRate / ptyRate, forwardRate, forwardRate / ptyRate,
          bulkRate / forwardRate);
      rates.push_back(bulkRate);
      ratios.push_back(bulkRate / ptyRate);
      forwardRatios.push_back(forwardRate / ptyRate);
      againstForward.push_back(bulkRate / forwardRate);
      world.Hub.WaitFor([&] { return world.Hub.Agents[id].Unregistered; });
    }
    std::printf(
        "throughput: median round %.2f (goal 0.80), daemon to hub median %.1f MiB/s; least forwarder median "
        "%.2f of the pty alone, daemon median %.2f of the least forwarder; daemon CPU %.1f ms/MiB (%.2f of a "
        "core), test hub %.2f of a core\n",
        Pct(ratios, 0.5), Pct(rates, 0.5), Pct(forwardRatios, 0.5), Pct(againstForward, 0.5),
        cpuTotal * 1000.0 / (256.0 * Rounds), cpuTotal / secondsTotal, hubTotal / secondsTotal);
    return Pct(rates, 0.5);
  };

  if (all || only == "memory") {
    // 3. Memory: idle, then ten agents that each printed more than their buffer holds and wait.
    const long idleKiB = RssKiB(daemon);
    const long idleAnonKiB = StatusKiB(daemon, "RssAnon");
    const long idleFileKiB = StatusKiB(daemon, "RssFile");
    // The same daemon idle on a TLS hub link, as against a real server: OpenSSL is set up then.
    long tlsIdleKiB = 0;
    {
      const testing::TestCertificates certificates;
      World secure(self, &certificates);
      tlsIdleKiB = RssKiB(secure.Daemon->Pid());
    }
    std::vector<std::string> full;
    for (int i = 0; i < 10; ++i) {
      full.push_back("full-" + std::to_string(i));
      world.Launch(full.back(), "write:3145728:4096:0:hold");
    }
    world.Hub.WaitFor([&] {
      return std::all_of(full.begin(), full.end(),
                         [&](const auto& id) { return world.Hub.Agents[id].Bytes >= 3 * MiB; });
    });
    std::this_thread::sleep_for(1s);
    const long fullKiB = RssKiB(daemon);
    const double perAgentKiB = static_cast<double>(fullKiB - idleKiB) / 10.0;
    std::printf(
        "memory: idle %.1f MiB (%.1f anonymous, %.1f file-backed; goal 10 MiB: %.2f), over TLS %.1f MiB "
        "(%.2f); "
        "per agent with a full buffer %.0f KiB = %.3f x the 2 MiB payload (goal 1.15)\n",
        idleKiB / 1024.0, idleAnonKiB / 1024.0, idleFileKiB / 1024.0, idleKiB / 1024.0 / 10.0,
        tlsIdleKiB / 1024.0, tlsIdleKiB / 1024.0 / 10.0, perAgentKiB, perAgentKiB / 2048.0);
    if (only == "memory") return 0;

    // 4. Replay of the ten full buffers (4 KiB chunks), then of one written 64 bytes at a time.
    const double replay4k = ReplayAfterDrop(world, full, BufferLimit - 4096);
    world.Kill(full);
    const long beforeTinyKiB = RssKiB(daemon);
    world.Launch("tiny", "write:2228224:64:20:hold");
    world.Hub.WaitFor([&] { return world.Hub.Agents["tiny"].Bytes >= 2228224; }, 300s);
    std::uint64_t tinyMessages = 0;
    {
      std::lock_guard lock(world.Hub.Mutex);
      tinyMessages = world.Hub.Agents["tiny"].Messages;
    }
    const long tinyKiB = RssKiB(daemon);
    const double replay64 = ReplayAfterDrop(world, {"tiny"}, BufferLimit - 4096);
    std::uint64_t replayMessages = 0;
    {
      std::lock_guard lock(world.Hub.Mutex);
      replayMessages = world.Hub.Agents["tiny"].Messages - tinyMessages;
    }
    world.Kill({"tiny"});

    const double bulkRate = measureThroughput();
    const double full4kRate = 10.0 * BufferLimit / MiB / replay4k;
    const double tinyRate = static_cast<double>(BufferLimit) / MiB / replay64;
    std::printf(
        "replay: 10 x 2 MiB in 4 KiB chunks %.3f s (%.1f MiB/s = %.2f x live); 2 MiB written in 64 B "
        "chunks %.3f s in %llu messages (%.1f MiB/s = %.2f x live); RSS with that buffer %+.0f KiB\n",
        replay4k, full4kRate, full4kRate / bulkRate, replay64,
        static_cast<unsigned long long>(replayMessages), tinyRate, tinyRate / bulkRate,
        static_cast<double>(tinyKiB - beforeTinyKiB));
  }

  if (only == "throughput") {
    measureThroughput();
    return 0;
  }

  if (all || only == "stops") {
    // 6b. A stop behind 300 queued inputs: from the StopAgent to its first step.
    world.Launch("behind", "stubborn");
    world.Ready("behind");
    const std::string block(1024, 'k');
    for (int i = 0; i < 300; ++i) world.Type("behind", block);
    world.Launch("probe-2", "stubborn");
    world.Ready("probe-2");
    const auto stopSent = Clock::now();
    world.Server.SendInvocation("StopAgent", "[\"behind\"]");
    const bool stopped =
        world.Hub.WaitFor([&] { return world.Hub.Agents["behind"].Status == "Completed"; }, 60s);
    const double stopSeconds = Seconds(Clock::now() - stopSent);
    std::printf("stops: StopAgent behind 300 queued inputs to its first step %s%.3f s (goal 1 s: %.2f)\n",
                stopped ? "" : "(not within 60 s) ", stopSeconds, stopSeconds);
    world.Kill({"behind", "probe-2"});

    // 6c. SIGTERM to the exit, with 40 inputs queued to an agent that ignores Ctrl-C.
    {
      World ending(self, nullptr, "-term");
      ending.Launch("mule", "stubborn");
      ending.Ready("mule");
      for (int i = 0; i < 40; ++i) ending.Type("mule", std::string(4096, 'q'));
      ending.Launch("probe", "stubborn");
      ending.Ready("probe");
      const auto termSent = Clock::now();
      ending.Daemon->Signal(SIGTERM);
      const auto code = ending.Daemon->WaitForExit(300s);
      const double termSeconds = Seconds(Clock::now() - termSent);
      std::printf(
          "stops: SIGTERM to exit with a stubborn agent and 40 queued inputs %.1f s, exit code %d "
          "(goal 30 s: %.2f)\n",
          termSeconds, code ? *code : -1, termSeconds / 30.0);
    }
    // 6a. Memory with far more input queued than an agent may have waiting (16 MiB).
    constexpr double InputBound = 16.0;
    world.Launch("deaf", "stubborn");
    world.Ready("deaf");
    std::this_thread::sleep_for(500ms);
    const long beforeKiB = RssKiB(daemon);
    const std::string input = R"([{"agent_id":"deaf","text":")" + std::string(8'000'000, 'm') + "\"}]";
    // Paced as a server that awaits each send: at most one ahead of the one being written. Queued all at
    // once, they held the answer to the daemon's liveness ping back long enough for it to reconnect.
    std::atomic<int> written{0};
    world.Server.SetSendObserver([&](const std::string& text) {
      if (text.size() >= input.size()) ++written;
    });
    for (int i = 0; i < 120; ++i) {
      while (i - written.load() > 1) std::this_thread::sleep_for(1ms);
      world.Server.SendInvocation("SendInput", input);
    }
    // Every input has reached the daemon once the next message does (the hub link takes them in order).
    world.Launch("probe", "stubborn");
    world.Ready("probe");
    world.Server.SetSendObserver({});
    std::this_thread::sleep_for(1s);
    const long queuedKiB = RssKiB(daemon);
    const long peakKiB = StatusKiB(daemon, "VmHWM");
    std::printf(
        "stops: RSS with 120 x 8 MB input sent to an agent that reads none %.1f MiB, %+.1f MiB over %.1f MiB "
        "before (goal 2 x the %.0f MiB bound: %.2f); peak %.1f MiB\n",
        queuedKiB / 1024.0, (queuedKiB - beforeKiB) / 1024.0, beforeKiB / 1024.0, InputBound,
        (queuedKiB - beforeKiB) / 1024.0 / (2 * InputBound), peakKiB / 1024.0);
    world.Kill({"deaf", "probe"});

    if (!all) return 0;
  }

  // 2. Keystroke round trip, alone and beside a flood, against an echo straight through a pty and against the
  // least relay of the same keystrokes.
  const auto straight = EchoStraightThroughPty(self, 2000);
  const auto relayed = EchoThroughLeastRelay(self, 200, 50ms);
  const auto relayedAtOnce = EchoThroughLeastRelay(self, 400, 0ms);
  world.Launch("echo", "echo");
  world.Hub.WaitFor([&] { return world.Hub.Agents["echo"].Echo.find("ready") != std::string::npos; });
  const auto alone = KeystrokeRoundTrips(world, "echo", TypedX("echo"), 200);
  const auto keysAtOnce = KeystrokeRoundTrips(world, "echo", TabKey("echo"), 400);
  world.Launch("flood", "write:0:65536:0:hold");
  world.Hub.WaitFor([&] { return world.Hub.Agents["flood"].Bytes >= 16 * MiB; });
  const auto flooded = KeystrokeRoundTrips(world, "echo", TypedX("echo"), 200);
  const double floodRate = static_cast<double>(world.Bytes("flood")) / MiB;
  world.Kill({"flood"});
  std::printf(
      "keystroke: pty alone back to back p50 %.0f us p99 %.0f us; least relay p50 %.0f us p99 %.0f us; "
      "through the daemon p50 %.0f us (%.2f x least relay, goal 200 us: %.2f) p99 %.0f us (%.2f x least "
      "relay, goal 1000 us: %.2f); beside a flood p50 %.0f us p99 %.0f us (%.2f x alone, goal 5000 us: "
      "%.2f); %zu+%zu samples, %.0f MiB flooded meanwhile\n",
      Pct(straight, 0.5), Pct(straight, 0.99), Pct(relayed, 0.5), Pct(relayed, 0.99), Pct(alone, 0.5),
      Pct(alone, 0.5) / Pct(relayed, 0.5), Pct(alone, 0.5) / 200.0, Pct(alone, 0.99),
      Pct(alone, 0.99) / Pct(relayed, 0.99), Pct(alone, 0.99) / 1000.0, Pct(flooded, 0.5), Pct(flooded, 0.99),
      Pct(flooded, 0.99) / Pct(alone, 0.99), Pct(flooded, 0.99) / 5000.0, alone.size(), flooded.size(),
      floodRate);
  std::printf(
      "keystroke back to back (each as soon as the last echo is back, no pause between): least relay p50 "
      "%.0f us p99 %.0f us; a key through the daemon p50 %.0f us (%.2f x least relay) p99 %.0f us (%.2f x)\n",
      Pct(relayedAtOnce, 0.5), Pct(relayedAtOnce, 0.99), Pct(keysAtOnce, 0.5),
      Pct(keysAtOnce, 0.5) / Pct(relayedAtOnce, 0.5), Pct(keysAtOnce, 0.99),
      Pct(keysAtOnce, 0.99) / Pct(relayedAtOnce, 0.99));
  world.Kill({"echo"});

  if (!all) return 0;
  // 5. Idle cost: five agents that print nothing, over 10 s.
  std::vector<std::string> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back("idle-" + std::to_string(i));
    world.Launch(idle.back(), "idle");
  }
  world.Hub.WaitFor([&] {
    return std::all_of(idle.begin(), idle.end(),
                       [&](const auto& id) { return world.Hub.Agents[id].Bytes > 0; });
  });
  std::this_thread::sleep_for(1s);
  const double cpuIdle0 = CpuSeconds(daemon);
  const auto idleStart = Clock::now();
  std::this_thread::sleep_for(10s);
  const double cpuIdle = CpuSeconds(daemon) - cpuIdle0;
  std::printf("idle: daemon CPU with 5 idle agents %.1f ms over %.1f s = %.5f of one core\n",
              cpuIdle * 1000.0, Seconds(Clock::now() - idleStart),
              cpuIdle / Seconds(Clock::now() - idleStart));
  world.Kill(idle);
  return 0;
}

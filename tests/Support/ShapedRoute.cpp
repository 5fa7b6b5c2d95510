/*
 * Builds and removes shaped routes by running ip, tc and sysctl through the shell. The constructor
 * names two namespaces after the process id and a serial, derives the addresses, and clears
 * leftovers of dead processes. It then runs each setup command through Must, which throws on the
 * first nonzero exit; the catch removes whatever was made by then. Remove ignores every failure,
 * so it serves both a partial and a full route. Command and Report let a test run a program inside
 * and see where its bytes waited.
 */
#include "ShapedRoute.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace morvantel::testing {

namespace {

constexpr const char* Prefix = "mvshape-";

struct ShellOutcome {
  int Status = -1;
  std::string Output;
};

// `command` through the shell, its standard output and error together.
ShellOutcome RunShell(const std::string& command) {
  ShellOutcome outcome;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  // On a popen failure, Status stays -1 and Output stays empty.
  if (!pipe) return outcome;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
    outcome.Output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  // A shell killed by a signal also gives -1, the same as a failed popen.
  outcome.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

void Must(const std::string& command) {
  const ShellOutcome outcome = RunShell(command);
  if (outcome.Status != 0)
    throw std::runtime_error("`" + command + "` failed (" + std::to_string(outcome.Status) +
                             "): " + outcome.Output);
}

// The namespaces of earlier runs whose process is gone (killed before its destructor ran).
void RemoveLeftovers() {
  // Lines of `ip netns list` can carry " (id: N)" after the name, so only the text before the
  // first space is used.
  std::istringstream names(RunShell(std::string(ShapedRoute::Ip) + " netns list").Output);
  for (std::string line; std::getline(names, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(Prefix)) continue;
    // Skipping the prefix and the two-letter kind of "d-", "r-" or "p-" leaves "1234-0". atol
    // stops at the '-' and gives 1234.
    const std::string rest = name.substr(std::string(Prefix).size() + 2);  // after "d-" or "r-"
    const pid_t pid = static_cast<pid_t>(std::atol(rest.c_str()));
    // ESRCH means no such process. A process that exists but cannot be signalled (EPERM) keeps its
    // namespaces, and so does this process.
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
      RunShell(std::string(ShapedRoute::Ip) + " netns del " + name);
  }
}

std::string Address(unsigned base, unsigned index, unsigned host) {
  const unsigned value = base + index * 4 + host;
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

}  // namespace

std::optional<std::string> ShapedRoute::WhyUnavailable() {
  if (::geteuid() != 0) return "a shaped route needs root (network namespaces, veth, tc)";
  const std::string probe = std::string(Prefix) + "p-" + std::to_string(::getpid());
  const ShellOutcome made = RunShell(std::string(Ip) + " netns add " + probe);
  RunShell(std::string(Ip) + " netns del " + probe);
  if (made.Status != 0) return "no network namespace can be made here: " + made.Output;
  if (RunShell("tc -V").Status != 0) return "tc is not installed";
  return std::nullopt;
}

ShapedRoute::ShapedRoute(Shape shape) {
  static unsigned count = 0;
  const unsigned serial = count++;
  const std::string id = std::to_string(::getpid()) + "-" + std::to_string(serial);
  inside_ = std::string(Prefix) + "d-" + id;
  router_ = std::string(Prefix) + "r-" + id;
  // Two /30 networks per route, from 10.200.0.0/13 and 10.208.0.0/13 by process and serial.
  const unsigned index = (static_cast<unsigned>(::getpid()) * 8 + serial) % (1u << 17);
  constexpr unsigned HubNets = 10u << 24 | 200u << 16, InsideNets = 10u << 24 | 208u << 16;
  hubAddress_ = Address(HubNets, index, 1);
  const std::string routerHubSide = Address(HubNets, index, 2);
  const std::string routerInside = Address(InsideNets, index, 1);
  const std::string inside = Address(InsideNets, index, 2);
  const std::string insideNet = Address(InsideNets, index, 0) + "/30";
  hubLink_ = "mvs" + std::to_string(::getpid()) + "x" + std::to_string(serial);
  const std::string ip = Ip;
  const std::string inR = ip + " netns exec " + router_ + " ";
  const std::string inD = ip + " netns exec " + inside_ + " ";
  RemoveLeftovers();
  try {
    Must(ip + " netns add " + inside_);
    Must(ip + " netns add " + router_);
    // The pair is created straight into the two namespaces, so neither end ever appears here.
    Must(ip + " link add eth0 netns " + inside_ + " type veth peer name inside netns " + router_);
    Must(ip + " link add " + hubLink_ + " type veth peer name hub netns " + router_);
    Must(ip + " addr add " + hubAddress_ + "/30 dev " + hubLink_);
    Must(ip + " link set " + hubLink_ + " up");
    // This namespace reaches the inside network through the router. Replies leave here unshaped,
    // because tbf sits only on the router's hub egress.
    Must(ip + " route add " + insideNet + " via " + routerHubSide);
    Must(inR + "ip addr add " + routerHubSide + "/30 dev hub");
    Must(inR + "ip addr add " + routerInside + "/30 dev inside");
    Must(inR + "ip link set hub up");
    Must(inR + "ip link set inside up");
    // Without forwarding, the router would drop packets between its inside and hub links.
    Must(inR + "sysctl -qw net.ipv4.ip_forward=1");
    // The modem: its rate, and a queue holding `Queue` of it.
    Must(inR + "tc qdisc add dev hub root tbf rate " + shape.Rate + " burst 32kb latency " +
         std::to_string(shape.Queue.count()) + "ms");
    Must(inD + "ip link set lo up");
    Must(inD + "ip addr add " + inside + "/30 dev eth0");
    Must(inD + "ip link set eth0 up");
    // On the route, since a namespace's own default may not be settable (a container's /proc/sys).
    Must(inD + "ip route add default via " + routerInside + " congctl cubic");
  } catch (...) {
    // Remove has no way to tell which steps succeeded, so it tries every deletion.
    Remove();
    throw;
  }
}

ShapedRoute::~ShapedRoute() {
  Remove();
}

void ShapedRoute::Remove() noexcept {
  // The veth pairs and the route go with the namespaces.
  RunShell(std::string(Ip) + " netns del " + inside_);
  RunShell(std::string(Ip) + " netns del " + router_);
  // The failure of this deletion, when the pair already went with the router namespace, is
  // ignored.
  RunShell(std::string(Ip) + " link del " + hubLink_);
}

std::vector<std::string> ShapedRoute::Command(const std::string& program,
                                              const std::vector<std::string>& args) const {
  // These are the arguments that follow ip; the caller runs them with Ip as the program.
  std::vector<std::string> command{"netns", "exec", inside_, program};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string ShapedRoute::Report() const {
  const std::string ip = Ip;
  // RunShell merges stderr into the output, so a failing command puts its error text into the
  // report instead of failing it.
  return RunShell(ip + " netns exec " + inside_ + " ss -tmi state established").Output +
         RunShell(ip + " netns exec " + router_ + " tc -s qdisc show dev hub").Output;
}

}  // namespace morvantel::testing

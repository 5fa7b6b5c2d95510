/*
 * Finds the installed agent programs under the tests' source folder and moves the test process
 * into a network namespace of its own with loopback up. Both report trouble as a non-fatal gtest
 * failure and return an empty or false result, so the calling test decides whether to go on.
 */
#include "Support/OfflineAgents.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Support/TestPaths.h"

namespace morvantel::testing {

std::optional<std::filesystem::path> AgentProgram(const std::string& name) {
  const auto program = std::filesystem::path(TestsSourceDir()) / "Agents/node_modules/.bin" / name;
  // X_OK checks that the file exists and may be executed, not just that it is there.
  if (::access(program.c_str(), X_OK) == 0) return program;
  ADD_FAILURE() << "`" << name << "` is not installed: run scripts/agents, which installs the pinned agent "
                << "programs into tests/Agents/node_modules with npm ci.";
  return std::nullopt;
}

bool EnterOfflineNamespace() {
  // A new network namespace starts with loopback down, so it has to be raised below.
  if (::unshare(CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "cannot make a network namespace (" << std::strerror(errno)
                  << "): the agent program tests run as root, offline, in a namespace of their own";
    return false;
  }
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq request {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that setting IFF_UP keeps the others. The comma sequences the OR
  // before the write, and if the socket failed, neither ioctl runs.
  const bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(sock, SIOCSIFFLAGS, &request) == 0);
  if (sock >= 0) ::close(sock);
  if (!up) ADD_FAILURE() << "cannot bring loopback up in the new network namespace: " << std::strerror(errno);
  return up;
}

}  // namespace morvantel::testing

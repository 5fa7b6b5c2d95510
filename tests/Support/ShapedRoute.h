#pragma once
// A route of its own from a fresh network namespace to this one, through a router namespace whose way
// towards this one is shaped like a modem's uplink (`tc tbf`: a rate and how long a packet may queue). A
// program run inside (Command) reaches HubAddress, an address of this namespace, only through the router;
// the way back is not shaped. Connections from inside use cubic congestion control, as on most hosts.
//
// Needs root (network namespaces, veth, tc). The names carry this process's id and a counter, so that runs
// side by side never meet; the destructor removes both namespaces, and a new route first removes those of
// processes that are gone. Not thread-safe; made and destroyed on one thread.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace morvantel::testing {

class ShapedRoute {
 public:
  struct Shape {
    std::string Rate = "8mbit";
    std::chrono::milliseconds Queue{1000};  // the tbf's latency: the most a packet waits in the modem
  };

  // Why no route can be made here (not root, or `ip netns` refused); nothing when one can.
  static std::optional<std::string> WhyUnavailable();

  // Throws std::runtime_error naming the command that failed; what was made by then is removed.
  explicit ShapedRoute(Shape shape);
  ~ShapedRoute();
  ShapedRoute(const ShapedRoute&) = delete;
  ShapedRoute& operator=(const ShapedRoute&) = delete;

  const std::string& HubAddress() const noexcept { return hubAddress_; }
  // "ip" and the arguments that run `program` with `args` inside.
  std::vector<std::string> Command(const std::string& program, const std::vector<std::string>& args) const;
  static constexpr const char* Ip = "/usr/sbin/ip";
  // What `ss -tmi` tells of the TCP connections inside and of the modem's queue: where the bytes wait.
  std::string Report() const;

 private:
  void Remove() noexcept;

  std::string inside_, router_, hubLink_, hubAddress_;
};

}  // namespace morvantel::testing

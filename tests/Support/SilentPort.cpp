/*
 * Holds a loopback TCP socket that listens on a port the kernel picks but never accepts from it,
 * and builds URLs for that port. The socket closes when the object is destroyed.
 */
#include "Support/SilentPort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace morvantel::testing {

SilentPort::SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 lets the kernel choose, and getsockname writes the chosen port back into `address`. If
  // any step fails, sin_port stays 0, so port_ ends up 0.
  const bool listening = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                         ::listen(fd_, 16) == 0 &&
                         ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  EXPECT_TRUE(listening) << "cannot make a silent port: " << std::strerror(errno);
  port_ = ntohs(address.sin_port);
}

SilentPort::~SilentPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentPort::Url(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace morvantel::testing

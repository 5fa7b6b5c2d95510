#pragma once
// A TCP port on 127.0.0.1 whose connections the kernel completes (they wait in the listen queue) and that
// nothing ever reads or answers: a server that takes a TLS client's hello for the start of a plain request
// and waits for the rest.

#include <string>
#include <string_view>

namespace morvantel::testing {

class SilentPort {
 public:
  // Adds a test failure when the port cannot be made.
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  // "<scheme>://127.0.0.1:<port>"
  std::string Url(std::string_view scheme) const;

 private:
  int fd_;
  unsigned short port_ = 0;
};

}  // namespace morvantel::testing

#include "Morvantel.Cli.Core/Config/StandardError.h"

#include <cerrno>
#include <mutex>
#include <string>

#include <unistd.h>

namespace morvantel::core {

void WriteStandardErrorLine(std::string_view line) noexcept {
  static std::mutex writeMutex;
  try {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    std::lock_guard lock(writeMutex);
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t written = ::write(STDERR_FILENO, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  } catch (...) {
    // Only allocation can fail here; a warning that cannot be built is dropped.
  }
}

}  // namespace morvantel::core

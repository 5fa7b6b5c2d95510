/*
 * Pushes a whole buffer through write(2), one call after another, until every byte is out or an
 * error other than EINTR stops it, and reports how many bytes went.
 */
#include "Morvantel.Platform/Fs/WriteAll.h"

#include <unistd.h>

#include <cerrno>

namespace morvantel::platform::fs {

WriteAllResult WriteAll(int fd, std::string_view bytes) noexcept {
  WriteAllResult result;
  while (result.Written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + result.Written, bytes.size() - result.Written);
    if (n < 0) {
      // A call that fails with EINTR wrote nothing, so it is tried again from the same offset.
      if (errno == EINTR) continue;
      result.Error = errno;
      break;
    }
    result.Written += static_cast<std::size_t>(n);
  }
  return result;
}

}  // namespace morvantel::platform::fs

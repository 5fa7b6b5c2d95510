/*
 * Closes the descriptor it held when it takes a different one, so resetting to the same number
 * keeps it open.
 */
#include "Morvantel.Platform/Fs/UniqueFd.h"

#include <unistd.h>

namespace morvantel::platform::fs {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace morvantel::platform::fs

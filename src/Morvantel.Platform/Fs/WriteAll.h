#pragma once
// Writing a whole buffer to a descriptor: the one loop behind every writer of files, logs and standard error.

#include <cstddef>
#include <string_view>

namespace morvantel::platform::fs {

struct WriteAllResult {
  // Bytes written: all of them unless Error is set.
  std::size_t Written = 0;
  // The errno of the write that failed; 0 when every byte was written.
  int Error = 0;
};

// Writes all of `bytes` to `fd` at its current offset: a short write goes on with the rest and EINTR is
// retried. Stops at the first other error (a non-blocking descriptor's EAGAIN included). Never throws.
WriteAllResult WriteAll(int fd, std::string_view bytes) noexcept;

}  // namespace morvantel::platform::fs

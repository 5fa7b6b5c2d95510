#pragma once
// Owns one file descriptor and closes it in its destructor. Move-only. -1 means "none".

#include <utility>

namespace morvantel::platform::fs {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives up ownership without closing; returns the descriptor (or -1).
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (if any) and takes `fd`. A close error is ignored: on Linux the descriptor is
  // gone even when close reports EINTR or EIO, so it is never retried.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace morvantel::platform::fs

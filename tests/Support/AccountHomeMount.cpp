#include "Support/AccountHomeMount.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "Morvantel.Cli.Core/PlatformFacts.h"

namespace morvantel::testing {

AccountHomeMount::AccountHomeMount() : home_(core::AccountHomeFolder()) {
  const char* step = "the account has no home folder";
  if (!home_.empty()) {
    step = "unshare(CLONE_NEWNS)";
    if (::unshare(CLONE_NEWNS) == 0) {
      // Private first: a bind mount must not reach the mount namespace the test was started in.
      step = "making the mounts private";
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        step = "the bind mount";
        mounted_ = ::mount(folder_.Path().c_str(), home_.c_str(), nullptr, MS_BIND, nullptr) == 0;
      }
    }
  }
  if (!mounted_)
    ADD_FAILURE() << "cannot put a folder in place of the account's home '" << home_.string() << "' (" << step
                  << ": " << std::strerror(errno)
                  << "): the test runs as root, in a mount namespace of its own";
}

AccountHomeMount::~AccountHomeMount() {
  if (mounted_) ::umount2(home_.c_str(), MNT_DETACH);
}

}  // namespace morvantel::testing

#pragma once
// A folder of the test's own in place of the account's home folder (the passwd entry's, which the daemon
// falls back on when HOME is not an absolute path), so that a daemon started from the test edits nothing of
// the real user's. It lives in a mount namespace of the calling thread's own, which the programs it starts
// inherit; the mount goes with the object. Making one needs root, as the agent program tests do.

#include <filesystem>

#include "Support/TempDir.h"

namespace morvantel::testing {

class AccountHomeMount {
 public:
  // Adds a test failure when the mount cannot be made; Mounted() then says so.
  AccountHomeMount();
  ~AccountHomeMount();
  AccountHomeMount(const AccountHomeMount&) = delete;
  AccountHomeMount& operator=(const AccountHomeMount&) = delete;

  bool Mounted() const noexcept { return mounted_; }
  // The account's home folder as the daemon sees it, and the test's folder that stands in for it.
  const std::filesystem::path& Home() const noexcept { return home_; }
  const std::filesystem::path& Folder() const noexcept { return folder_.Path(); }

 private:
  TempDir folder_;
  std::filesystem::path home_;
  bool mounted_ = false;
};

}  // namespace morvantel::testing

#include "Morvantel.Cli.Core/PathHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace morvantel::core {
namespace {

bool IsRooted(const char* value) {
  return value != nullptr && value[0] == '/';
}

std::optional<std::string> PasswdHome() {
  long sizeHint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(sizeHint > 0 ? static_cast<std::size_t>(sizeHint) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
      return std::nullopt;
    return std::string(found->pw_dir);
  }
}

struct FixedConfigDir {
  std::mutex mutex;
  std::optional<std::string> value;
};

FixedConfigDir& ConfigDirState() {
  static FixedConfigDir state;
  return state;
}

}  // namespace

std::string PathHelpers::HomeDirectory() {
  // A blank or relative value never starts with "/", so one test covers them. The profile folder would be
  // `$HOME` only when that is absolute, which is excluded here, so it is the passwd entry.
  const char* home = std::getenv("HOME");
  if (IsRooted(home)) return home;
  return PasswdHome().value_or("/");
}

std::string PathHelpers::ConfigDir() {
  auto& state = ConfigDirState();
  std::lock_guard lock(state.mutex);
  if (!state.value) {
    if (const char* overridden = std::getenv("MORVANTEL_CONFIG_DIR")) {
      state.value = overridden;
    } else {
      state.value = (std::filesystem::path(HomeDirectory()) / ".config" / "morvantel").string();
    }
  }
  return *state.value;
}

void PathHelpers::ResetForTests() {
  auto& state = ConfigDirState();
  std::lock_guard lock(state.mutex);
  state.value.reset();
}

}  // namespace morvantel::core

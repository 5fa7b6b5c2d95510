/*
 * Reads facts about the host and the current user anew at each call, from the environment, the
 * passwd database, gethostname and uname; PlatformFacts::Read calls the four fact functions once
 * to fill one struct. Passwd lookups copy the name and home out of a local scratch buffer, and the
 * two home-folder functions try HOME and passwd in opposite orders.
 */
#include "Morvantel.Cli.Core/PlatformFacts.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include <limits.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace morvantel::core {
namespace {

// The passwd entry's fields we use, copied out of getpwuid_r's buffer.
struct PasswdEntry {
  std::string Name;
  std::string Home;
};

std::optional<PasswdEntry> ReadPasswdEntry(uid_t user) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the buffer was too small, so it doubles and the lookup retries (1024, 2048,
    // 4096 and so on) until the call fits or the size reaches 1 << 20 bytes, after which ERANGE
    // falls through and yields no entry.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr) return std::nullopt;
    return PasswdEntry{entry.pw_name != nullptr ? entry.pw_name : "",
                       entry.pw_dir != nullptr ? entry.pw_dir : ""};
  }
}

std::string EnvironmentOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

PlatformFacts PlatformFacts::Read() {
  return PlatformFacts{CurrentUserName(), CurrentMachineName(), UserProfileFolder(), PlatformDescription()};
}

std::filesystem::path UserProfileFolder() {
  const std::string home = EnvironmentOrEmpty("HOME");
  if (!home.empty() && home.front() == '/') return home;
  if (auto entry = ReadPasswdEntry(::geteuid()); entry && !entry->Home.empty()) return entry->Home;
  return {};
}

std::filesystem::path AccountHomeFolder() {
  if (auto entry = ReadPasswdEntry(::getuid()); entry && !entry->Home.empty()) return entry->Home;
  const std::string home = EnvironmentOrEmpty("HOME");
  if (!home.empty() && home.front() == '/') return home;
  return {};
}

std::string CurrentUserName() {
  if (auto entry = ReadPasswdEntry(::geteuid()); entry && !entry->Name.empty()) return entry->Name;
  if (std::string user = EnvironmentOrEmpty("USER"); !user.empty()) return user;
  return EnvironmentOrEmpty("LOGNAME");
}

std::string CurrentMachineName() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing one byte less than the array keeps its last zero, so the text stays terminated even
  // when the name fills the buffer; "alpha.beta" becomes "alpha", and a name without a dot stays
  // whole because find returns npos.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  std::string host(name);
  return host.substr(0, host.find('.'));
}

std::string ArchitectureName(std::string_view machine) {
  if (machine == "x86_64" || machine == "amd64") return "X64";
  // Matches i386, i486, i586 and i686 only: four characters, a digit from 3 to 6 in second place,
  // then "86"; "i786" falls through unchanged.
  if (machine.size() == 4 && machine.front() == 'i' && machine.substr(2) == "86" && machine[1] >= '3' &&
      machine[1] <= '6')
    return "X86";
  if (machine == "aarch64" || machine == "arm64" || machine == "aarch64_be") return "Arm64";
  // Tested after the Arm64 names, since "arm64" also starts with "arm".
  if (machine.starts_with("arm")) return "Arm";
  if (machine == "s390x") return "S390x";
  if (machine == "ppc64le") return "Ppc64le";
  if (machine == "loongarch64") return "LoongArch64";
  if (machine == "riscv64") return "RiscV64";
  return std::string(machine);
}

std::string PlatformDescription() {
  utsname names{};
  if (::uname(&names) != 0) return {};
  std::string text = names.sysname;
  text.append(" ").append(names.release).append(" ").append(names.version);
  text.append(" ").append(ArchitectureName(names.machine));
  return text;
}

}  // namespace morvantel::core

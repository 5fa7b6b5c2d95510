#pragma once
// What the daemon learns about the machine and the user it runs as. Each fact is read afresh at each call
// (the environment and the host name may change); `PlatformFacts::Read` gathers them once for code that
// wants one consistent set, and tests build the struct by hand.

#include <filesystem>
#include <string>
#include <string_view>

namespace morvantel::core {

struct PlatformFacts {
  std::string UserName;                 // empty when unknown
  std::string MachineName;              // empty when unknown
  std::filesystem::path ProfileFolder;  // empty when unknown
  std::string Platform;                 // e.g. "Linux 6.1.0-18-amd64 #1 SMP PREEMPT_DYNAMIC ... X64"

  static PlatformFacts Read();
};

// The user's profile folder: HOME when it is an absolute path, otherwise the home folder of the passwd entry
// of the effective user; empty when neither gives one. It is not the tool's configuration folder.
std::filesystem::path UserProfileFolder();

// The account's own home folder, whatever HOME says: the home folder of the passwd entry of the real user id.
// HOME (when it is an absolute path) only when the account has no passwd entry with a home folder; empty when
// neither gives one. What must not move with a changed HOME (the per-name daemon locks) lives below it.
std::filesystem::path AccountHomeFolder();

// The effective user's login name from the passwd entry, else USER, else LOGNAME; empty when none is set.
std::string CurrentUserName();

// The host name up to its first "."; empty when the system gives none.
std::string CurrentMachineName();

// The system's description (kernel name, release and version, blank-separated) and, after one blank, the
// processor architecture as `ArchitectureName` spells it.
std::string PlatformDescription();

// The architecture name for a `uname` machine string: "X64" for x86_64, "X86" for i386 to i686, "Arm64" for
// aarch64/arm64, "Arm" for 32-bit ARM, "S390x", "Ppc64le", "LoongArch64", "RiscV64"; other strings unchanged.
std::string ArchitectureName(std::string_view machine);

}  // namespace morvantel::core

#pragma once
// The outcome of profile selection: which server URL and profile this process works against.

#include <optional>
#include <string>

#include "Morvantel.Cli.Core/Config/Profile.h"

namespace morvantel::core {

// An immutable value with member-wise equality.
struct ResolvedProfile {
  // Without trailing "/"; nothing when no URL could be chosen.
  std::optional<std::string> ServerUrl;
  // Nothing when the URL came straight from the command line or the environment, or nothing was found.
  std::optional<std::string> ProfileName;
  // The chosen profile, whose `Daemon` settings the daemon applies; nothing also when the profile entry was
  // JSON null.
  std::optional<core::Profile> Profile;
  // One line for the user (printed after "Warning: "), or nothing.
  std::optional<std::string> Warning;

  bool operator==(const ResolvedProfile&) const = default;
};

}  // namespace morvantel::core

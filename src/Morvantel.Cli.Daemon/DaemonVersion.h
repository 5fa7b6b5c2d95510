#pragma once
// The version the daemon reports: the one this build was configured with (the MORVANTEL_VERSION cache
// setting: a release version, possibly followed by "+" and build metadata), or "unknown".

#include <string>
#include <string_view>

namespace morvantel::daemon {

// The version of this build, or "unknown" when the build was configured without one.
std::string ResolveDaemonVersion();

// `buildVersion`, or "unknown" when it is empty or blank.
std::string ResolveDaemonVersion(std::string_view buildVersion);

}  // namespace morvantel::daemon

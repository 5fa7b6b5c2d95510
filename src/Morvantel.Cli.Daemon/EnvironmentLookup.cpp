/*
 * Reads one process environment variable with getenv and copies its value, giving nothing when the
 * variable is unset.
 */
#include "Morvantel.Cli.Daemon/EnvironmentLookup.h"

#include <cstdlib>

namespace morvantel::daemon {

std::optional<std::string> ReadProcessEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace morvantel::daemon

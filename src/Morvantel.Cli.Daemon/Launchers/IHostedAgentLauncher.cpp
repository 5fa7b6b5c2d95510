/*
 * Refuses an option-like model or effort with a LaunchArgumentError naming the field.
 */
#include "Morvantel.Cli.Daemon/Launchers/IHostedAgentLauncher.h"

#include <fmt/format.h>

namespace morvantel::daemon {

void RefuseOptionLikeValue(std::string_view name, const std::optional<std::string>& value) {
  // An absent or empty value passes; Model `-x` gives "Model must not start with '-'".
  if (value && value->starts_with('-')) {
    throw LaunchArgumentError(fmt::format("{} must not start with '-'", name));
  }
}

}  // namespace morvantel::daemon

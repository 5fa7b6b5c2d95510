/*
 * Forwards to the platform's log escaping, so callers here depend only on this header.
 */
#include "Morvantel.Cli.Daemon/Services/LogSafeText.h"

#include "Morvantel.Platform/Logging/LogFormatting.h"

namespace morvantel::daemon {

std::string LogSafeText(std::string_view text) {
  return platform::logging::LogEscaped(text);
}

}  // namespace morvantel::daemon

/*
 * Forwards to LogEscaped, so text kept for later is escaped exactly like template values.
 */
#include "Morvantel.Platform/Logging/LogSafeText.h"

#include "Morvantel.Platform/Logging/LogFormatting.h"

namespace morvantel::platform::logging {

std::string LogSafeText(std::string_view text) {
  return platform::logging::LogEscaped(text);
}

}  // namespace morvantel::platform::logging

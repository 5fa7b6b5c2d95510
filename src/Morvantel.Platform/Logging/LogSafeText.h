#pragma once
// Text from outside made safe to put into one log line. The logging facade already escapes every template
// value this way (see LogEscaped in Morvantel.Platform/Logging/LogFormatting.h); this is for text that is
// kept before it is logged.
#include <string>
#include <string_view>

namespace morvantel::platform::logging {

std::string LogSafeText(std::string_view text);

}  // namespace morvantel::platform::logging

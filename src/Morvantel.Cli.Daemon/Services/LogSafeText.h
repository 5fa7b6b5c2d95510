#pragma once
// Text that came from the server, made safe to put into one log line: CR and LF become the two-character
// escapes "\r" and "\n".
#include <string>
#include <string_view>

namespace morvantel::daemon {

std::string LogSafeText(std::string_view text);

}  // namespace morvantel::daemon

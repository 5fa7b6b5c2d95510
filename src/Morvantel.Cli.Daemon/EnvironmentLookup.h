#pragma once
// How the daemon's start-up reads environment variables: through a function, so tests hand in their own
// values and never change the process environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvantel::daemon {

// The value of one variable; nothing when it is unset. A variable set to empty text gives "".
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read afresh at each call.
std::optional<std::string> ReadProcessEnvironment(std::string_view name);

}  // namespace morvantel::daemon

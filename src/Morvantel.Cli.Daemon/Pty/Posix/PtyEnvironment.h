#pragma once
// The environment of a program started under a pseudo terminal: the daemon's, adjusted for agents.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvantel::daemon {

// `inherited` with TERM set to xterm-256color (replacing an inherited TERM), the removed variables dropped,
// then each of `additions` replacing the entry of the same name or appended; so an addition may set TERM or
// bring a removed name back. Names are case-sensitive; entries keep their order. Throws PtySpawnError for an
// addition whose name is empty or contains "=" (it would set some other variable).
std::vector<std::string> BuildPtyEnvironment(
    const std::vector<std::string_view>& inherited,
    const std::optional<std::map<std::string, std::string>>& additions);

}  // namespace morvantel::daemon

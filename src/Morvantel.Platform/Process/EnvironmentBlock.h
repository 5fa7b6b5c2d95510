#pragma once
// The environment of a child, built as an explicit list of "NAME=value" entries; the daemon's own
// environment is never changed (setenv is not thread-safe, and one child's variables are not another's).

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvantel::platform::process {

// The daemon's current environment as "NAME=value" entries, in order. Read it on one thread while nothing
// changes the environment.
std::vector<std::string_view> CurrentEnvironment();

// `inherited` without entries lacking "=" (no variable a program can read) and without the `removed` names,
// then each of `set` in order replacing the entry of the same name in place or appended. Names are
// case-sensitive. Throws SpawnError for a name in `set` that is empty or contains "=" (it would set some
// other variable).
std::vector<std::string> BuildEnvironmentBlock(const std::vector<std::string_view>& inherited,
                                               std::span<const std::string_view> removed,
                                               std::span<const std::pair<std::string, std::string>> set);

}  // namespace morvantel::platform::process

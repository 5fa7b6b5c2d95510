#pragma once
// Finds the program file a command names: the one lookup behind every child the daemon starts and behind
// the start-up check of which agent programs exist. It runs in the daemon, never in the child: there an
// empty or relative PATH entry would mean the agent's worktree, and a file of that name committed to the
// repository would run instead of the real program.

#include <filesystem>
#include <optional>
#include <string_view>

namespace morvantel::platform::process {

// A command containing "/" is a path, made absolute against `currentDirectory` (the daemon's, not the
// child's) and returned whether or not it exists; the start then reports what is wrong with it. Any other
// command is looked up in `searchPath` (the value of PATH; none when absent), entry by entry, skipping empty
// and relative entries, for the first executable regular file. Nothing when none is found or the command is
// empty.
std::optional<std::filesystem::path> ResolveCommand(std::string_view command,
                                                    std::optional<std::string_view> searchPath,
                                                    const std::filesystem::path& currentDirectory);

// A regular file (after following links) that this process may execute, judged by its effective ids as the
// exec will be. Never throws.
bool IsExecutableFile(const std::filesystem::path& path) noexcept;

}  // namespace morvantel::platform::process

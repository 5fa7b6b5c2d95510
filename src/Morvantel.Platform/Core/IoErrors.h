#pragma once
// IoError messages that name the operation and the path with the system's text for errno, never content.

#include <filesystem>
#include <string>
#include <string_view>

namespace morvantel::platform {

// The system's text for an errno value ("No such file or directory"). Thread-safe.
std::string ErrnoText(int errorNumber);

// Throws IoError("<operation> '<path>': <errno text>"), e.g. ThrowIoError("Cannot open", path, ENOENT)
// gives "Cannot open '/x/y': No such file or directory".
[[noreturn]] void ThrowIoError(std::string_view operation, const std::filesystem::path& path,
                               int errorNumber);

// Throws IoError("<operation>: <errno text>").
[[noreturn]] void ThrowIoError(std::string_view operation, int errorNumber);

}  // namespace morvantel::platform

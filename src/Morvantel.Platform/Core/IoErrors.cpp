/*
 * Builds IoError messages from an operation, an optional path and the system's text for an errno
 * value, then throws them.
 */
#include "Morvantel.Platform/Core/IoErrors.h"

#include <system_error>

#include <fmt/format.h>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::platform {

std::string ErrnoText(int errorNumber) {
  // The generic category gives the POSIX meaning of the errno value.
  return std::generic_category().message(errorNumber);
}

void ThrowIoError(std::string_view operation, const std::filesystem::path& path, int errorNumber) {
  throw IoError(fmt::format("{} '{}': {}", operation, path.string(), ErrnoText(errorNumber)));
}

void ThrowIoError(std::string_view operation, int errorNumber) {
  throw IoError(fmt::format("{}: {}", operation, ErrnoText(errorNumber)));
}

}  // namespace morvantel::platform

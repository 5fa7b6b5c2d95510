/*
 * Prints a failed invariant's expression and source place to stderr, then aborts.
 */
#include "Morvantel.Platform/Core/Invariant.h"

#include <cstdio>
#include <cstdlib>

namespace morvantel::platform {

void InvariantFailed(const char* expression, std::source_location where) noexcept {
  std::fprintf(stderr, "invariant failed: %s at %s:%u (%s)\n", expression, where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name());
  // Flushed first, because abort does not flush stdio streams.
  std::fflush(stderr);
  std::abort();
}

}  // namespace morvantel::platform

#pragma once
// Invariants hold in release builds too: a broken one names the expression and the place, then aborts.
// They guard what must never happen (a buffer over its limit, a second writer), never user input.

#include <source_location>

namespace morvantel::platform {

[[noreturn]] void InvariantFailed(const char* expression,
                                  std::source_location where = std::source_location::current()) noexcept;

}  // namespace morvantel::platform

#define MORVANTEL_INVARIANT(expr) \
  ((expr) ? static_cast<void>(0) : ::morvantel::platform::InvariantFailed(#expr))

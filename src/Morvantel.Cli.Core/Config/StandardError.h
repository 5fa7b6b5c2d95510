#pragma once
// Warning lines for the user on standard error. They never go to the log. Components that print them take a
// `StandardErrorWriter` so tests can collect the exact lines; the default writes to fd 2.

#include <functional>
#include <string_view>

namespace morvantel::core {

// Receives one line without its line break. Called on the thread that reports; must not throw.
using StandardErrorWriter = std::function<void(std::string_view line)>;

// Writes `line` and "\n" to fd 2 in one write loop, under a process-wide lock so lines of different threads
// never interleave, and returns once the bytes are handed to the system (stderr is unbuffered). A failed
// write (closed stream) is dropped. Thread-safe; never throws.
void WriteStandardErrorLine(std::string_view line) noexcept;

}  // namespace morvantel::core

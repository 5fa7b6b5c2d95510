#pragma once
// Random names for files that must not collide with anything another process or another launch makes.

#include <string>

namespace morvantel::core {

// A new random (version 4) GUID as 32 lower-case hexadecimal digits without separators. Drawn from the
// kernel's generator; throws IoError only when the kernel refuses it. Thread-safe.
std::string NewGuidHex();

}  // namespace morvantel::core

#pragma once
// The keys the server can press in an agent's terminal by name, and the bytes a terminal sends for each.
// Names are compared exactly (case-sensitive): "Enter" is a key, "enter" is not.
// A fixed table, read from any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace morvantel::daemon {

class SpecialKeyMap {
 public:
  // "Tab" 09, "CtrlC" 03, "Enter" 0D, "Escape" 1B, "ArrowUp" ESC [ A, "ArrowDown" ESC [ B,
  // "ShiftTab" ESC [ Z (back-tab). Empty for any other name and for none: nothing is to be written.
  // The bytes are static.
  static std::span<const std::byte> ToBytes(std::optional<std::string_view> keyName) noexcept;
};

}  // namespace morvantel::daemon

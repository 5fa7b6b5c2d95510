/*
 * Maps a key name to its bytes by a linear, exact search of a fixed table. An unknown name or none
 * gives an empty span.
 */
#include "Morvantel.Cli.Daemon/Agents/SpecialKeyMap.h"

#include <array>

namespace morvantel::daemon {

namespace {

struct Key {
  std::string_view Name;
  std::string_view Bytes;
};

constexpr std::array<Key, 7> Keys{{
    {"Tab", "\x09"},
    {"CtrlC", "\x03"},
    {"Enter", "\x0D"},
    {"Escape", "\x1B"},
    {"ArrowUp", "\x1B[A"},
    {"ArrowDown", "\x1B[B"},
    {"ShiftTab", "\x1B[Z"},
}};

}  // namespace

std::span<const std::byte> SpecialKeyMap::ToBytes(std::optional<std::string_view> keyName) noexcept {
  if (!keyName) return {};
  for (const Key& key : Keys) {
    // The span views the table's literal, which has static storage, so the caller may keep it
    // without a copy.
    if (key.Name == *keyName) return {reinterpret_cast<const std::byte*>(key.Bytes.data()), key.Bytes.size()};
  }
  return {};
}

}  // namespace morvantel::daemon

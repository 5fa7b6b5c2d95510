/*
 * Builds a child's environment as owned strings without touching the process's own.
 * CurrentEnvironment views environ's entries, and BuildEnvironmentBlock filters those views and
 * applies the overrides. The views point into environ's strings, so the block is built while
 * nothing changes the environment.
 */
#include "Morvantel.Platform/Process/EnvironmentBlock.h"

#include <unistd.h>

#include <algorithm>

#include "Morvantel.Platform/Process/SpawnError.h"

extern char** environ;

namespace morvantel::platform::process {
namespace {

// A name is everything before the first "=", so "A=b=c" is named "A".
std::string_view NameOf(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string_view> CurrentEnvironment() {
  std::vector<std::string_view> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::vector<std::string> BuildEnvironmentBlock(const std::vector<std::string_view>& inherited,
                                               std::span<const std::string_view> removed,
                                               std::span<const std::pair<std::string, std::string>> set) {
  // Every name is checked before anything is built, so a bad name throws without leaving a partial
  // block.
  for (const auto& [name, value] : set) {
    if (name.empty() || name.find('=') != std::string::npos)
      throw SpawnError("invalid environment variable name: \"" + name + "\"");
  }
  std::vector<std::string> block;
  block.reserve(inherited.size() + set.size());
  for (std::string_view entry : inherited) {
    if (entry.find('=') == std::string_view::npos) continue;
    if (std::find(removed.begin(), removed.end(), NameOf(entry)) != removed.end()) continue;
    block.emplace_back(entry);
  }
  for (const auto& [name, value] : set) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    // A name repeated in `set` finds its own earlier entry, so the last value wins at the first
    // value's position.
    auto existing =
        std::find_if(block.begin(), block.end(), [&](const std::string& e) { return NameOf(e) == name; });
    if (existing != block.end()) {
      *existing = std::move(entry);
    } else {
      block.push_back(std::move(entry));
    }
  }
  return block;
}

}  // namespace morvantel::platform::process

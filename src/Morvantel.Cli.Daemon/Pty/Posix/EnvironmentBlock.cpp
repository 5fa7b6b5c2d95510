/*
 * Builds the NAME=value entries a started program receives. It keeps the inherited entries except
 * those without "=" or named in kPtyRemovedVariables, then sets TERM, then applies each addition;
 * a later setting replaces an earlier entry of the same name. Bad addition names throw
 * PtySpawnError before any entry is built.
 */
#include "Morvantel.Cli.Daemon/Pty/Posix/EnvironmentBlock.h"

#include <unistd.h>
#include <algorithm>

#include "Morvantel.Cli.Daemon/Pty/IPtyProcessFactory.h"
#include "Morvantel.Cli.Daemon/Pty/PtyOptions.h"

extern char** environ;

namespace morvantel::daemon {

namespace {

// Everything before the first '='; for an entry without one, find gives npos and the whole text is
// returned.
std::string_view NameOf(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

void Set(std::vector<std::string>& block, std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  // Linear search, and the replacement stays in place: an inherited PATH overridden by an addition
  // keeps its position.
  auto existing =
      std::find_if(block.begin(), block.end(), [&](const std::string& e) { return NameOf(e) == name; });
  if (existing != block.end()) {
    *existing = std::move(entry);
  } else {
    block.push_back(std::move(entry));
  }
}

}  // namespace

std::vector<std::string_view> CurrentEnvironment() {
  std::vector<std::string_view> entries;
  // A null environ yields an empty list.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::vector<std::string> BuildEnvironmentBlock(
    const std::vector<std::string_view>& inherited,
    const std::optional<std::map<std::string, std::string>>& additions) {
  if (additions) {
    for (const auto& [name, value] : *additions) {
      // An empty name, or one holding '=', would be read back as a different variable.
      if (name.empty() || name.find('=') != std::string::npos)
        throw PtySpawnError("invalid environment variable name: \"" + name + "\"");
    }
  }
  std::vector<std::string> block;
  // The extra slot is for TERM.
  block.reserve(inherited.size() + 1 + (additions ? additions->size() : 0));
  for (std::string_view entry : inherited) {
    // An entry without "=" is no variable a program can read.
    if (entry.find('=') == std::string_view::npos) continue;
    const auto name = NameOf(entry);
    if (std::find(kPtyRemovedVariables.begin(), kPtyRemovedVariables.end(), name) !=
        kPtyRemovedVariables.end())
      continue;
    block.emplace_back(entry);
  }
  Set(block, "TERM", kPtyTerminalType);
  if (additions) {
    // Applied after TERM, so an addition named TERM wins.
    for (const auto& [name, value] : *additions) Set(block, name, value);
  }
  return block;
}

}  // namespace morvantel::daemon

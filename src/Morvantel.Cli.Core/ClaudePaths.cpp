/*
 * Builds the Claude Code folder paths by plain text joining, from a home directory given once or
 * taken from PathHelpers on first use.
 */
#include "Morvantel.Cli.Core/ClaudePaths.h"

#include <utility>

#include "Morvantel.Cli.Core/PathHelpers.h"

namespace morvantel::core {
namespace {

std::string Join(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  // Adds "/" only when missing, so "/home/me/" and "/home/me" both give "/home/me/.claude"; an
  // empty folder gives "/.claude".
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

}  // namespace

ClaudePaths::ClaudePaths(std::string homeDirectory)
    : claudeDir_(Join(homeDirectory, ".claude")), projectsDir_(Join(claudeDir_, "projects")) {}

const ClaudePaths& ClaudePaths::Default() {
  static const ClaudePaths paths(PathHelpers::HomeDirectory());
  return paths;
}

std::string ClaudePaths::ProjectDir(std::string_view directory) const {
  return Join(projectsDir_, PathToHash(directory));
}

std::string ClaudePaths::PathToHash(std::string_view path) {
  std::string hash(path);
  // All four characters map to "-", so the pass order never changes the result: C:\repo gives
  // C--repo.
  for (char from : {'\\', '/', '.', ':'}) {
    for (char& c : hash) {
      if (c == from) c = '-';
    }
  }
  return hash;
}

}  // namespace morvantel::core

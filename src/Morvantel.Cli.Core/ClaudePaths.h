#pragma once
// Where Claude Code keeps its per-folder project data: "<home>/.claude/projects/<hash of the folder>". The
// launcher links a worktree's project folder to its source repository's, and the judge reads transcripts
// from there. Paths are text; only "/" separates.

#include <string>
#include <string_view>

namespace morvantel::core {

class ClaudePaths {
 public:
  explicit ClaudePaths(std::string homeDirectory);

  // The paths under the home directory that `PathHelpers::HomeDirectory` gave at the first call; kept for the
  // life of the process. Thread-safe.
  static const ClaudePaths& Default();

  const std::string& ClaudeDir() const noexcept { return claudeDir_; }
  const std::string& ProjectsDir() const noexcept { return projectsDir_; }
  // The folder in which Claude Code keeps the transcripts of the working folder `directory`.
  std::string ProjectDir(std::string_view directory) const;

  // `path` with every "\", then "/", then ".", then ":" replaced by "-"; nothing else changes
  // ("/home/me/my.repo" gives "-home-me-my-repo").
  static std::string PathToHash(std::string_view path);

 private:
  std::string claudeDir_;
  std::string projectsDir_;
};

}  // namespace morvantel::core

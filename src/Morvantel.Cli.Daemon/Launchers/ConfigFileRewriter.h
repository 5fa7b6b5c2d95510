#pragma once
// Rewrites a configuration file that the agent programs (and the user) write too: `~/.claude.json`,
// Codex's `config.toml`, a worktree's Claude settings.
//
// Promises:
// - Readers see the old file or the new one: the content goes to "<target>.tmp-<pid>-<32 hex>" beside the
//   real file (created exclusively, never through a link), is fsynced and renamed over it, and the folder
//   is fsynced after the rename.
// - A temporary file of that exact shape left by a process that is gone (a daemon killed mid-write: a full
//   copy of the user's file) is removed at the next rewrite; one whose process still lives is left alone.
// - Only a regular file is read or replaced: anything else at the target (a FIFO, which would block the
//   read forever, a device, a folder) is refused with IoError and left as it is.
// - A symbolic link at the target (a dotfile kept in a dotfiles repository) is followed: the file it points
//   to is replaced and the link stays.
// - The file keeps its mode (0600 stays 0600); a new file gets `NewFileMode`.
// - No change by another program is lost: just before the rename the file is read again, and when it
//   differs from what the edit started from, the edit is thrown away and made again on the new content.
//   (A write that lands between that check and the rename can still be lost; no lock excludes the other
//   programs.)
// Blocking file work; not thread-safe for one target (callers hold their process-wide lock).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace morvantel::daemon {

struct ConfigRewriteOptions {
  mode_t NewFileMode = 0600;
  // How often an edit is made again after another program changed the file meanwhile.
  int MaxAttempts = 8;
  // Called after the temporary file is written and before the re-check: tests change the file here.
  std::function<void()> BeforeReplace;
};

// The edit: given the current bytes (nothing when the file does not exist), the new bytes, or nothing to
// leave the file alone. It may throw; the error leaves the rewrite and the file is untouched.
using ConfigEdit = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;

class ConfigFileRewriter {
 public:
  ConfigFileRewriter() = delete;

  // Answers whether the file was replaced. Throws IoError when it cannot be read or replaced, or when it
  // kept changing for `MaxAttempts` tries; a temporary file never stays behind.
  static bool Rewrite(const std::filesystem::path& target, const ConfigEdit& edit,
                      const ConfigRewriteOptions& options = {});

  // Replaces the file with `content` (the same steps without the re-check).
  static void Replace(const std::filesystem::path& target, std::string_view content,
                      const ConfigRewriteOptions& options = {});
};

}  // namespace morvantel::daemon

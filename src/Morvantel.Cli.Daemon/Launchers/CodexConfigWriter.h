#pragma once
// Marks a worktree trusted in Codex's user configuration (`config.toml`): the table `projects`, in it the
// table keyed by the worktree path, in it `trust_level = "trusted"`.
//
// The user's file is edited, not regenerated: when the entry is new, its table is appended to the file's
// text; when only the value differs, just that value's text is replaced. Comments, order and layout therefore
// survive. Every candidate text is parsed back and must equal the intended document before it replaces the
// file; when no edit of the text does, the whole document is written out by the TOML library (comments are
// lost then, values never). Keys that TOML cannot hold literally are written escaped.
//
// Blocking file work, run off the loop (the launcher's preparation runs on the worker pool); keeps nothing
// between calls, and TrustWorktree holds the process-wide lock around the user's file while it edits it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Morvantel.Cli.Daemon/Launchers/ConfigFileRewriter.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

class CodexConfigWriter {
 public:
  CodexConfigWriter() = delete;

  // Under the process-wide Codex configuration lock. Never throws: a file that cannot be read or parsed is
  // left untouched ("Failed to parse {Path}; aborting pre-trust"), a failed write leaves the old file
  // ("Failed to write {Path}; pre-trust not persisted"), both warnings through `logger`.
  static void TrustWorktree(const std::filesystem::path& configFile, const std::string& worktreePath,
                            const platform::logging::Logger& logger,
                            const ConfigRewriteOptions& options = {});

  // The file's new text with the worktree trusted, or nothing when it already is. Throws TomlParseError for a
  // text that is not TOML, and IoError when no text that parses back as intended could be made.
  static std::optional<std::string> WithTrustedWorktree(const std::string& text,
                                                        const std::string& worktreePath);

  // `text` as a TOML basic string, quotes included.
  static std::string QuoteKey(std::string_view text);
};

class TomlParseError : public platform::MorvantelError {
 public:
  using MorvantelError::MorvantelError;
};

}  // namespace morvantel::daemon

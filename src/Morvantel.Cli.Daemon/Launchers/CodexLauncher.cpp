/*
 * Checks and prepares a worktree for a Codex agent, and builds that agent's command line. Prepare
 * first copies the source repository's `.codex` folder into the worktree, then looks for the
 * tool's hooks for every required event, in the worktree's `hooks.json` and then in the user's. It
 * throws only when neither file has them, and afterwards marks the worktree trusted in
 * `config.toml`. Overlay and trust failures are logged and the launch goes on. BuildArgs does not
 * depend on Prepare and only reads the context.
 */
#include "Morvantel.Cli.Daemon/Launchers/CodexLauncher.h"

#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "Morvantel.Cli.Core/CodexHooksParser.h"
#include "Morvantel.Cli.Core/InvariantText.h"
#include "Morvantel.Cli.Core/PathHelpers.h"
#include "Morvantel.Cli.Daemon/Launchers/CodexConfigWriter.h"
#include "Morvantel.Cli.Daemon/Launchers/FileSystemOverlay.h"
#include "Morvantel.Platform/Fs/Files.h"
#include "Morvantel.Platform/Fs/OwnedFolder.h"
#include "Morvantel.Platform/Json/JsonReader.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using core::EqualsIgnoringAsciiCase;
using core::NonEmpty;

// The Claude launcher logs an event of the same name; the event keeps its name, the code tells them apart.
namespace codex_events {
MORVANTEL_LOG_METHOD(LogOverlayFailed, Warning,
                     "Failed to overlay .codex settings for agent {AgentId} (continuing)", std::string_view);
MORVANTEL_LOG_METHOD(LogTrustFailed, Warning, "Failed to pre-trust worktree for agent {AgentId} (continuing)",
                     std::string_view);
// The count comes before the agent id, the same order as the placeholders and as the arguments
// passed in Prepare.
MORVANTEL_LOG_METHOD(
    LogToolsIgnoredForCodex, Debug,
    "Tools array of length {Count} ignored for vendor=codex (no allowlist concept) — agent {AgentId}",
    std::int64_t, std::string_view);
}  // namespace codex_events

}  // namespace

CodexHooksNotInstalledException::CodexHooksNotInstalledException()
    : MorvantelError(
          "Codex hooks not installed. Run `morvantel plugin install --codex` (user scope) or `morvantel "
          "plugin "
          "install --codex --project` (project scope) and try again.") {}

CodexLauncher::CodexLauncher(const DaemonConfig& config, platform::logging::Logger logger,
                             CodexLauncherOptions options)
    : cliPath_(config.CodexPath), logger_(std::move(logger)), options_(std::move(options)) {}

// CODEX_HOME is read again at each call, so a change to the daemon's environment shows up at the
// next launch.
fs::path CodexLauncher::CodexHome() const {
  if (!options_.CodexHome.empty()) return options_.CodexHome;
  // An unset, empty or relative value, such as `codex`, falls through to `.codex` in the home
  // folder.
  if (const char* home = std::getenv("CODEX_HOME"); home != nullptr && home[0] == '/') return home;
  return fs::path(core::PathHelpers::HomeDirectory()) / ".codex";
}

bool CodexLauncher::HooksInstalledIn(const fs::path& file) noexcept {
  try {
    // Any exception from reading, such as a permission error, is turned into false here.
    return HooksInstalledInText(platform::fs::TryReadTextFile(file));
  } catch (...) {
    return false;
  }
}

bool CodexLauncher::HooksInstalledInText(const std::optional<std::string>& text) noexcept {
  try {
    if (!text) return false;
    // The byte-order mark is stripped so that a file saved with one still parses; invalid JSON
    // throws and gives false.
    const platform::json::JsonValue root = platform::json::ParseJson(platform::fs::StripUtf8Bom(*text));
    if (!root.IsObject()) return false;
    // The parser is given a vector of strings, so the array's views are copied into one.
    const std::vector<std::string> events(RequiredHookEvents.begin(), RequiredHookEvents.end());
    return core::CodexHooksParser::HasMorvantelHooksFor(root.AsObject(), events);
  } catch (...) {
    return false;
  }
}

void CodexLauncher::Prepare(const LauncherContext& context) {
  const fs::path worktree = context.Worktree.Path;
  try {
    // The copy never overwrites, so files already checked out stay as they are; a failure is only
    // logged because the hook check below decides the launch.
    FileSystemOverlay::OverlayDirectory(fs::path(context.SourceRepoPath) / ".codex",
                                        platform::fs::OwnedFolder(worktree), ".codex");
  } catch (...) {
    codex_events::LogOverlayFailed(logger_, std::current_exception(), context.AgentId);
  }
  const fs::path home = CodexHome();
  // The checkout's file is read without following a link: one to a FIFO or /dev/zero would never end.
  bool inWorktree = false;
  try {
    // A read error leaves inWorktree false, so the user's `hooks.json` is still consulted.
    inWorktree = HooksInstalledInText(platform::fs::OwnedFolder(worktree).TryRead(".codex/hooks.json"));
  } catch (...) {
  }
  // The user's file is read only when the worktree's file lacks the hooks.
  if (!inWorktree && !HooksInstalledIn(home / "hooks.json")) {
    throw CodexHooksNotInstalledException();
  }
  try {
    // Trust is best-effort: an error is logged and Prepare still returns normally.
    CodexConfigWriter::TrustWorktree(home / "config.toml", context.Worktree.Path, logger_, options_.Rewrite);
  } catch (...) {
    codex_events::LogTrustFailed(logger_, std::current_exception(), context.AgentId);
  }
  // A tools list that is absent or empty logs nothing; a non-empty one is only reported at debug
  // level.
  if (context.Tools && !context.Tools->empty()) {
    codex_events::LogToolsIgnoredForCodex(logger_, static_cast<std::int64_t>(context.Tools->size()),
                                          context.AgentId);
  }
}

LaunchArgs CodexLauncher::BuildArgs(const LauncherContext& context) const {
  // Both checks run before anything is built, so a model such as `-x` throws LaunchArgumentError
  // and no arguments are returned.
  RefuseOptionLikeValue("Model", context.Model);
  RefuseOptionLikeValue("Effort", context.Effort);
  LaunchArgs result;
  std::vector<std::string>& args = result.Args;
  args = {"--cd", context.Worktree.Path, "--sandbox", "workspace-write", "--ask-for-approval", "on-request"};
  // Without it the first agent starts a shared app server that outlives it, and every later agent's session
  // (and so its hooks) runs in there with the first agent's environment: its id and its daemon's bridge.
  args.insert(args.end(), {"-c", "features.daemon_auto_start=false"});
  if (NonEmpty(context.Model)) args.insert(args.end(), {"-m", *context.Model});
  // `auto`, in any letter case, adds no effort option at all.
  if (NonEmpty(context.Effort) && !EqualsIgnoringAsciiCase(*context.Effort, "auto")) {
    const std::string& effort = *context.Effort;
    // The value is read as a TOML string: a quote or backslash would end it or change it.
    for (char c : effort) {
      // Bytes below 0x20 include tab and newline; bytes of 0x80 and above, as in UTF-8 text, are
      // allowed.
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
        throw LaunchArgumentError("Effort must not contain quotes, backslashes or control characters");
      }
    }
    // Only `max`, in any letter case, is renamed: `MAX` gives `model_reasoning_effort="xhigh"`,
    // while `High` is passed on unchanged as `"High"`.
    const std::string value = EqualsIgnoringAsciiCase(effort, "max") ? "xhigh" : effort;
    args.insert(args.end(), {"-c", "model_reasoning_effort=\"" + value + "\""});
  }
  args.emplace_back("--no-alt-screen");
  // `--` makes a prompt that begins with `-` be read as the prompt; an empty prompt adds neither.
  if (!context.Prompt.empty()) args.insert(args.end(), {"--", context.Prompt});
  return result;
}

}  // namespace morvantel::daemon

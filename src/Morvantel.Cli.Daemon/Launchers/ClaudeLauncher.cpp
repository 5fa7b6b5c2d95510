#include "Morvantel.Cli.Daemon/Launchers/ClaudeLauncher.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Morvantel.Cli.Core/GuidText.h"
#include "Morvantel.Cli.Core/PathHelpers.h"
#include "Morvantel.Cli.Daemon/Launchers/FileSystemOverlay.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Fs/Files.h"
#include "Morvantel.Platform/Fs/OwnedFolder.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using core::NonEmpty;
using platform::JsonError;
using platform::fs::OwnedFolder;
using platform::json::JsonArray;
using platform::json::JsonLayout;
using platform::json::JsonObject;
using platform::json::JsonValue;

MORVANTEL_LOG_METHOD(LogOverlayFailed, Warning,
                     "Failed to overlay .claude settings for agent {AgentId} (continuing)", std::string_view);
MORVANTEL_LOG_METHOD(LogMcpConfigFailed, Warning,
                     "Failed to write .mcp.json for agent {AgentId} (continuing)", std::string_view);
MORVANTEL_LOG_METHOD(LogTrustWorktreeFailed, Warning,
                     "Failed to pre-trust worktree for agent {AgentId} (continuing)", std::string_view);
MORVANTEL_LOG_METHOD(
    LogMcpSettingsFailed, Warning,
    "Failed to set the MCP servers in .claude/settings.local.json for agent {AgentId} (continuing)",
    std::string_view);
MORVANTEL_LOG_METHOD(
    LogPullRequestFileRemoved, Information,
    "Removed {Path} of the pull request from the worktree of review agent {AgentId}: it would be "
    "loaded as the reviewer's own instructions",
    std::string_view, std::string_view);
MORVANTEL_LOG_METHOD(LogToolPermissionsFailed, Warning,
                     "Failed to merge tool permissions for agent {AgentId} (continuing)", std::string_view);
MORVANTEL_LOG_METHOD(LogCleanupSymlinkFailed, Warning,
                     "Failed to remove claude project symlink for agent {AgentId}", std::string_view);
MORVANTEL_LOG_METHOD(LogCleanupMcpConfigFailed, Warning, "Failed to remove mcp config for agent {AgentId}",
                     std::string_view);
MORVANTEL_LOG_METHOD(
    LogCleanupUserServersFailed, Warning,
    "Failed to remove the worktree's MCP servers from the Claude user file for agent {AgentId}",
    std::string_view);

// Held for the whole trust step: two preparations never interleave their rewrites of the user file.
std::mutex& ClaudeConfigLock() {
  static std::mutex lock;
  return lock;
}

// Claude Code keys its trust entry and project folder by its working folder as the kernel reports it, which
// has no symbolic links; a worktree path given through a link would otherwise key an entry it never reads.
std::string PhysicalPath(const std::string& path) {
  std::error_code error;
  fs::path physical = fs::weakly_canonical(path, error);
  if (error || physical.empty()) return path;
  return physical.string();
}

// The member `name` of `parent` as an object, put there (in place of anything else) when it is not one.
JsonObject& ObjectMember(JsonObject& parent, std::string_view name) {
  JsonValue* member = parent.Find(name);
  if (member == nullptr || !member->IsObject()) member = &parent.Set(name, JsonObject{});
  return member->AsObject();
}

JsonArray& ArrayMember(JsonObject& parent, std::string_view name) {
  JsonValue* member = parent.Find(name);
  if (member == nullptr || !member->IsArray()) member = &parent.Set(name, JsonArray{});
  return member->AsArray();
}

// A missing, unreadable or unparsable file, or one whose root is no object, gives an empty object.
JsonObject ObjectOrEmpty(const std::optional<std::string>& bytes) {
  if (!bytes) return {};
  try {
    JsonValue root = platform::json::ParseJson(platform::json::StripUtf8Bom(*bytes));
    if (JsonObject* object = root.IfObject()) return std::move(*object);
  } catch (const JsonError&) {
  }
  return {};
}

JsonObject LoadJsonObject(const fs::path& path) {
  try {
    return ObjectOrEmpty(platform::fs::TryReadFile(path));
  } catch (const platform::IoError&) {
    return {};
  }
}

// A file of the worktree, read without following a link the checkout holds (see OwnedFolder).
std::optional<std::string> TryReadInWorktree(const std::string& worktreePath, const fs::path& relative) {
  return OwnedFolder(worktreePath).TryRead(relative);
}

JsonObject LoadWorktreeJsonObject(const std::string& worktreePath, const fs::path& relative) {
  try {
    return ObjectOrEmpty(TryReadInWorktree(worktreePath, relative));
  } catch (const platform::IoError&) {
    return {};
  }
}

// The temporary name beside `name` for an atomic replace: "<name>.tmp-<pid>-<32 hex>".
std::string TemporaryNameFor(std::string_view name) {
  return fmt::format("{}.tmp-{}-{}", name, ::getpid(), core::NewGuidHex());
}

// The user's own file: anything but a JSON object is an error, so it is never replaced by a fresh document.
JsonObject ParseUserFile(const std::string& bytes) {
  JsonValue root = platform::json::ParseJson(platform::json::StripUtf8Bom(bytes));
  if (!root.IsObject()) throw JsonError("The Claude user file is not a JSON object.");
  return std::move(root.AsObject());
}

// Member `name` when it is an object, nothing when it is absent or null; any other kind is an error.
const JsonObject* OptionalObject(const JsonObject& parent, std::string_view name) {
  const JsonValue* member = parent.Find(name);
  if (member == nullptr || member->IsNull()) return nullptr;
  if (!member->IsObject()) throw JsonError(std::string(name) + " is not a JSON object.");
  return &member->AsObject();
}

// The servers the user configured for the source repository: its entry under `projects` is looked up by the
// path as given, then by its physical form.
const JsonObject* UserServersOf(const JsonObject& root, const std::string& sourceRepoPath) {
  const JsonObject* projects = OptionalObject(root, "projects");
  if (projects == nullptr) return nullptr;
  const JsonObject* project = OptionalObject(*projects, sourceRepoPath);
  if (project == nullptr) {
    const std::string physical = PhysicalPath(sourceRepoPath);
    if (physical != sourceRepoPath) project = OptionalObject(*projects, physical);
  }
  if (project == nullptr) return nullptr;
  return OptionalObject(*project, "mcpServers");
}

std::vector<std::string> ServerNamesIn(const JsonObject& root) {
  std::vector<std::string> names;
  const JsonValue* servers = root.Find("mcpServers");
  if (servers == nullptr || !servers->IsObject()) return names;
  for (const auto& member : servers->AsObject()) names.push_back(member.Name);
  return names;
}

std::vector<std::string> ReadMcpJsonServerNames(const std::string& worktreePath) {
  return ServerNamesIn(LoadWorktreeJsonObject(worktreePath, ".mcp.json"));
}

// The pull request's `.mcp.json` as the agent program finds it: it follows links, so a link to a file inside
// the worktree names servers too. Unreadable: no names (the program cannot read it either).
OwnedFolder::FollowedRead ReadReviewedMcpJson(const OwnedFolder& worktree) {
  try {
    return worktree.ReadFollowingLinksBeneath(".mcp.json");
  } catch (const platform::IoError&) {
    return {};
  }
}

std::optional<std::string> DefaultModeOf(const JsonObject& settings) {
  const JsonValue* permissions = settings.Find("permissions");
  if (permissions == nullptr || !permissions->IsObject()) return std::nullopt;
  const JsonValue* mode = permissions->AsObject().Find("defaultMode");
  if (mode == nullptr || !mode->IsString()) return std::nullopt;
  return mode->AsString();
}

std::string Indented(const JsonObject& object) {
  return platform::json::WriteJson(JsonValue(object), JsonLayout::Indented);
}

}  // namespace

ClaudeLauncher::ClaudeLauncher(const DaemonConfig& config, platform::logging::Logger logger,
                               ClaudeLauncherOptions options)
    : cliPath_(config.ClaudePath), logger_(std::move(logger)), options_(std::move(options)) {}

std::string ClaudeLauncher::UserFilePath() const {
  std::string home =
      options_.HomeDirectory.empty() ? core::PathHelpers::HomeDirectory() : options_.HomeDirectory;
  return (fs::path(home) / ".claude.json").string();
}

const core::ClaudePaths& ClaudeLauncher::Paths() const {
  return options_.Paths ? *options_.Paths : core::ClaudePaths::Default();
}

void ClaudeLauncher::PrepareAhead(const std::string& worktreePath) noexcept {
  try {
    std::lock_guard lock(ClaudeConfigLock());
    TrustInUserFile(worktreePath, false, {});
  } catch (...) {
    // Prepare's own trust step tries again, and reports what still fails.
  }
}

void ClaudeLauncher::Prepare(const LauncherContext& context) {
  const std::string& source = context.SourceRepoPath;
  const std::string& worktree = context.Worktree.Path;
  const bool review = context.IsReview && context.ReviewLaunch.has_value();
  if (review) {
    try {
      KeepOutPullRequestFiles(context.AgentId, worktree);
    } catch (...) {
      // The agent must not start with any of them in place.
      throw LaunchRefusedError("The review cannot start: " +
                               platform::ErrorMessage(std::current_exception()));
    }
  }
  try {
    const OwnedFolder folder(worktree);
    // A `.claude` committed as a link overlays nothing, wherever it points.
    FileSystemOverlay::OverlayDirectory(fs::path(source) / ".claude", folder, ".claude");
    SymlinkClaudeProjectDir(source, worktree);
  } catch (...) {
    LogOverlayFailed(logger_, std::current_exception(), context.AgentId);
  }
  if (!review) {
    try {
      WriteMcpConfig(source, worktree);
    } catch (...) {
      LogMcpConfigFailed(logger_, std::current_exception(), context.AgentId);
    }
  }
  {
    std::lock_guard lock(ClaudeConfigLock());
    std::optional<std::set<std::string>> userServerNames;
    try {
      userServerNames = TrustInUserFile(worktree, review, source);
    } catch (...) {
      LogTrustWorktreeFailed(logger_, std::current_exception(), context.AgentId);
    }
    // A review's settings keep the pull request's servers off even when the user file could not be written.
    if (userServerNames || review) {
      try {
        SetWorktreeMcpServers(worktree, review, userServerNames.value_or(std::set<std::string>{}));
      } catch (...) {
        LogMcpSettingsFailed(logger_, std::current_exception(), context.AgentId);
      }
    }
  }
  try {
    MergeToolPermissions(worktree, context.Tools.value_or(std::vector<std::string>{}), review);
  } catch (...) {
    LogToolPermissionsFailed(logger_, std::current_exception(), context.AgentId);
  }
}

void ClaudeLauncher::KeepOutPullRequestFiles(std::string_view agentId,
                                             const std::string& worktreePath) const {
  const OwnedFolder folder(worktreePath);
  // A settings file the pull request committed would be loaded as the worktree's local settings, also
  // through a `.claude` link to a folder of the pull request's choosing: the folder is made a real one.
  try {
    folder.MakeFolder(".claude");
  } catch (const platform::IoError&) {
    // A `.claude` file would keep the review's own settings out; a real folder stays refused.
    folder.Remove(".claude");
    folder.MakeFolder(".claude");
  }
  // Whatever stands there (a folder, a link to one, a FIFO) makes way for the review's own file.
  folder.RemoveAll(".claude/settings.local.json");
  // Claude Code loads every `CLAUDE.local.md` (and what it imports, and what a link leads to) as the user's
  // own private instructions; the reviewer's own beside the source checkout stay.
  for (const fs::path& removed : folder.RemoveEveryNamed("CLAUDE.local.md"))
    LogPullRequestFileRemoved(logger_, removed.string(), agentId);
}

void ClaudeLauncher::SymlinkClaudeProjectDir(const std::string& sourceRepoPath,
                                             const std::string& worktreePath) const {
  const core::ClaudePaths& paths = Paths();
  if (!fs::is_directory(paths.ProjectsDir())) return;
  const fs::path target = paths.ProjectDir(PhysicalPath(sourceRepoPath));
  if (!fs::is_directory(target)) return;
  const fs::path link = paths.ProjectDir(PhysicalPath(worktreePath));
  std::error_code error;
  if (fs::exists(fs::symlink_status(link, error))) return;  // anything there, a dangling link included
  fs::create_directory_symlink(target, link);
}

void ClaudeLauncher::WriteMcpConfig(const std::string& sourceRepoPath,
                                    const std::string& worktreePath) const {
  const std::optional<std::string> userBytes = platform::fs::TryReadFile(UserFilePath());
  if (!userBytes) return;
  const JsonValue userRoot = platform::json::ParseJson(platform::json::StripUtf8Bom(*userBytes));
  if (userRoot.IsNull()) return;
  if (!userRoot.IsObject()) throw JsonError("The Claude user file is not a JSON object.");
  const JsonObject* userServers = UserServersOf(userRoot.AsObject(), sourceRepoPath);
  if (userServers == nullptr || userServers->Empty()) return;

  const OwnedFolder worktree(worktreePath);
  JsonObject merged;
  if (const std::optional<std::string> bytes = worktree.TryRead(".mcp.json")) {
    const JsonValue root = platform::json::ParseJson(platform::json::StripUtf8Bom(*bytes));
    if (!root.IsObject()) throw JsonError(".mcp.json is not a JSON object.");
    if (const JsonValue* servers = root.AsObject().Find("mcpServers")) {
      if (!servers->IsObject()) throw JsonError("mcpServers of .mcp.json is not a JSON object.");
      merged = servers->AsObject();
    }
  }
  for (const auto& [name, definition] : *userServers) {
    if (merged.Contains(name) || definition.IsNull()) continue;
    if (!definition.IsObject()) throw JsonError("A user MCP server definition is not a JSON object.");
    JsonObject copy = definition.AsObject();
    copy.Remove("env");
    merged.Add(name, std::move(copy));
  }
  JsonObject root;
  root.Add("mcpServers", std::move(merged));
  worktree.Write(".mcp.json", Indented(root));
}

void ClaudeLauncher::TrustWorktreeInClaudeConfig(const std::string& worktreePath, bool review,
                                                 const std::string& sourceRepoPath) const {
  std::lock_guard lock(ClaudeConfigLock());
  SetWorktreeMcpServers(worktreePath, review, TrustInUserFile(worktreePath, review, sourceRepoPath));
}

std::set<std::string> ClaudeLauncher::TrustInUserFile(const std::string& worktreePath, bool review,
                                                      const std::string& sourceRepoPath) const {
  const std::string worktreeKey = PhysicalPath(worktreePath);
  std::set<std::string> userServerNames;
  ConfigFileRewriter::Rewrite(
      UserFilePath(),
      [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        JsonObject root = current ? ParseUserFile(*current) : JsonObject{};
        userServerNames.clear();
        bool changed = false;
        JsonObject userServers;
        if (review) {
          if (const JsonObject* servers = UserServersOf(root, sourceRepoPath)) userServers = *servers;
        }
        JsonObject& entry = ObjectMember(ObjectMember(root, "projects"), worktreeKey);
        const JsonValue* trusted = entry.Find("hasTrustDialogAccepted");
        if (trusted == nullptr || !(trusted->IsBool() && trusted->AsBool())) {
          entry.Set("hasTrustDialogAccepted", true);
          changed = true;
        }
        if (review && !userServers.Empty()) {
          // The user's own servers, in the user's own file: Claude Code ranks these above the project's
          // `.mcp.json`, so the user's definition wins a name clash, and no secret lands in the checkout.
          JsonObject& given = ObjectMember(entry, "mcpServers");
          for (const auto& [name, definition] : userServers) {
            if (!definition.IsObject()) continue;
            userServerNames.insert(name);
            if (given.Contains(name)) continue;
            given.Add(name, definition);
            changed = true;
          }
        }
        if (!changed) return std::nullopt;
        return Indented(root);
      },
      options_.Rewrite);
  return userServerNames;
}

void ClaudeLauncher::SetWorktreeMcpServers(const std::string& worktreePath, bool review,
                                           const std::set<std::string>& userServerNames) const {
  const OwnedFolder worktree(worktreePath);
  const OwnedFolder::FollowedRead reviewed =
      review ? ReadReviewedMcpJson(worktree) : OwnedFolder::FollowedRead{};
  const std::vector<std::string> projectServers =
      review ? ServerNamesIn(ObjectOrEmpty(reviewed.Bytes)) : ReadMcpJsonServerNames(worktreePath);
  // A review turns the project's servers off even when it names none: the user's own settings may turn
  // every project server on.
  if (projectServers.empty() && !review) return;
  const auto editSettings = [&](const std::optional<std::string>& current) -> std::optional<std::string> {
    JsonObject settings = ObjectOrEmpty(current);
    bool changed = false;
    const JsonValue* all = settings.Find("enableAllProjectMcpServers");
    const bool allEnabled = all != nullptr && all->IsBool() && all->AsBool();
    std::vector<std::string> enabled;
    if (const JsonValue* list = settings.Find("enabledMcpjsonServers"); list != nullptr && list->IsArray()) {
      for (const JsonValue& item : list->AsArray()) {
        if (item.IsString() && std::find(enabled.begin(), enabled.end(), item.AsString()) == enabled.end())
          enabled.push_back(item.AsString());
      }
    }
    const auto isProjectServer = [&](const std::string& name) {
      return std::find(projectServers.begin(), projectServers.end(), name) != projectServers.end();
    };
    if (!review) {
      if (!allEnabled) {
        settings.Set("enableAllProjectMcpServers", true);
        changed = true;
      }
      bool added = false;
      for (const std::string& name : projectServers) {
        if (std::find(enabled.begin(), enabled.end(), name) != enabled.end()) continue;
        enabled.push_back(name);
        added = true;
      }
      if (added) {
        settings.Set("enabledMcpjsonServers", JsonArray(enabled.begin(), enabled.end()));
        changed = true;
      }
    } else {
      // The pull request's servers stay off, and are named as disabled so that the agent does not stop at
      // an approval dialog; a name the user defines is the user's server, which is left alone.
      if (all == nullptr || allEnabled) {
        settings.Set("enableAllProjectMcpServers", false);
        changed = true;
      }
      const auto kept = std::remove_if(enabled.begin(), enabled.end(), isProjectServer);
      if (kept != enabled.end()) {
        enabled.erase(kept, enabled.end());
        settings.Set("enabledMcpjsonServers", JsonArray(enabled.begin(), enabled.end()));
        changed = true;
      }
      JsonArray& disabled = ArrayMember(settings, "disabledMcpjsonServers");
      for (const std::string& name : projectServers) {
        if (userServerNames.contains(name)) continue;
        if (std::find(disabled.begin(), disabled.end(), JsonValue(name)) != disabled.end()) continue;
        disabled.emplace_back(name);
        changed = true;
      }
    }
    if (!changed) return std::nullopt;
    return Indented(settings);
  };
  // Nobody else writes the worktree's settings before the agent starts: no re-read is needed.
  if (const auto next = editSettings(worktree.TryRead(".claude/settings.local.json"))) {
    worktree.Replace(".claude/settings.local.json", *next, TemporaryNameFor("settings.local.json"),
                     options_.Rewrite.NewFileMode);
  }
  // A link out of the worktree is never read through, so its servers cannot be named: the link goes.
  if (reviewed.LeavesRoot) worktree.Remove(".mcp.json");
}

void ClaudeLauncher::MergeToolPermissions(const std::string& worktreePath,
                                          const std::vector<std::string>& tools, bool review) const {
  const OwnedFolder worktree(worktreePath);
  JsonObject settings = LoadWorktreeJsonObject(worktreePath, ".claude/settings.local.json");
  bool write = false;
  if (!tools.empty()) {
    JsonArray& allow = ArrayMember(ObjectMember(settings, "permissions"), "allow");
    for (const std::string& tool : tools) {
      if (std::find(allow.begin(), allow.end(), JsonValue(tool)) != allow.end()) continue;
      allow.emplace_back(tool);
    }
    write = true;
  }
  // Claude Code's own default mode ("auto") runs most tools without asking and so never calls the
  // permission hook. A mode chosen in any settings file the agent reads is the user's and stays.
  bool chosen = DefaultModeOf(settings).has_value() ||
                DefaultModeOf(LoadJsonObject(fs::path(Paths().ClaudeDir()) / "settings.json")).has_value();
  if (!review)
    chosen =
        chosen || DefaultModeOf(LoadWorktreeJsonObject(worktreePath, ".claude/settings.json")).has_value();
  if (!chosen) {
    ObjectMember(settings, "permissions").Set("defaultMode", "default");
    write = true;
  }
  if (!write) return;
  worktree.Write(".claude/settings.local.json", Indented(settings));
}

LaunchArgs ClaudeLauncher::BuildArgs(const LauncherContext& context) const {
  RefuseOptionLikeValue("Model", context.Model);
  RefuseOptionLikeValue("Effort", context.Effort);
  LaunchArgs result;
  std::vector<std::string>& args = result.Args;
  if (context.IsReview && context.ReviewLaunch) {
    args = {"--mcp-config", context.ReviewLaunch->McpConfigPath, "--system-prompt",
            context.ReviewLaunch->SystemPrompt,
            // The pull request's own settings files (hooks, permissions) are not loaded.
            "--setting-sources", "user,local"};
    if (NonEmpty(context.Model)) args.insert(args.end(), {"--model", *context.Model});
    result.McpConfigPath = context.ReviewLaunch->McpConfigPath;
    return result;
  }
  if (NonEmpty(context.Effort)) args.insert(args.end(), {"--effort", *context.Effort});
  if (NonEmpty(context.Model)) args.insert(args.end(), {"--model", *context.Model});
  if (!context.Prompt.empty()) args.insert(args.end(), {"--", context.Prompt});
  return result;
}

void ClaudeLauncher::RemoveClaudeProjectSymlink(const std::string& worktreePath) const {
  const fs::path link = Paths().ProjectDir(PhysicalPath(worktreePath));
  // A link whose target folder is gone is still a link: it goes too. A real folder stays.
  if (fs::is_symlink(fs::symlink_status(link))) fs::remove(link);
}

void ClaudeLauncher::RemoveWorktreeServersFromClaudeConfig(const std::string& worktreePath) const {
  RemoveWorktreeServersFromClaudeConfig(std::vector<std::string>{worktreePath});
}

void ClaudeLauncher::RemoveWorktreeServersFromClaudeConfig(
    const std::vector<std::string>& worktreePaths) const {
  if (worktreePaths.empty()) return;
  std::lock_guard lock(ClaudeConfigLock());
  std::vector<std::string> worktreeKeys;
  for (const auto& path : worktreePaths) worktreeKeys.push_back(PhysicalPath(path));
  ConfigFileRewriter::Rewrite(
      UserFilePath(),
      [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        if (!current) return std::nullopt;
        JsonObject root = ParseUserFile(*current);
        JsonValue* projects = root.Find("projects");
        if (projects == nullptr || !projects->IsObject()) return std::nullopt;
        bool changed = false;
        for (const auto& worktreeKey : worktreeKeys) {
          JsonValue* entry = projects->AsObject().Find(worktreeKey);
          if (entry == nullptr || !entry->IsObject()) continue;
          // The worktree goes with the agent, so no definition under its path is used again.
          const JsonValue* servers = entry->AsObject().Find("mcpServers");
          if (servers == nullptr || !servers->IsObject() || servers->AsObject().Empty()) continue;
          entry->AsObject().Remove("mcpServers");
          changed = true;
        }
        if (!changed) return std::nullopt;
        return Indented(root);
      },
      options_.Rewrite);
}

void ClaudeLauncher::Cleanup(const AgentLeftovers& agent) noexcept {
  CleanupAll({agent});
}

void ClaudeLauncher::CleanupAll(const std::vector<AgentLeftovers>& agents) noexcept {
  for (const auto& agent : agents) {
    try {
      RemoveClaudeProjectSymlink(agent.WorktreePath);
    } catch (...) {
      LogCleanupSymlinkFailed(logger_, std::current_exception(), agent.AgentId);
    }
    if (!agent.McpConfigPath) continue;
    try {
      fs::remove(*agent.McpConfigPath);
    } catch (...) {
      LogCleanupMcpConfigFailed(logger_, std::current_exception(), agent.AgentId);
    }
  }
  try {
    std::vector<std::string> worktrees;
    for (const auto& agent : agents)
      if (!agent.WorktreePath.empty()) worktrees.push_back(agent.WorktreePath);
    RemoveWorktreeServersFromClaudeConfig(worktrees);
  } catch (...) {
    // One file for all of them: each agent's clean-up failed alike.
    for (const auto& agent : agents)
      if (!agent.WorktreePath.empty())
        LogCleanupUserServersFailed(logger_, std::current_exception(), agent.AgentId);
  }
}

}  // namespace morvantel::daemon

/*
 * Checks the daemon settings, decides which repository paths AllowedRepos admits and derives the
 * default worktree root. Validate collects every problem rather than stopping at the first.
 * IsRepoAllowed tries each pattern through PatternAdmits. PatternFolder and DefaultWorktreeRoot
 * only derive text from their arguments.
 */
#include "Morvantel.Cli.Daemon/DaemonConfig.h"

#include <algorithm>

#include "Morvantel.Cli.Core/InvariantText.h"
#include "Morvantel.Platform/Http/UrlOrigin.h"

namespace morvantel::daemon {
namespace {

using core::EqualsIgnoringAsciiCase;

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool PatternAdmits(std::string_view pattern, std::string_view repoPath) noexcept {
  if (pattern.ends_with("/*")) {
    const std::string_view folderWithSlash = pattern.substr(0, pattern.size() - 1);
    const std::string_view folder = pattern.substr(0, pattern.size() - 2);
    return StartsWithIgnoreCase(repoPath, folderWithSlash) || EqualsIgnoringAsciiCase(repoPath, folder);
  }
  return EqualsIgnoringAsciiCase(repoPath, pattern);
}

}  // namespace

std::vector<std::string> DaemonConfig::Validate() const {
  std::vector<std::string> errors;
  // A blank URL is reported only as required; the validity check runs only on a non-blank one, so
  // the URL gives at most one error.
  if (core::IsNullOrWhiteSpace(ServerUrl)) {
    errors.emplace_back("ServerUrl is required");
  } else if (!platform::http::UrlOrigin::Of(ServerUrl)) {
    // Surrounding blanks are refused rather than trimmed: the URL is used later exactly as it stands.
    errors.push_back("ServerUrl must be a valid http/https URL, got: " + ServerUrl);
  }
  if (MaxConcurrentAgents < 1) errors.emplace_back("MaxConcurrentAgents must be at least 1");
  if (core::IsNullOrWhiteSpace(WorktreeRoot)) errors.emplace_back("WorktreeRoot is required");
  return errors;
}

bool DaemonConfig::IsRepoAllowed(std::string_view repoPath) const {
  if (AllowedRepos.empty()) return true;
  return std::any_of(AllowedRepos.begin(), AllowedRepos.end(),
                     [&](const std::string& pattern) { return PatternAdmits(pattern, repoPath); });
}

std::string DaemonConfig::PatternFolder(std::string_view pattern) {
  std::string_view folder = pattern;
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '*')) folder.remove_suffix(1);
  if (folder.empty() && pattern.starts_with('/')) return "/";
  return std::string(folder);
}

DaemonConfig DaemonConfig::CreateDefault(const std::filesystem::path& profileFolder) {
  DaemonConfig config;
  config.WorktreeRoot = DefaultWorktreeRoot(profileFolder);
  return config;
}

std::string DaemonConfig::DefaultWorktreeRoot(const std::filesystem::path& profileFolder) {
  // A relative root would make the start-up sweep delete folders under the current directory.
  if (!profileFolder.is_absolute()) return {};
  return (profileFolder / ".quorvelin" / "worktrees").string();
}

}  // namespace morvantel::daemon

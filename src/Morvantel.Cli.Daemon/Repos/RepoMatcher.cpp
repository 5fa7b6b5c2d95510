#include "Morvantel.Cli.Daemon/Repos/RepoMatcher.h"

#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "Morvantel.Cli.Core/Config/RemoteMatcher.h"
#include "Morvantel.Cli.Core/InvariantText.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Logging/LogSafeText.h"
#include "Morvantel.Platform/Text/UrlCredentials.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::logging::LogSafeText;
namespace fs = std::filesystem;
using platform::process::ProcessRunRequest;
using platform::process::ProcessRunResult;

namespace {

MORVANTEL_LOG_METHOD(LogCandidateFailed, Debug, "Failed to inspect candidate path {Path}", std::string_view);
MORVANTEL_LOG_METHOD(LogPersistedLoadFailed, Debug, "Failed to load persisted RepoPathStore entries");
MORVANTEL_LOG_METHOD(LogOriginUnreadable, Debug, "git remote get-url in {Root} gave no origin: {Reason}",
                     std::string_view, std::string_view);

// A remote URL is a line; more than this is not one we could match.
constexpr std::size_t MaxGitOutputBytes = 64 * 1024;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return core::ToLowerInvariant(a) == core::ToLowerInvariant(b);
}

}  // namespace

RepoMatcher::RepoMatcher(const DaemonConfig& config, core::RepoPathStore& store,
                         platform::WorkerPool& workers, platform::process::IProcessRunner& runner,
                         platform::logging::Logger logger, const platform::IClock& clock,
                         RepoMatcherOptions options)
    : config_(config),
      store_(store),
      workers_(workers),
      runner_(runner),
      log_(std::move(logger)),
      clock_(clock),
      options_(std::move(options)) {}

asio::awaitable<std::vector<std::string>> RepoMatcher::FindAsync(core::FindRepoForRemoteRequest request,
                                                                 platform::CancellationToken cancel) {
  core::FindRepoForRemoteRequest::Values values = std::move(request).TakeValues();
  std::vector<core::Text> paths;
  if (values.CandidatePaths) paths = std::move(*values.CandidatePaths);
  return SearchAsync(values.Owner.value_or(""), values.Repo.value_or(""), std::move(paths),
                     std::move(cancel));
}

asio::awaitable<std::vector<std::string>> RepoMatcher::FindAsync(std::string owner, std::string repo,
                                                                 std::vector<std::string> candidatePaths,
                                                                 platform::CancellationToken cancel) {
  std::vector<core::Text> paths(std::make_move_iterator(candidatePaths.begin()),
                                std::make_move_iterator(candidatePaths.end()));
  return SearchAsync(std::move(owner), std::move(repo), std::move(paths), std::move(cancel));
}

asio::awaitable<std::vector<std::string>> RepoMatcher::SearchAsync(std::string owner, std::string repo,
                                                                   std::vector<core::Text> candidatePaths,
                                                                   platform::CancellationToken cancel) {
  const std::string expected = std::string(core::CodeHostDomain) + "/" + owner + "/" + repo;
  const std::vector<std::string> candidates = co_await MergeCandidatesAsync(std::move(candidatePaths));
  struct Found {
    std::string Candidate;
    std::string Root;
  };
  // Each root with the first candidate that led to it. The stop signal is read on the pool thread too.
  // Named, with the token by reference: as a temporary in the co_await holding a copy of the token, ASan
  // saw the token's state released once too often (GCC 12).
  const auto walk = [&candidates, &cancel] {
    std::vector<Found> out;
    // PathComparison is exact here, so a set of the texts follows the same rule.
    std::unordered_set<std::string> seen;
    for (const auto& candidate : candidates) {
      cancel.ThrowIfCancellationRequested();
      auto root = WalkUpToGitRoot(candidate);
      if (!root || !seen.insert(*root).second) continue;
      out.push_back({candidate, std::move(*root)});
    }
    return out;
  };
  const std::vector<Found> found = co_await workers_.RunAsync(walk);
  std::vector<std::string> roots;
  for (const auto& [candidate, root] : found) {
    cancel.ThrowIfCancellationRequested();
    try {
      const auto origin = co_await GetNormalizedOriginAsync(root, cancel);
      if (origin && EqualsIgnoringCase(*origin, expected)) roots.push_back(root);
    } catch (const platform::OperationCanceledError&) {
      // Whether the token or the awaiting coroutine was cancelled, the search is over.
      throw;
    } catch (...) {
      LogCandidateFailed(log_, std::current_exception(), candidate);
    }
  }
  co_return roots;
}

asio::awaitable<std::vector<std::string>> RepoMatcher::MergeCandidatesAsync(
    std::vector<core::Text> candidatePaths) {
  std::vector<std::string> recent;
  try {
    recent = co_await store_.GetSortedPathsAsync();
  } catch (...) {
    LogPersistedLoadFailed(log_, std::current_exception());
  }
  std::vector<std::string> patterns;
  for (const std::string& pattern : config_.AllowedRepos)
    patterns.push_back(DaemonConfig::PatternFolder(pattern));
  const auto merge = [&] {
    std::vector<std::string> merged;
    std::unordered_set<std::string> looked;  // the texts resolved so far: never more than MaxCandidates
    std::unordered_set<std::string> normals;
    // False once the bound is reached.
    const auto add = [&](const std::string& path) {
      if (looked.size() == MaxCandidates) return false;
      if (core::IsNullOrWhiteSpace(path) || !looked.insert(path).second) return true;
      auto normal = TryNormalize(path);
      if (normal && normals.insert(*normal).second) merged.push_back(std::move(*normal));
      return true;
    };
    for (const core::Text& path : candidatePaths)
      if (path && !add(*path)) return merged;
    for (const auto* list : {&recent, &patterns})
      for (const std::string& path : *list)
        if (!add(path)) return merged;
    return merged;
  };
  co_return co_await workers_.RunAsync(merge);
}

std::optional<std::string> RepoMatcher::TryNormalize(std::string_view path) {
  if (core::IsNullOrWhiteSpace(path) || path.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path given{std::string(path)};
  if (!given.is_absolute()) return std::nullopt;
  std::error_code error;
  const fs::path real = fs::canonical(given, error);
  if (error) return std::nullopt;
  std::string text = real.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> RepoMatcher::WalkUpToGitRoot(const std::string& directory) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) return std::nullopt;
  fs::path current(directory);
  for (int step = 0;; ++step) {
    // A folder we may not look into is no root; its parents still may be.
    const auto status = fs::status(current / ".git", error);
    if (fs::is_directory(status) || fs::is_regular_file(status)) return current.string();
    if (step == MaxAncestors) return std::nullopt;
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

asio::awaitable<std::optional<std::string>> RepoMatcher::GetNormalizedOriginAsync(
    std::string root, platform::CancellationToken cancel) {
  const auto now = clock_.SteadyNow();
  if (const auto hit = cache_.find(root); hit != cache_.end() && now < hit->second.Expires)
    co_return hit->second.NormalizedRemote;

  std::vector<std::string> arguments{"remote", "get-url", "--", "origin"};
  const auto output = co_await RunGitCaptureAsync(root, std::move(arguments), cancel);
  std::optional<std::string> normalized;
  if (output) normalized = core::RemoteMatcher::NormalizeRemoteUrl(core::TrimAsciiWhiteSpace(*output));

  cache_.insert_or_assign(root, CacheEntry{now + OriginCacheTtl, normalized});
  EvictExpired(now);
  co_return normalized;
}

void RepoMatcher::EvictExpired(std::chrono::steady_clock::time_point now) {
  std::erase_if(cache_, [now](const auto& entry) { return entry.second.Expires <= now; });
}

asio::awaitable<std::optional<std::string>> RepoMatcher::RunGitCaptureAsync(
    std::string directory, std::vector<std::string> arguments, platform::CancellationToken cancel) {
  ProcessRunRequest request;
  request.Command = options_.GitProgram;
  request.Arguments = std::move(arguments);
  // git finds the repository from its own folder, so no path reaches its command line.
  request.WorkingDirectory = directory;
  // Inherited, these would point git at another repository than the folder it runs in.
  request.RemovedEnvironment = {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE"};
  // Standard input stays /dev/null (no StandardInput), and neither git nor a credential helper may prompt.
  request.SetEnvironment = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "Never"}};
  request.Timeout = options_.GitTimeout;
  request.MaxCapturedBytes = MaxGitOutputBytes;

  const ProcessRunResult result = co_await runner_.RunAsync(std::move(request), cancel);
  if (result.TimedOut) {
    LogOriginUnreadable(log_, LogSafeText(directory), "git did not finish in time");
    co_return std::nullopt;
  }
  if (result.ExitCode != 0) {
    const std::string reason =
        "exit code " + std::to_string(result.ExitCode) + ": " +
        platform::text::RemoveUrlCredentials(core::TrimAsciiWhiteSpace(result.StandardError));
    LogOriginUnreadable(log_, LogSafeText(directory), LogSafeText(reason));
    co_return std::nullopt;
  }
  // A cut URL could name another repository that happens to share its beginning.
  if (result.StandardOutputTruncated || core::IsNullOrWhiteSpace(result.StandardOutput))
    co_return std::nullopt;
  co_return result.StandardOutput;
}

std::optional<RepoMatcher::CacheEntry> RepoMatcher::CachedEntry(const std::string& root) const {
  const auto entry = cache_.find(root);
  if (entry == cache_.end()) return std::nullopt;
  return entry->second;
}

}  // namespace morvantel::daemon

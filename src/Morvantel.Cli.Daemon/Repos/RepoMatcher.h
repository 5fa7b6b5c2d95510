#pragma once
// Finds which local repositories are clones of a repository on the code host: the server names an owner and
// a repository (and may suggest folders), and gets back the git roots whose `origin` is that repository.
//
// Candidates are the server's folders, then the recently used repositories, then the allowed patterns. Each
// is resolved to its real path (links followed, so two spellings of one clone count once); only folders that
// exist are looked at, and each is walked up to the nearest folder holding `.git`. A root's `origin` is read
// with `git remote get-url` in that folder, without a terminal to prompt on and under a short limit, and the
// answer (a miss included) is cached for OriginCacheTtl.
//
// A search looks at no more than MaxCandidates paths, in that order, so the server's own come first and a
// long list of them leaves out the recently used repositories; every path past the bound is ignored. Paths
// are resolved and walked up on the worker pool (the file system may be slow, the list long), with sets for
// the paths and roots already seen, so the work grows with the count and not with its square.
//
// Lives on the loop: FindAsync and the cache are used from the loop thread only, so the cache needs no lock
// (searches may still interleave at their waits; two that miss on one root both run git and the later store
// wins). Nothing is held across a wait. The work handed to the pool touches only its own copies.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Config/RepoPathStore.h"
#include "Morvantel.Cli.Core/Records/HubRecords.h"
#include "Morvantel.Cli.Daemon/DaemonConfig.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Async/Clock.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Logging/Logger.h"
#include "Morvantel.Platform/Process/ProcessRunner.h"

namespace morvantel::daemon {

struct RepoMatcherOptions {
  // A path or a name looked up on PATH. Tests put a counting or hanging stand-in here.
  std::string GitProgram = "git";
  // How long one `git` may run; past it the child's tree is killed and the root has no origin.
  std::chrono::milliseconds GitTimeout{5'000};
};

class RepoMatcher {
 public:
  static constexpr std::string_view LogCategory = "Morvantel.Cli.Daemon.Repos.RepoMatcher";
  static constexpr std::chrono::seconds OriginCacheTtl{60};
  // The start folder and this many of its ancestors are examined for `.git`.
  static constexpr int MaxAncestors = 9;
  // At most this many candidate paths are resolved in one search (blank paths and exact repeats of a text
  // already seen are passed over without counting), and so at most this many roots have their origin read.
  static constexpr std::size_t MaxCandidates = 1'000;

  // One root's cached origin. No NormalizedRemote: a cached miss (no usable `origin`).
  struct CacheEntry {
    std::chrono::steady_clock::time_point Expires;
    std::optional<std::string> NormalizedRemote;
    bool operator==(const CacheEntry&) const = default;
  };

  // `config`, `store`, `workers`, `runner` and `clock` outlive the matcher.
  RepoMatcher(const DaemonConfig& config, core::RepoPathStore& store, platform::WorkerPool& workers,
              platform::process::IProcessRunner& runner, platform::logging::Logger logger,
              const platform::IClock& clock = platform::SystemClock::Instance(),
              RepoMatcherOptions options = {});
  RepoMatcher(const RepoMatcher&) = delete;
  RepoMatcher& operator=(const RepoMatcher&) = delete;

  // The roots whose origin is "<CodeHostDomain>/<owner>/<repo>" (ignoring ASCII letter case), as real paths,
  // in the order found, each once; empty when none matches. A candidate that cannot be inspected (git cannot
  // start) is logged and skipped. Throws OperationCanceledError, with no partial result, once `cancel` fires
  // or the awaiting coroutine is cancelled.
  boost::asio::awaitable<std::vector<std::string>> FindAsync(std::string owner, std::string repo,
                                                             std::vector<std::string> candidatePaths,
                                                             platform::CancellationToken cancel);
  // The same for the hub's request, which it takes over: an absent owner or repository reads as empty text,
  // absent paths are skipped (on the pool: a long list is neither copied nor walked on the loop).
  boost::asio::awaitable<std::vector<std::string>> FindAsync(core::FindRepoForRemoteRequest request,
                                                             platform::CancellationToken cancel);

  // `candidatePaths` (absent ones passed over), then the recently used repositories (a failure to read them
  // is logged and passed over), then the allowed patterns without their trailing "/" and "*": each through
  // TryNormalize, skipped when that gives nothing, and kept the first time it occurs; no more than
  // MaxCandidates paths are resolved (on the worker pool).
  boost::asio::awaitable<std::vector<std::string>> MergeCandidatesAsync(
      std::vector<core::Text> candidatePaths);

  // The real path of an absolute path (links and "." / ".." resolved), without a trailing "/" ("/" itself
  // stays). Nothing for blank text, a relative path (it would depend on the daemon's own folder), text with
  // NUL, or a path that does not exist.
  static std::optional<std::string> TryNormalize(std::string_view path);

  // The nearest of `directory` and its first MaxAncestors ancestors that holds `.git` (a folder, or a file
  // as in a linked worktree); nothing when `directory` is not a folder or none holds it.
  static std::optional<std::string> WalkUpToGitRoot(const std::string& directory);

  // The root's normalised origin, from the cache while its entry lasts, else from git (and then cached, a
  // miss included). Errors starting git reach the caller and cache nothing.
  boost::asio::awaitable<std::optional<std::string>> GetNormalizedOriginAsync(
      std::string root, platform::CancellationToken cancel);

  // Drops every entry that has expired by `now`.
  void EvictExpired(std::chrono::steady_clock::time_point now);

  // git's standard output, or nothing when git exits with an error, runs past its limit, or prints nothing
  // (or more than is kept). Throws SpawnError when git cannot start, OperationCanceledError when cancelled.
  boost::asio::awaitable<std::optional<std::string>> RunGitCaptureAsync(std::string directory,
                                                                        std::vector<std::string> arguments,
                                                                        platform::CancellationToken cancel);

  // What the cache holds for `root`, expired or not.
  std::optional<CacheEntry> CachedEntry(const std::string& root) const;
  std::size_t CacheSize() const noexcept { return cache_.size(); }

 private:
  boost::asio::awaitable<std::vector<std::string>> SearchAsync(std::string owner, std::string repo,
                                                               std::vector<core::Text> candidatePaths,
                                                               platform::CancellationToken cancel);
  const DaemonConfig& config_;
  core::RepoPathStore& store_;
  platform::WorkerPool& workers_;
  platform::process::IProcessRunner& runner_;
  platform::logging::Logger log_;
  const platform::IClock& clock_;
  RepoMatcherOptions options_;
  // Keyed by root, compared exactly. Grows by one entry per distinct root looked up within a lifetime.
  std::unordered_map<std::string, CacheEntry> cache_;
};

}  // namespace morvantel::daemon

#pragma once
// The recently used repository list `repos.json`: each local repository where an agent was launched, with
// when it was last used, newest first.
//
// Threads and ownership: one store per process, made by the composition root and shared by reference.
// AddAsync must be awaited on the loop executor given at construction (its in-process lock lives there); the
// other coroutines may be awaited on any executor. File I/O runs on the worker pool, never on the awaiting
// thread. Other processes of the tool may write the same file; nothing coordinates them, and the last replace
// wins.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Records/RepoRecords.h"
#include "Morvantel.Platform/Async/AsyncSemaphore.h"
#include "Morvantel.Platform/Async/WorkerPool.h"

namespace morvantel::core {

class RepoPathStore {
 public:
  // How two repository paths compare: exactly, letter case included, as Linux file systems do.
  struct PathComparison {
    static bool Equals(std::string_view a, std::string_view b) noexcept { return a == b; }
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

  // `workers` must outlive the store.
  RepoPathStore(boost::asio::any_io_executor loop, platform::WorkerPool& workers,
                std::string storePath = DefaultStorePath());
  RepoPathStore(const RepoPathStore&) = delete;
  RepoPathStore& operator=(const RepoPathStore&) = delete;

  // PathHelpers::ConfigDir() joined with "repos.json".
  static std::string DefaultStorePath();
  const std::string& StorePath() const noexcept { return storePath_; }

  // Records `path`, normalised, as used now: an entry with the same path is refreshed in place (keeping its
  // stored spelling), else a new one is appended; then the whole list is saved, newest first. Adds of this
  // process are serialised by the store's lock, which is released on every outcome. Throws
  // std::invalid_argument for an empty or malformed path (before taking the lock), and platform::IoError when
  // the file exists but cannot be read (so a passing I/O failure never wipes the list) or cannot be saved.
  // Content that does not read as a list is replaced by a list of the new entry alone.
  boost::asio::awaitable<void> AddAsync(std::string path);

  // The stored paths, newest first (equal times keep file order). Takes no lock: saves replace the file
  // whole, so a reader sees the old list or the new one. Never fails for the file's sake: a missing,
  // unreadable or malformed file gives an empty list.
  boost::asio::awaitable<std::vector<std::string>> GetSortedPathsAsync();

  // `path` made absolute against the current directory, "." and ".." resolved lexically (links are not
  // followed), without trailing "/" except for the root itself. Throws std::invalid_argument for an empty
  // path or one holding NUL.
  static std::string NormalizePath(std::string_view path);

  // The entries in file order: empty when the file is missing, unreadable or not a list of entries (an entry
  // lacking `path` or `last_used` spoils the whole file); null elements and entries whose path is null are
  // left out.
  boost::asio::awaitable<std::vector<RepoEntry>> LoadAsync();

  // Writes `entries` sorted newest first (stable) as compact JSON by an atomic replace through a temporary
  // file of its own, creating the folder first. Throws platform::IoError.
  boost::asio::awaitable<void> SaveAsync(std::vector<RepoEntry> entries);

 private:
  platform::WorkerPool& workers_;
  std::string storePath_;
  // Held across the load, change and save of one add; lives on the loop executor.
  platform::AsyncSemaphore storeLock_;
};

}  // namespace morvantel::core

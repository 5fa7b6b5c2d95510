/*
 * Keeps the recently used repository list as a JSON array in one file. Reads go through
 * ReadEntries and writes through WriteEntries, and both run as tasks on the worker pool. AddAsync
 * holds the store lock across one whole read, change and write inside a single pool task, so two
 * adds of this process cannot drop each other's entry; LoadAsync, GetSortedPathsAsync and
 * SaveAsync take no lock. Every write sorts the entries newest first and replaces the file in one
 * step.
 */
#include "Morvantel.Cli.Core/Config/RepoPathStore.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "Morvantel.Cli.Core/Config/FileText.h"
#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"
#include "Morvantel.Cli.Core/PathHelpers.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/AtomicReplace.h"
#include "Morvantel.Platform/Fs/Files.h"

namespace morvantel::core {
namespace {

namespace fs = std::filesystem;

// Chosen per caller and consulted only for I/O failures while reading; content that fails to parse
// gives an empty list under either choice.
enum class OnReadError { TreatAsEmpty, Throw };

std::vector<RepoEntry> ReadEntries(const std::string& storePath, OnReadError onReadError) {
  std::optional<std::string> bytes;
  try {
    bytes = platform::fs::TryReadFile(storePath);
  } catch (const platform::IoError&) {
    if (onReadError == OnReadError::Throw) throw;
    return {};
  }
  // No bytes means the file does not exist: an empty list in both modes, so the first add starts a
  // fresh file.
  if (!bytes) return {};

  RecordList<RepoEntry> list;
  try {
    list = MorvantelJsonContext::Default().RepoEntryArray().Deserialize(DecodeFileText(*bytes));
  } catch (const platform::JsonError&) {
    return {};
  }
  std::vector<RepoEntry> entries;
  if (!list) return entries;
  entries.reserve(list->size());
  // Another writer may have put nulls here; keeping them would make every later add and registration fail.
  for (auto& element : *list) {
    if (element && element->Path()) entries.push_back(std::move(*element));
  }
  return entries;
}

// Descending by LastUsed and stable: entries A (t=5), B (t=9), C (t=5) come out as B, A, C.
void SortNewestFirst(std::vector<RepoEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RepoEntry& a, const RepoEntry& b) { return a.LastUsed() > b.LastUsed(); });
}

void WriteEntries(const std::string& storePath, std::vector<RepoEntry> entries) {
  const fs::path target(storePath);
  const fs::path folder = target.parent_path();
  // A store path with no folder part, such as a bare "repos.json", is refused with EINVAL before
  // anything is created or written.
  if (folder.empty()) platform::ThrowIoError("Cannot create folder", folder, EINVAL);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) platform::ThrowIoError("Cannot create folder", folder, error.value());

  SortNewestFirst(entries);
  // The serialiser takes optional elements, so each entry is moved into a present optional and
  // none is null.
  std::vector<std::optional<RepoEntry>> elements(std::make_move_iterator(entries.begin()),
                                                 std::make_move_iterator(entries.end()));
  const std::string text = MorvantelJsonContext::Default().RepoEntryArray().Serialize(std::move(elements));
  platform::fs::AtomicReplace(target, text);
}

}  // namespace

RepoPathStore::RepoPathStore(boost::asio::any_io_executor loop, platform::WorkerPool& workers,
                             std::string storePath)
    : workers_(workers), storePath_(std::move(storePath)), storeLock_(std::move(loop), 1) {}

std::string RepoPathStore::DefaultStorePath() {
  return (fs::path(PathHelpers::ConfigDir()) / "repos.json").string();
}

// Example: "/home/u/repo/./src/../" becomes "/home/u/repo/" after lexically_normal, and the loop
// then drops the trailing slash to give "/home/u/repo".
std::string RepoPathStore::NormalizePath(std::string_view path) {
  if (path.empty()) throw std::invalid_argument("The repository path is empty.");
  if (path.find('\0') != std::string_view::npos)
    throw std::invalid_argument("The repository path holds a NUL.");
  std::string normal = fs::absolute(fs::path(path)).lexically_normal().string();
  // Keep the root: "/" stripped of its slash would be an empty path.
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

boost::asio::awaitable<void> RepoPathStore::AddAsync(std::string path) {
  const std::string normal = NormalizePath(path);
  // The permit lives until the coroutine ends, so it covers the whole pool task and is given back
  // whether that task returns or throws.
  auto permit = co_await storeLock_.LockAsync();
  // The work borrows this frame's locals; capturing owning values in it trips a g++ 12 fault in how coroutine
  // parameters are moved (ASan reports a bad free).
  co_await workers_.RunAsync([this, &normal] {
    // With Throw, a read failure ends the add before WriteEntries runs, so the file stays as it
    // was.
    std::vector<RepoEntry> entries = ReadEntries(storePath_, OnReadError::Throw);
    const DateTimeOffset now = DateTimeOffset::UtcNow();
    const auto existing = std::find_if(entries.begin(), entries.end(), [&](const RepoEntry& entry) {
      return PathComparison::Equals(*entry.Path(), normal);
    });
    if (existing != entries.end()) {
      *existing = RepoEntry({.Path = existing->Path(), .LastUsed = now});
    } else {
      entries.push_back(RepoEntry({.Path = normal, .LastUsed = now}));
    }
    WriteEntries(storePath_, std::move(entries));
  });
}

boost::asio::awaitable<std::vector<std::string>> RepoPathStore::GetSortedPathsAsync() {
  std::vector<RepoEntry> entries = co_await LoadAsync();
  SortNewestFirst(entries);
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  // Dereferencing Path() relies on ReadEntries having dropped every entry whose path is null.
  for (const auto& entry : entries) paths.push_back(*entry.Path());
  co_return paths;
}

boost::asio::awaitable<std::vector<RepoEntry>> RepoPathStore::LoadAsync() {
  co_return co_await workers_.RunAsync([this] { return ReadEntries(storePath_, OnReadError::TreatAsEmpty); });
}

boost::asio::awaitable<void> RepoPathStore::SaveAsync(std::vector<RepoEntry> entries) {
  // The task moves out of `entries` through the reference; the coroutine frame keeps it alive
  // until the awaited task finishes.
  co_await workers_.RunAsync([this, &entries] { WriteEntries(storePath_, std::move(entries)); });
}

}  // namespace morvantel::core

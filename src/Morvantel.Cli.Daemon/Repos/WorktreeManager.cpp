#include "Morvantel.Cli.Daemon/Repos/WorktreeManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "Morvantel.Cli.Core/GuidText.h"
#include "Morvantel.Cli.Core/PathHelpers.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Fs/CopyFileData.h"
#include "Morvantel.Platform/Fs/FolderTree.h"
#include "Morvantel.Platform/Fs/IoErrors.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Fs/WriteAll.h"
#include "Morvantel.Platform/Process/MarkedProcesses.h"
#include "Morvantel.Platform/Text/UrlCredentials.h"
#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::fs::kFolderOpenFlags;
using platform::fs::UniqueFd;
using platform::logging::LogLevel;
using platform::logging::LogMethod;

namespace {

constexpr LogMethod<std::string_view> LogCleaningUp{LogLevel::Information, "LogCleaningUp",
                                                    "Cleaning up orphaned worktree: {Path}"};
constexpr LogMethod<std::string_view> LogCleanupFailed{LogLevel::Warning, "LogCleanupFailed",
                                                       "Failed to clean up {Path}"};
constexpr LogMethod<std::string_view, std::string_view> LogWorktreesExcluded{
    LogLevel::Information, "LogWorktreesExcluded",
    "Added {Line} to {Path}, so that agent worktrees stay out of git status"};
constexpr LogMethod<std::string_view, std::string_view> LogExcludeFailed{
    LogLevel::Warning, "LogExcludeFailed",
    "Could not add {Line} to {Path}; agent worktrees show in git status"};
constexpr LogMethod<std::size_t, std::string_view> LogLeftoverGitEnded{
    LogLevel::Information, "LogLeftoverGitEnded",
    "Ended {Count} processes of an earlier run's git still making the worktree {Path}"};
constexpr LogMethod<std::string_view> LogUndoFailed{LogLevel::Warning, "LogUndoFailed",
                                                    "Could not remove {Path} after its creation failed"};

constexpr std::string_view FetchedRefPrefix = "refs/morvantel/review/";
constexpr std::string_view BranchPrefix = "quorvelin/";
// How long the ended git steps of a dead run get to be gone before their worktree goes.
constexpr std::chrono::seconds kGitExitWait{2};

template <class... T>
std::vector<std::string> Args(T&&... arguments) {
  std::vector<std::string> list;
  list.reserve(sizeof...(T));
  (list.emplace_back(std::forward<T>(arguments)), ...);
  return list;
}

std::string JoinedWithSpaces(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) {
    if (!text.empty()) text += ' ';
    text += argument;
  }
  return text;
}

// The ref as it can be shown in a message: control characters escaped, so it cannot break a log line.
std::string Printable(std::string_view text) {
  static constexpr char Hex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += Hex[u >> 4];
      out += Hex[u & 0xf];
    } else {
      out += c;
    }
  }
  return platform::text::RepairUtf8(out);
}

// Why `ref` may not be fetched: git's own ref-name rules (check-ref-format, one level allowed), and
// nothing git could take for an option or for a refspec's force, negation or glob marks.
std::optional<std::string_view> RefProblem(std::string_view ref) {
  if (ref.front() == '-') return "it starts with \"-\"";
  if (ref.front() == '+') return "it starts with \"+\"";
  if (ref == "@") return "it is \"@\"";
  for (const char c : ref) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "it contains a control character";
    if (c == ' ') return "it contains whitespace";
    if (std::string_view("~^:?*[\\").find(c) != std::string_view::npos) {
      return "it contains one of ~ ^ : ? * [ \\";
    }
  }
  if (ref.find("..") != std::string_view::npos) return "it contains \"..\"";
  if (ref.find("@{") != std::string_view::npos) return "it contains \"@{\"";
  if (ref.back() == '.') return "it ends with \".\"";
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = ref.find('/', start);
    const std::string_view part =
        ref.substr(start, slash == std::string_view::npos ? ref.npos : slash - start);
    if (part.empty()) return "it has an empty part between slashes";
    if (part.front() == '.') return "a part of it starts with \".\"";
    if (part.size() >= 5 && part.substr(part.size() - 5) == ".lock")
      return "a part of it ends with \".lock\"";
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

void ValidateRefToFetch(std::string_view ref) {
  if (const auto problem = RefProblem(ref)) {
    throw platform::MorvantelError("Refusing to fetch the ref '" + Printable(ref) +
                                   "': " + std::string(*problem));
  }
}

// The folder a path names, without a trailing "/" and with links resolved as far as it exists.
fs::path Resolved(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) platform::fs::ThrowIoError("Cannot resolve", path, error.value());
  resolved = resolved.lexically_normal();
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved;
}

// The first line of a small file of git's own, or nothing.
std::optional<std::string> FirstLine(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > 4096 || error) return std::nullopt;
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The repository a git step in `folder` works on. A linked worktree shares its repository (and the list of
// worktrees in it) with the main checkout, so both must give the same key. Git's layout: ".git" is the
// repository folder itself, or a file "gitdir: <folder>" naming the worktree's folder inside the
// repository, whose "commondir" names the repository. Anything else keys by the folder.
std::string RepositoryKey(const fs::path& folder) {
  std::error_code error;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    const fs::path dotGit = at / ".git";
    if (fs::is_directory(dotGit, error)) return dotGit.string();
    if (const auto line = FirstLine(dotGit); line && line->starts_with("gitdir: ")) {
      const fs::path gitDir = (at / line->substr(8)).lexically_normal();
      fs::path common = gitDir;
      if (const auto commonDir = FirstLine(gitDir / "commondir")) common = gitDir / *commonDir;
      const fs::path resolved = fs::weakly_canonical(common, error);
      return error ? common.lexically_normal().string() : resolved.string();
    }
    if (at == at.root_path()) break;
  }
  return folder.string();
}

// Whether `inner` lies below `outer` (both resolved).
bool IsBelow(const fs::path& inner, const fs::path& outer) {
  const std::string prefix = outer == outer.root_path() ? outer.string() : outer.string() + "/";
  return inner.string().size() > prefix.size() && inner.string().starts_with(prefix);
}

// Copying the profile folder, a folder above it or the whole file system would hand every secret of the
// user to the agent.
void RefuseCopyOf(const fs::path& source) {
  const fs::path resolved = Resolved(source);
  const std::string home = core::PathHelpers::HomeDirectory();
  const fs::path resolvedHome = home.empty() ? fs::path() : Resolved(home);
  if (resolved == resolved.root_path() ||
      (!home.empty() && (resolved == resolvedHome || IsBelow(resolvedHome, resolved)))) {
    throw platform::MorvantelError(
        "Refusing to copy '" + source.string() +
        "' for an agent: neither the root, the home folder nor a folder above it is copied");
  }
}

// A regular file with its mode. Opened without following a link and without blocking, and checked again
// once open, so a file swapped for a FIFO after the listing is skipped instead of hanging the copy.
void CopyRegularFile(const fs::path& source, const fs::path& destination) {
  platform::fs::UniqueFd from(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!from) platform::fs::ThrowIoError("Cannot open", source, errno);
  struct stat status {};
  if (::fstat(from.get(), &status) != 0) platform::fs::ThrowIoError("Cannot inspect", source, errno);
  if (!S_ISREG(status.st_mode)) return;
  const mode_t mode = status.st_mode & 07777;
  platform::fs::UniqueFd to(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!to) platform::fs::ThrowIoError("Cannot create", destination, errno);
  platform::fs::CopyFileData(from.get(), to.get(), destination);
  // The umask narrowed the mode given to open; scripts must stay executable.
  if (::fchmod(to.get(), mode & 0777) != 0)
    platform::fs::ThrowIoError("Cannot set the mode of", destination, errno);
}

// Folders and files of `source` into `destination`, without any ".git" folder and without the top-level
// ".quorvelin" folder, which holds `destination` itself. Links are copied as links, never followed, so no
// link can lead the copy into its destination, around in a loop or to a file outside the folder; FIFOs,
// sockets and devices are left out. Blocking: runs on a worker.
void CopyDirectory(const fs::path& source, const fs::path& destination) {
  std::vector<std::pair<fs::path, fs::path>> pending{{source, destination}};
  while (!pending.empty()) {
    const auto [from, to] = std::move(pending.back());
    pending.pop_back();
    for (const auto& entry : fs::directory_iterator(from)) {
      const fs::path name = entry.path().filename();
      const fs::file_status status = entry.symlink_status();
      if (fs::is_symlink(status)) {
        fs::copy_symlink(entry.path(), to / name);
      } else if (fs::is_regular_file(status)) {
        CopyRegularFile(entry.path(), to / name);
      } else if (fs::is_directory(status)) {
        if (name == ".git" || (from == source && name == ".quorvelin")) continue;
        fs::create_directory(to / name);
        pending.emplace_back(entry.path(), to / name);
      }
    }
  }
}

// The ignore line for the folder `prefix` + ".quorvelin/" (prefix: below the repository's top, "" or ending
// in "/"), anchored at the top, with the characters that ignore patterns treat as wildcards escaped.
std::string ExcludeLine(std::string_view prefix) {
  std::string line = "/";
  for (const char c : prefix) {
    if (std::string_view("*?[\\").find(c) != std::string_view::npos) line += '\\';
    line += c;
  }
  return line + ".quorvelin/";
}

// Appends `line` to the ignore file `file` unless one of its lines is exactly that; the user's lines stay as
// they are. True when it was appended. Blocking: runs on a worker.
bool AppendExcludeLine(const fs::path& file, const std::string& line) {
  fs::create_directories(file.parent_path());
  // O_NONBLOCK: a FIFO there must not hold the worker.
  platform::fs::UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) platform::fs::ThrowIoError("Cannot open", file, errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) platform::fs::ThrowIoError("Cannot inspect", file, errno);
  if (!S_ISREG(status.st_mode)) platform::fs::ThrowIoError("Refusing to write", file, EINVAL);
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) platform::fs::ThrowIoError("Cannot read", file, errno);
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  for (std::size_t at = 0; at < content.size();) {
    std::size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string_view existing(content.data() + at, end - at);
    if (existing.ends_with('\r')) existing.remove_suffix(1);
    if (existing == line) return false;
    at = end + 1;
  }
  const std::string text = (content.empty() || content.back() == '\n' ? "" : "\n") + line + "\n";
  if (const auto written = platform::fs::WriteAll(fd.get(), text); written.Error != 0)
    platform::fs::ThrowIoError("Cannot write", file, written.Error);
  return true;
}

// Whether anything (a dangling link included) exists at `path`.
bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// The worktrees folder "<repo>/.quorvelin/worktrees", opened without following a link below the repository:
// a repository that commits either folder as a link would have the daemon make (and later delete) its
// agents' folders wherever the link points, out of the repository. The repository itself is opened by its
// path, links included: it is the user's own. With `make`, missing folders are made (0755, less the umask);
// without, a missing one answers nothing. Throws MorvantelError for a link, IoError for anything else.
std::optional<UniqueFd> OpenWorktreesFolder(const fs::path& repo, bool make) {
  UniqueFd at(::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    if (!make && errno == ENOENT) return std::nullopt;
    platform::fs::ThrowIoError("Cannot open the folder", repo, errno);
  }
  fs::path shown = repo;
  for (const char* name : {".quorvelin", "worktrees"}) {
    shown /= name;
    if (make && ::mkdirat(at.get(), name, 0755) != 0 && errno != EEXIST)
      platform::fs::ThrowIoError("Cannot create", shown, errno);
    UniqueFd next(::openat(at.get(), name, kFolderOpenFlags));
    if (!next) {
      const int error = errno;
      if (error == ENOENT && !make) return std::nullopt;
      struct stat entry {};
      if ((error == ELOOP || error == ENOTDIR) &&
          ::fstatat(at.get(), name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
        throw platform::MorvantelError(
            "'" + shown.string() +
            "' is a link: agent worktrees are made only in real folders inside the "
            "repository");
      }
      platform::fs::ThrowIoError("Cannot open the folder", shown, error);
    }
    at = std::move(next);
  }
  return at;
}

// The repository and name of a worktree at "<repo>/.quorvelin/worktrees/<name>" (the planned shape).
std::pair<fs::path, std::string> PlaceOf(const std::string& worktreePath) {
  const fs::path path = fs::absolute(worktreePath).lexically_normal();
  return {path.parent_path().parent_path().parent_path(), path.filename().string()};
}

// Deletes the worktree folder at `worktreePath`, without following a link on the way to it or in it. False
// when it was not there. Blocking.
bool RemoveWorktreeFolder(const std::string& worktreePath) {
  const auto [repo, name] = PlaceOf(worktreePath);
  const auto folder = OpenWorktreesFolder(repo, false);
  return folder && platform::fs::RemoveTreeAt(folder->get(), name, worktreePath);
}

// Whether anything stands at `worktreePath`, asked without following a link on the way. Blocking.
bool WorktreeFolderExists(const std::string& worktreePath) {
  const auto [repo, name] = PlaceOf(worktreePath);
  const auto folder = OpenWorktreesFolder(repo, false);
  struct stat entry {};
  return folder && ::fstatat(folder->get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
}

// Makes the folder `name` in the open worktrees folder; false when something of that name was there.
bool MakeFolderIn(int worktrees, const std::string& name, const fs::path& shownAs) {
  if (::mkdirat(worktrees, name.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) platform::fs::ThrowIoError("Cannot create", shownAs, errno);
  return false;
}

// Git and the copy reach the new folder by its path: that path must lead to the real folder `name` of the
// open worktrees folder, not to one a link swapped in meanwhile leads to.
void CheckReachesFolder(int worktrees, const std::string& name, const fs::path& path) {
  struct stat entry {};
  struct stat reached {};
  if (::fstatat(worktrees, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode) ||
      ::stat(path.c_str(), &reached) != 0 || entry.st_dev != reached.st_dev ||
      entry.st_ino != reached.st_ino) {
    throw platform::MorvantelError("The worktree '" + path.string() +
                                   "' is not the folder made for it in the repository");
  }
}

// The marks a worktree's git steps carry in their environment, with their run's id.
std::vector<std::string> GitStepMarks(std::string_view runId, std::string_view name) {
  return {std::string(RunIdVariable) + "=" + std::string(runId),
          std::string(WorktreeManager::WorktreeVariable) + "=" + std::string(name)};
}

}  // namespace

// What a failed CreateAsync removes again: only what this call made, never what was there before.
struct WorktreeManager::Undo {
  std::string Repo;
  std::string FetchedRef;
  std::string Branch;
  std::string Folder;
  bool FolderIsWorktree = false;
};

WorktreeManager::WorktreeManager(const DaemonConfig& config, platform::process::IProcessRunner& runner,
                                 platform::WorkerPool& workers, platform::logging::Logger logger,
                                 WorktreeGitOptions git)
    : config_(config), runner_(runner), workers_(workers), log_(std::move(logger)), git_(std::move(git)) {}

asio::awaitable<platform::process::ProcessRunResult> WorktreeManager::RunGitCommandAsync(
    const std::string& workingDirectory, std::chrono::milliseconds timeout,
    std::vector<std::string> arguments, std::string_view worktree) {
  platform::process::ProcessRunRequest request;
  request.Command = git_.Program;
  request.Arguments = std::move(arguments);
  request.WorkingDirectory = workingDirectory;
  // Neither git nor a credential helper may wait for a password; standard input is /dev/null as well.
  request.SetEnvironment = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "Never"}};
  if (!worktree.empty() && !config_.InstanceId.empty()) {
    request.SetEnvironment.emplace_back(RunIdVariable, config_.InstanceId);
    request.SetEnvironment.emplace_back(WorktreeVariable, worktree);
  }
  request.Timeout = timeout;
  request.MaxCapturedBytes = 1024 * 1024;

  // Most git commands read every worktree registered in the repository, and fail on one that another
  // git is still writing; agents are launched and removed side by side, so their git steps take turns.
  std::error_code unresolved;
  fs::path folder = fs::weakly_canonical(fs::absolute(workingDirectory), unresolved);
  if (unresolved) folder = fs::absolute(workingDirectory).lexically_normal();
  const std::string key = RepositoryKey(folder);
  const auto executor = co_await asio::this_coro::executor;
  auto& slot = gates_[key];
  if (!slot) slot = std::make_unique<RepositoryGate>(executor);
  RepositoryGate* const gate = slot.get();
  ++gate->Users;
  struct Leave {
    WorktreeManager& manager;
    const std::string& key;
    RepositoryGate* gate;
    ~Leave() {
      if (--gate->Users == 0) manager.gates_.erase(key);
    }
  } leave{*this, key, gate};
  // Destroyed before `leave`, so the permit goes back before the gate can be dropped.
  const auto permit = co_await gate->Gate.LockAsync();
  auto result = co_await runner_.RunAsync(std::move(request));
  co_return result;
}

asio::awaitable<std::string> WorktreeManager::RunGitAsync(const std::string& workingDirectory,
                                                          std::chrono::milliseconds timeout,
                                                          std::vector<std::string> arguments,
                                                          std::string_view worktree) {
  const std::string shown = JoinedWithSpaces(arguments);
  const auto result = co_await RunGitCommandAsync(workingDirectory, timeout, std::move(arguments), worktree);
  if (result.TimedOut) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    throw platform::TimeoutError(platform::text::RemoveUrlCredentials("git " + shown + " timed out after " +
                                                                      std::to_string(seconds) + "s"));
  }
  if (result.ExitCode != 0) {
    throw platform::MorvantelError(platform::text::RemoveUrlCredentials(
        "git " + shown + " failed: " + platform::text::RepairUtf8(result.StandardError)));
  }
  co_return result.StandardOutput;
}

asio::awaitable<std::optional<std::string>> WorktreeManager::GitListingAsync(
    const std::string& workingDirectory, std::vector<std::string> arguments) {
  const std::string shown = JoinedWithSpaces(arguments);
  const auto result = co_await RunGitCommandAsync(workingDirectory, git_.Timeout, std::move(arguments), {});
  if (result.TimedOut) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(git_.Timeout).count();
    throw platform::TimeoutError("git " + shown + " timed out after " + std::to_string(seconds) + "s");
  }
  if (result.ExitCode != 0) co_return std::nullopt;
  co_return result.StandardOutput;
}

asio::awaitable<void> WorktreeManager::RunGitBestEffortAsync(const std::string& workingDirectory,
                                                             std::vector<std::string> arguments) {
  try {
    co_await RunGitAsync(workingDirectory, git_.Timeout, std::move(arguments));
  } catch (...) {
    // Clean-up of something that may already be gone: no one to tell.
  }
}

asio::awaitable<bool> WorktreeManager::GitSucceedsAsync(const std::string& workingDirectory,
                                                        std::vector<std::string> arguments) {
  try {
    co_await RunGitAsync(workingDirectory, git_.Timeout, std::move(arguments));
  } catch (...) {
    co_return false;
  }
  co_return true;
}

std::string WorktreeManager::NewWorktreeName() {
  return "agent-" + core::NewGuidHex().substr(0, 14);
}

WorktreeInfo WorktreeManager::PlannedWorktree(const std::string& repoPath, const std::string& name,
                                              const std::optional<std::string>& refToFetch) {
  // Absolute, as git resolves a relative worktree path against its own working folder, the repository.
  WorktreeInfo planned;
  planned.Path = (fs::absolute(repoPath) / ".quorvelin" / "worktrees" / name).string();
  planned.Branch = std::string(BranchPrefix) + name;
  planned.SourceRepo = repoPath;
  if (refToFetch && !refToFetch->empty()) planned.FetchedRef = std::string(FetchedRefPrefix) + name;
  return planned;
}

asio::awaitable<WorktreeInfo> WorktreeManager::CreateAsync(std::string repoPath,
                                                           std::optional<std::string> name,
                                                           std::optional<std::string> refToFetch) {
  if (repoPath.empty()) throw platform::MorvantelError("The repository path is empty");
  if (refToFetch && !refToFetch->empty()) ValidateRefToFetch(*refToFetch);
  const std::string chosen = name ? *name : NewWorktreeName();
  Undo undo;
  std::exception_ptr failure;
  try {
    auto info = co_await CreateInsideAsync(repoPath, chosen, refToFetch, undo);
    live_[Resolved(info.Path).string()] = info.Path;
    co_return info;
  } catch (...) {
    failure = std::current_exception();
  }
  co_await UndoAsync(undo);
  std::rethrow_exception(failure);
}

asio::awaitable<WorktreeInfo> WorktreeManager::CreateInsideAsync(const std::string& repoPath,
                                                                 const std::string& name,
                                                                 const std::optional<std::string>& refToFetch,
                                                                 Undo& undo) {
  const fs::path repo = fs::absolute(repoPath);
  const WorktreeInfo planned = PlannedWorktree(repoPath, name, refToFetch);
  const std::string& path = planned.Path;
  const std::string& branch = planned.Branch;
  undo.Repo = repo.string();

  const bool hasCommits = co_await GitSucceedsAsync(undo.Repo, Args("rev-parse", "HEAD"));
  if (!hasCommits) {
    std::error_code error;
    if (!fs::is_directory(repo, error)) {
      throw platform::MorvantelError("The repository path '" + repoPath + "' is not a folder");
    }
    RefuseCopyOf(repo);
  }
  const UniqueFd worktrees = std::move(*OpenWorktreesFolder(repo, true));
  co_await ExcludeWorktreesAsync(undo.Repo);

  if (hasCommits) {
    const bool hadBranch = co_await GitSucceedsAsync(
        undo.Repo, Args("rev-parse", "--verify", "--quiet", "refs/heads/" + branch));
    if (!hadBranch) undo.Branch = branch;
    // Made here, where no link can lead it elsewhere; git takes an empty folder for a new worktree.
    if (MakeFolderIn(worktrees.get(), name, path)) {
      undo.Folder = path;
      undo.FolderIsWorktree = true;
    }
    WorktreeInfo info{path, branch, repoPath, false, std::nullopt};
    if (refToFetch && !refToFetch->empty()) {
      const std::string localRef = std::string(FetchedRefPrefix) + name;
      // "--" ends the options: a ref git took for one could name a program for it to run.
      co_await RunGitAsync(undo.Repo, git_.FetchTimeout,
                           Args("fetch", "origin", "--", *refToFetch + ":" + localRef), name);
      undo.FetchedRef = localRef;
      co_await RunGitAsync(undo.Repo, git_.Timeout,
                           Args("worktree", "add", "-B", branch, "--", path, localRef), name);
      info.FetchedRef = localRef;
    } else {
      co_await RunGitAsync(undo.Repo, git_.Timeout, Args("worktree", "add", "-b", branch, "--", path), name);
    }
    CheckReachesFolder(worktrees.get(), name, path);
    co_return info;
  }

  if (MakeFolderIn(worktrees.get(), name, path)) undo.Folder = path;
  CheckReachesFolder(worktrees.get(), name, path);
  auto copy = [&] { CopyDirectory(repo, path); };
  co_await workers_.RunAsync(copy);
  co_await RunGitAsync(path, git_.Timeout, Args("init"), name);
  co_await RunGitAsync(path, git_.Timeout, Args("add", "-A"), name);
  co_await RunGitAsync(path, git_.Timeout, Args("commit", "-m", "Initial snapshot"), name);
  WorktreeInfo info{path, "", repoPath, true, std::nullopt};
  co_return info;
}

asio::awaitable<void> WorktreeManager::ExcludeWorktreesAsync(const std::string& repo) {
  std::string out;
  try {
    out = co_await RunGitAsync(
        repo, git_.Timeout, Args("rev-parse", "--path-format=absolute", "--git-common-dir", "--show-prefix"));
  } catch (...) {
    co_return;  // in no repository: there is no status to keep the folder out of
  }
  // Two lines, the common folder and the prefix ("" at the top). A path with a line break in it gives more,
  // and no ignore line could name it.
  if (!out.ends_with('\n')) co_return;
  out.pop_back();
  const std::size_t split = out.find('\n');
  if (split == std::string::npos || out.find('\n', split + 1) != std::string::npos) co_return;
  const fs::path file = fs::path(out.substr(0, split)) / "info" / "exclude";
  const std::string line = ExcludeLine(std::string_view(out).substr(split + 1));
  // Marked before the next step, so launches side by side in one repository ask git only once; unmarked
  // again when the line could not be added, for the next launch to try.
  const std::string key = file.string() + '\n' + line;
  if (!excluded_.insert(key).second) co_return;
  const bool ignored =
      co_await GitSucceedsAsync(repo, Args("check-ignore", "-q", "--", ".quorvelin/worktrees/"));
  if (ignored) co_return;
  try {
    auto append = [&] { return AppendExcludeLine(file, line); };
    const bool appended = co_await workers_.RunAsync(append);
    if (appended) LogWorktreesExcluded(log_, line, file.string());
  } catch (...) {
    excluded_.erase(key);
    LogExcludeFailed(log_, std::current_exception(), line, file.string());
  }
}

asio::awaitable<void> WorktreeManager::UndoAsync(const Undo& undo) {
  if (!undo.Folder.empty()) {
    try {
      auto remove = [&] { RemoveWorktreeFolder(undo.Folder); };
      co_await workers_.RunAsync(remove);
    } catch (...) {
      LogUndoFailed(log_, std::current_exception(), undo.Folder);
    }
    // Its registration goes with git's own lock on it: a checkout cut short (a time-out) leaves the worktree
    // locked "initializing", which would also keep the branch from being deleted.
    if (undo.FolderIsWorktree) {
      co_await RunGitBestEffortAsync(undo.Repo,
                                     Args("worktree", "remove", "--force", "--force", "--", undo.Folder));
    }
  }
  if (!undo.Branch.empty())
    co_await RunGitBestEffortAsync(undo.Repo, Args("branch", "-D", "--", undo.Branch));
  if (!undo.FetchedRef.empty()) {
    co_await RunGitBestEffortAsync(undo.Repo, Args("update-ref", "-d", "--", undo.FetchedRef));
  }
}

asio::awaitable<void> WorktreeManager::RemoveAsync(WorktreeInfo info, bool deleteBranch) {
  // Git's --force (and the standalone delete) takes everything below the folder: another agent's
  // worktree made inside this one would go with it, uncommitted work and all.
  const std::string resolved = Resolved(info.Path).string();
  for (const auto& [other, shown] : live_) {
    if (IsBelow(other, resolved) && Exists(other)) {
      throw platform::MorvantelError("Not removing the worktree '" + info.Path +
                                     "': it holds the worktree of another agent, '" + shown + "'");
    }
  }
  co_await RemoveUnguardedAsync(info, deleteBranch);
  live_.erase(resolved);
}

asio::awaitable<void> WorktreeManager::RemoveUnguardedAsync(const WorktreeInfo& info, bool deleteBranch) {
  if (info.IsStandalone) {
    // An agent that swapped its folder for a link to another folder loses the link only.
    auto remove = [&] { RemoveWorktreeFolder(info.Path); };
    co_await workers_.RunAsync(remove);
    co_return;
  }
  // Git deletes the folder by its path: a link on the way (the repository's folders swapped for links
  // since) would lead it elsewhere.
  auto check = [&] { OpenWorktreesFolder(PlaceOf(info.Path).first, false); };
  co_await workers_.RunAsync(check);
  co_await RunGitAsync(info.SourceRepo, git_.Timeout, Args("worktree", "remove", "--force", "--", info.Path));
  if (deleteBranch && !info.Branch.empty()) {
    co_await RunGitBestEffortAsync(info.SourceRepo, Args("branch", "-D", "--", info.Branch));
  }
  if (info.FetchedRef && !info.FetchedRef->empty()) {
    co_await RunGitBestEffortAsync(info.SourceRepo, Args("update-ref", "-d", "--", *info.FetchedRef));
  }
}

asio::awaitable<std::vector<std::string>> WorktreeManager::RemoveLeftoverAsync(WorktreeInfo planned,
                                                                               std::string runId) {
  const std::string name = PlaceOf(planned.Path).second;
  // A git step of the dead run may still be making the worktree (a slow checkout, a fetch): it would go on
  // writing into the folder, or make the branch or ref after they were deleted.
  if (!runId.empty()) {
    std::size_t ended = 0;
    auto end = [&] {
      ended = platform::process::KillMarkedProcesses(GitStepMarks(runId, name), kGitExitWait);
    };
    co_await workers_.RunAsync(end);
    if (ended > 0) LogLeftoverGitEnded(log_, ended, planned.Path);
  }
  std::error_code error;
  // With the repository gone, so is all of it.
  if (!fs::exists(planned.SourceRepo, error) && !error) co_return std::vector<std::string>{};
  auto remove = [&] { RemoveWorktreeFolder(planned.Path); };
  co_await workers_.RunAsync(remove);
  // Forced twice: a worktree whose checkout was cut short stays locked by git ("initializing"). Its folder
  // is gone by now, so git only forgets it.
  co_await RunGitBestEffortAsync(planned.SourceRepo,
                                 Args("worktree", "remove", "--force", "--force", "--", planned.Path));
  if (!planned.Branch.empty())
    co_await RunGitBestEffortAsync(planned.SourceRepo, Args("branch", "-D", "--", planned.Branch));
  if (planned.FetchedRef && !planned.FetchedRef->empty())
    co_await RunGitBestEffortAsync(planned.SourceRepo, Args("update-ref", "-d", "--", *planned.FetchedRef));
  auto left = co_await LeftOfAsync(planned);
  co_return left;
}

asio::awaitable<std::vector<std::string>> WorktreeManager::LeftOfAsync(const WorktreeInfo& planned) {
  std::vector<std::string> left;
  auto stands = [&] { return WorktreeFolderExists(planned.Path); };
  const bool folderStands = co_await workers_.RunAsync(stands);
  if (folderStands) left.push_back("its folder");
  // Git lists a worktree by the path it resolved when it made it; the name alone tells it.
  const std::string suffix = "/.quorvelin/worktrees/" + PlaceOf(planned.Path).second;
  // Git answers no list outside a repository, where none of it can be.
  const auto worktrees =
      co_await GitListingAsync(planned.SourceRepo, Args("worktree", "list", "--porcelain"));
  if (worktrees) {
    const std::string& listed = *worktrees;
    for (std::size_t at = 0; at < listed.size();) {
      std::size_t end = listed.find('\n', at);
      if (end == std::string::npos) end = listed.size();
      const std::string_view line(listed.data() + at, end - at);
      if (line.starts_with("worktree ") && line.ends_with(suffix)) {
        left.push_back("its registration");
        break;
      }
      at = end + 1;
    }
  }
  // Each ref with how it is shown.
  std::vector<std::pair<std::string, std::string>> refs;
  if (!planned.Branch.empty())
    refs.emplace_back("refs/heads/" + planned.Branch, "the branch " + planned.Branch);
  if (planned.FetchedRef && !planned.FetchedRef->empty())
    refs.emplace_back(*planned.FetchedRef, "the ref " + *planned.FetchedRef);
  if (!refs.empty()) {
    std::vector<std::string> arguments = Args("for-each-ref", "--format=%(refname)", "--");
    for (const auto& ref : refs) arguments.push_back(ref.first);
    const auto listed = co_await GitListingAsync(planned.SourceRepo, std::move(arguments));
    for (const auto& [ref, shown] : refs)
      if (listed && listed->find(ref + "\n") != std::string::npos) left.push_back(shown);
  }
  co_return left;
}

void WorktreeManager::CleanupDirectory(int folder, const fs::path& shownAs,
                                       const std::vector<std::string>& inUse) const {
  for (const auto& entry : platform::fs::EntriesOf(folder, shownAs)) {
    // Real folders only: files stay, and a link is not followed out of the swept place.
    if (!entry.IsFolder) continue;
    const std::string path = (shownAs / entry.Name).string();
    // Exactly: on Linux two paths that differ in case are two folders.
    if (std::find(inUse.begin(), inUse.end(), path) != inUse.end()) continue;
    LogCleaningUp(log_, path);
    try {
      platform::fs::RemoveTreeAt(folder, entry.Name, path);
    } catch (...) {
      LogCleanupFailed(log_, std::current_exception(), path);
    }
  }
}

asio::awaitable<void> WorktreeManager::CleanupOrphanedAsync(std::optional<std::vector<std::string>> inUse) {
  // The fixed folder, and the worktrees folder of each pattern's folder.
  std::vector<fs::path> patterns;
  for (const auto& pattern : config_.AllowedRepos) {
    std::string folder = pattern;
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '*')) folder.pop_back();
    // "/*" names the root, not the daemon's current folder.
    if (folder.empty() && !pattern.empty() && pattern.front() == '/') folder = "/";
    if (folder.empty()) continue;
    patterns.emplace_back(folder);
  }
  const std::vector<std::string> used = inUse ? std::move(*inUse) : std::vector<std::string>{};
  // Listing and deleting trees is blocking work: off the loop.
  auto sweep = [&] {
    if (!config_.WorktreeRoot.empty()) {
      // The user's own folder, opened by its path.
      const fs::path root = config_.WorktreeRoot;
      UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder) {
        CleanupDirectory(folder.get(), root, used);
      } else if (errno != ENOENT && errno != ENOTDIR) {
        platform::fs::ThrowIoError("Cannot open the folder", root, errno);
      }
    }
    for (const auto& pattern : patterns) {
      const fs::path place = pattern / ".quorvelin" / "worktrees";
      std::optional<UniqueFd> folder;
      try {
        folder = OpenWorktreesFolder(pattern, false);
      } catch (const platform::IoError&) {
        throw;
      } catch (...) {
        // A link on the way: what it leads to is nobody's leftover.
        LogCleanupFailed(log_, std::current_exception(), place.string());
        continue;
      }
      if (folder) CleanupDirectory(folder->get(), place, used);
    }
  };
  co_await workers_.RunAsync(sweep);
}

}  // namespace morvantel::daemon

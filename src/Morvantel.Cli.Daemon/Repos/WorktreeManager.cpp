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

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "Morvantel.Cli.Core/GuidText.h"
#include "Morvantel.Cli.Daemon/Repos/SnapshotCopy.h"
#include "Morvantel.Cli.Daemon/Repos/WorktreeFolders.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/FolderTree.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Fs/WriteAll.h"
#include "Morvantel.Platform/Text/UrlCredentials.h"
#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::fs::kFolderOpenFlags;
using platform::fs::UniqueFd;
using platform::logging::LogLevel;
using platform::logging::LogMethod;
using snapshot_copy::CopyDirectory;
using snapshot_copy::RefuseCopyOf;
using worktree_folders::CheckReachesFolder;
using worktree_folders::Exists;
using worktree_folders::IsBelow;
using worktree_folders::MakeFolderIn;
using worktree_folders::OpenWorktreesFolder;
using worktree_folders::Resolved;

namespace {

constexpr LogMethod<std::string_view, std::string_view> LogWorktreesExcluded{
    LogLevel::Information, "LogWorktreesExcluded",
    "Added {Line} to {Path}, so that agent worktrees stay out of git status"};
constexpr LogMethod<std::string_view, std::string_view> LogExcludeFailed{
    LogLevel::Warning, "LogExcludeFailed",
    "Could not add {Line} to {Path}; agent worktrees show in git status"};
constexpr LogMethod<std::string_view> LogUndoFailed{LogLevel::Warning, "LogUndoFailed",
                                                    "Could not remove {Path} after its creation failed"};

constexpr std::string_view FetchedRefPrefix = "refs/morvantel/review/";
constexpr std::string_view BranchPrefix = "quorvelin/";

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

// What one git step tells of the folder a worktree is made from.
struct RepositoryFacts {
  // HEAD's object id, and the branch's when it was there before; empty when there is none.
  std::string_view HeadId;
  std::string_view BranchId;
  bool HasCommits() const { return !HeadId.empty(); }
  bool HadBranch() const { return !BranchId.empty(); }
  // Git's common folder and the folder's place below the top ("" there, else ending in "/"); nothing
  // outside a repository and when a path holds a line break, which no ignore line could name.
  std::optional<std::pair<std::string, std::string>> CommonDirAndPrefix;
};

bool IsObjectId(std::string_view line) {
  return (line.size() == 40 || line.size() == 64) &&
         line.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Git's output of RepositoryFactsArgs: the common folder and the prefix on a line each, then the object id
// of HEAD and of the branch, as far as they exist (git takes what follows the first that does not for a
// path, which --revs-only leaves out). Neither an absolute folder nor a prefix can be an object id.
RepositoryFacts ParseRepositoryFacts(std::string_view out) {
  RepositoryFacts facts;
  if (!out.ends_with('\n')) return facts;
  out.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end == std::string_view::npos ? out.npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  std::size_t ids = 0;
  while (ids < 2 && ids < lines.size() && IsObjectId(lines[lines.size() - 1 - ids])) ++ids;
  if (ids >= 1) facts.HeadId = lines[lines.size() - ids];
  if (ids == 2) facts.BranchId = lines.back();
  if (lines.size() - ids == 2) facts.CommonDirAndPrefix.emplace(lines[0], lines[1]);
  return facts;
}

std::vector<std::string> RepositoryFactsArgs(const std::string& branch) {
  std::vector<std::string> arguments{
      "rev-parse", "--path-format=absolute", "--git-common-dir", "--show-prefix", "--revs-only", "HEAD"};
  arguments.push_back("refs/heads/" + branch);
  return arguments;
}

// What git said about its failure: its standard error, or its standard output when it wrote its reason
// there ("nothing to commit", say).
std::string GitReason(const platform::process::ProcessRunResult& result) {
  const bool blank = result.StandardError.find_first_not_of(" \t\r\n") == std::string::npos;
  return platform::text::RepairUtf8(blank ? result.StandardOutput : result.StandardError);
}

void ValidateRefToFetch(std::string_view ref) {
  if (const auto problem = RefProblem(ref)) {
    throw platform::MorvantelError("Refusing to fetch the ref '" + Printable(ref) +
                                   "': " + std::string(*problem));
  }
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
  if (!fd) platform::ThrowIoError("Cannot open", file, errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) platform::ThrowIoError("Cannot inspect", file, errno);
  if (!S_ISREG(status.st_mode)) platform::ThrowIoError("Refusing to write", file, EINVAL);
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) platform::ThrowIoError("Cannot read", file, errno);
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
    platform::ThrowIoError("Cannot write", file, written.Error);
  return true;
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
    std::vector<std::string> arguments, std::string_view worktree, std::optional<std::string> input) {
  platform::process::ProcessRunRequest request;
  if (input) request.StandardInput = std::move(*input);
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

  platform::process::ProcessRunResult result;
  const std::function<asio::awaitable<void>()> run = [&]() -> asio::awaitable<void> {
    result = co_await runner_.RunAsync(std::move(request));
  };
  co_await InRepositoryTurnAsync(workingDirectory, run);
  co_return result;
}

asio::awaitable<void> WorktreeManager::InRepositoryTurnAsync(
    const std::string& workingDirectory, const std::function<asio::awaitable<void>()>& step) {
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
  co_await step();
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
    throw platform::MorvantelError(
        platform::text::RemoveUrlCredentials("git " + shown + " failed: " + GitReason(result)));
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

asio::awaitable<WorktreeInfo> WorktreeManager::CreateAsync(
    std::string repoPath, std::optional<std::string> name, std::optional<std::string> refToFetch,
    std::function<asio::awaitable<void>()> beforeMaking) {
  if (repoPath.empty()) throw platform::MorvantelError("The repository path is empty");
  if (refToFetch && !refToFetch->empty()) ValidateRefToFetch(*refToFetch);
  const std::string chosen = name ? *name : NewWorktreeName();
  Undo undo;
  std::exception_ptr failure;
  try {
    auto info = co_await CreateInsideAsync(repoPath, chosen, refToFetch, beforeMaking, undo);
    live_[Resolved(info.Path).string()] = info.Path;
    co_return info;
  } catch (...) {
    failure = std::current_exception();
  }
  co_await UndoAsync(undo);
  std::rethrow_exception(failure);
}

asio::awaitable<std::string> WorktreeManager::AskRepositoryAsync(const std::string& repo,
                                                                 const std::string& branch) {
  try {
    auto answer = co_await RunGitAsync(repo, git_.Timeout, RepositoryFactsArgs(branch));
    co_return answer;
  } catch (const platform::TimeoutError&) {
    throw;
  } catch (...) {
  }
  co_return std::string();
}

asio::awaitable<WorktreeInfo> WorktreeManager::CreateInsideAsync(
    const std::string& repoPath, const std::string& name, const std::optional<std::string>& refToFetch,
    const std::function<asio::awaitable<void>()>& beforeMaking, Undo& undo) {
  const fs::path repo = fs::absolute(repoPath);
  const WorktreeInfo planned = PlannedWorktree(repoPath, name, refToFetch);
  const std::string& path = planned.Path;
  const std::string& branch = planned.Branch;
  undo.Repo = repo.string();

  // A repository that a worktree was made of before, its worktrees kept out of its status, needs no first
  // git step: it has commits, and the branch, named after the new worktree, is new.
  const bool fetches = refToFetch && !refToFetch->empty();
  bool before = static_cast<bool>(beforeMaking);
  const auto known = fetches ? madeFrom_.end() : madeFrom_.find(undo.Repo);
  if (known != madeFrom_.end() && excluded_.contains(known->second)) {
    if (before) co_await beforeMaking();
    before = false;
    std::exception_ptr failure;
    try {
      const UniqueFd worktrees = std::move(*OpenWorktreesFolder(repo, true));
      co_return co_await AddWorktreeAsync(repoPath, name, std::nullopt, worktrees.get(), false, undo);
    } catch (...) {
      failure = std::current_exception();
    }
    std::string answer;
    try {
      answer = co_await AskRepositoryAsync(undo.Repo, branch);
    } catch (...) {
      std::rethrow_exception(failure);
    }
    const RepositoryFacts facts = ParseRepositoryFacts(answer);
    if (facts.HasCommits()) {
      // Git makes the branch at HEAD first: one at HEAD now is this step's, or holds nothing HEAD does not.
      if (facts.HadBranch() && facts.BranchId == facts.HeadId) undo.Branch = branch;
      std::rethrow_exception(failure);
    }
    // No commits any more, or no repository: what this try made goes, and the folder is made the first way.
    madeFrom_.erase(undo.Repo);
    co_await UndoAsync(undo);
    const std::string repoFolder = std::move(undo.Repo);
    undo = Undo{};
    undo.Repo = repoFolder;
  }

  // One git step answers what three would: each costs a launch about what the worktree of a small
  // repository does. Outside a repository git answers nothing: the folder is copied.
  using namespace asio::experimental::awaitable_operators;
  std::string answer;
  if (before) {
    answer = co_await (AskRepositoryAsync(undo.Repo, branch) && beforeMaking());
  } else {
    answer = co_await AskRepositoryAsync(undo.Repo, branch);
  }
  const RepositoryFacts facts = ParseRepositoryFacts(answer);
  const bool hasCommits = facts.HasCommits();
  if (!hasCommits) {
    std::error_code error;
    if (!fs::is_directory(repo, error)) {
      throw platform::MorvantelError("The repository path '" + repoPath + "' is not a folder");
    }
    RefuseCopyOf(repo);
  }
  const UniqueFd worktrees = std::move(*OpenWorktreesFolder(repo, true));
  std::optional<std::string> excludeKey;
  if (facts.CommonDirAndPrefix)
    excludeKey = co_await ExcludeWorktreesAsync(undo.Repo, facts.CommonDirAndPrefix->first,
                                                facts.CommonDirAndPrefix->second);

  if (hasCommits) {
    WorktreeInfo info =
        co_await AddWorktreeAsync(repoPath, name, refToFetch, worktrees.get(), !facts.HadBranch(), undo);
    if (excludeKey && !fetches) madeFrom_[undo.Repo] = *excludeKey;
    co_return info;
  }

  if (MakeFolderIn(worktrees.get(), name, path)) undo.Folder = path;
  CheckReachesFolder(worktrees.get(), name, path);
  auto copy = [&] { CopyDirectory(repo, path); };
  co_await workers_.RunAsync(copy);
  co_await RunGitAsync(path, git_.Timeout, Args("init"), name);
  co_await RunGitAsync(path, git_.Timeout, Args("add", "-A"), name);
  // Empty when the folder holds nothing yet, which is a valid first launch.
  std::exception_ptr failure;
  try {
    co_await RunGitAsync(path, git_.Timeout, Args("commit", "--allow-empty", "-m", "Initial snapshot"), name);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Git's own words for it run to a dozen lines; the launch's reason names it in one.
    bool identified = co_await GitSucceedsAsync(path, Args("var", "GIT_AUTHOR_IDENT"));
    if (identified) identified = co_await GitSucceedsAsync(path, Args("var", "GIT_COMMITTER_IDENT"));
    if (!identified) {
      throw platform::MorvantelError("Cannot commit the snapshot of '" + repoPath +
                                     "': git has no user identity. Set one with: git config --global "
                                     "user.name 'Your Name'; git config --global user.email you@example.com");
    }
    std::rethrow_exception(failure);
  }
  WorktreeInfo info{path, "", repoPath, true, std::nullopt};
  co_return info;
}

asio::awaitable<WorktreeInfo> WorktreeManager::AddWorktreeAsync(const std::string& repoPath,
                                                                const std::string& name,
                                                                const std::optional<std::string>& refToFetch,
                                                                int worktrees, bool claimBranch, Undo& undo) {
  const WorktreeInfo planned = PlannedWorktree(repoPath, name, refToFetch);
  const std::string& path = planned.Path;
  const std::string& branch = planned.Branch;
  if (claimBranch) undo.Branch = branch;
  // Made here, where no link can lead it elsewhere; git takes an empty folder for a new worktree.
  if (MakeFolderIn(worktrees, name, path)) {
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
    co_await RunGitAsync(undo.Repo, git_.Timeout, Args("worktree", "add", "-B", branch, "--", path, localRef),
                         name);
    info.FetchedRef = localRef;
  } else {
    co_await RunGitAsync(undo.Repo, git_.Timeout, Args("worktree", "add", "-b", branch, "--", path), name);
  }
  CheckReachesFolder(worktrees, name, path);
  co_return info;
}

asio::awaitable<std::string> WorktreeManager::ExcludeWorktreesAsync(const std::string& repo,
                                                                    const std::string& commonDir,
                                                                    const std::string& prefix) {
  const fs::path file = fs::path(commonDir) / "info" / "exclude";
  const std::string line = ExcludeLine(prefix);
  // Marked before the next step, so launches side by side in one repository ask git only once; unmarked
  // again when the line could not be added, for the next launch to try.
  const std::string key = file.string() + '\n' + line;
  if (!excluded_.insert(key).second) co_return key;
  const bool ignored =
      co_await GitSucceedsAsync(repo, Args("check-ignore", "-q", "--", ".quorvelin/worktrees/"));
  if (ignored) co_return key;
  try {
    auto append = [&] { return AppendExcludeLine(file, line); };
    const bool appended = co_await workers_.RunAsync(append);
    if (appended) LogWorktreesExcluded(log_, line, file.string());
  } catch (...) {
    excluded_.erase(key);
    LogExcludeFailed(log_, std::current_exception(), line, file.string());
  }
  co_return key;
}

asio::awaitable<void> WorktreeManager::UndoAsync(const Undo& undo) {
  std::vector<WorktreeInfo> made(1);
  made[0] = WorktreeInfo{undo.Folder, undo.Branch, undo.Repo, !undo.FolderIsWorktree, std::nullopt};
  if (!undo.FetchedRef.empty()) made[0].FetchedRef = undo.FetchedRef;
  const auto removal = co_await RemoveBatchAsync(made, false);
  if (removal.front().Error) LogUndoFailed(log_, removal.front().Error, undo.Folder);
}

asio::awaitable<void> WorktreeManager::RemoveAsync(WorktreeInfo info, bool deleteBranch) {
  if (!deleteBranch) info.Branch.clear();
  std::vector<WorktreeInfo> one(1, std::move(info));
  const auto errors = co_await RemoveAllAsync(std::move(one));
  if (errors.front()) std::rethrow_exception(errors.front());
}

asio::awaitable<std::vector<std::exception_ptr>> WorktreeManager::RemoveAllAsync(
    std::vector<WorktreeInfo> worktrees) {
  std::vector<std::exception_ptr> errors(worktrees.size());
  std::vector<std::string> resolved(worktrees.size());
  std::set<std::string> batch;
  for (std::size_t i = 0; i < worktrees.size(); ++i) {
    try {
      resolved[i] = Resolved(worktrees[i].Path).string();
      batch.insert(resolved[i]);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  }
  // Deleting a folder takes everything below it: another agent's worktree made inside this one would go
  // with it, uncommitted work and all.
  std::vector<WorktreeInfo> removed;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < worktrees.size(); ++i) {
    if (errors[i]) continue;
    for (const auto& [other, shown] : live_) {
      if (!batch.contains(other) && IsBelow(other, resolved[i]) && Exists(other)) {
        errors[i] = std::make_exception_ptr(
            platform::MorvantelError("Not removing the worktree '" + worktrees[i].Path +
                                     "': it holds the worktree of another agent, '" + shown + "'"));
        break;
      }
    }
    if (errors[i]) continue;
    removed.push_back(std::move(worktrees[i]));
    at.push_back(i);
  }
  const auto removals = co_await RemoveBatchAsync(removed, false);
  for (std::size_t k = 0; k < at.size(); ++k) {
    errors[at[k]] = removals[k].Error;
    if (!removals[k].Error) live_.erase(resolved[at[k]]);
  }
  co_return errors;
}

}  // namespace morvantel::daemon

/*
 * Carries out the start-up sweep. It lists the agent records on the worker pool and keeps those
 * with a daemon-made shape whose run is dead. It cleans these up in batches and removes a record
 * only when its worktree removal reported no error and left nothing. ProblemOf ties every path in
 * a record to the worktree's name. RunIsAlive compares the recorded pid's current start time with
 * the recorded one.
 */
#include "Morvantel.Cli.Daemon/Agents/LeftoverAgentSweep.h"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include "Morvantel.Cli.Daemon/DaemonLock.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Process/MarkedProcesses.h"

namespace morvantel::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

MORVANTEL_LOG_METHOD(LogLeftoverAgentCleanedUp, Information,
                     "Cleaned up agent {AgentId} of an earlier run: {Processes} processes ended, worktree "
                     "{Worktree} removed",
                     std::string_view, std::size_t, std::string_view);
MORVANTEL_LOG_METHOD(
    LogLeftoverWorktreeKept, Warning,
    "Cleaning up agent {AgentId} of an earlier run left {Left} of its worktree {Worktree} ({Processes} "
    "processes ended); its record stays for the next start",
    std::string_view, std::string_view, std::string_view, std::size_t);
MORVANTEL_LOG_METHOD(LogLeftoverGitEnded, Information,
                     "Ended {Count} processes of an earlier run's git still making the worktree {Path}",
                     std::size_t, std::string_view);
MORVANTEL_LOG_METHOD(LogAgentRecordUnreadable, Warning, "Agent record {File} left alone: {Problem}",
                     std::string_view, std::string_view);
MORVANTEL_LOG_METHOD(LogAgentRecordRunAlive, Information,
                     "Agent record {File} left alone: its run (PID {Pid}) is still running", std::string_view,
                     std::int64_t);
MORVANTEL_LOG_METHOD(
    LogLeftoverCleanupFailed, Warning,
    "Cleaning up after the agent of record {File} failed; the record stays for the next start",
    std::string_view);
MORVANTEL_LOG_METHOD(LogAgentRecordsUnlisted, Warning, "The agent records in {Folder} cannot be listed",
                     std::string_view);

// How long the killed processes get to be gone before the worktrees go.
constexpr std::chrono::seconds kExitWait{2};

// True only for exactly `length` characters, each a digit or a-f; upper-case hex and any other
// length fail.
bool IsLowerHex(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// An absolute path in its plain form: no ".", "..", empty part or trailing "/", and not the root.
bool IsPlainAbsolute(const std::string& text) {
  // Empty text, or text with an embedded NUL, is refused before it becomes a path.
  if (text.empty() || text.find('\0') != std::string::npos) return false;
  const fs::path path(text);
  // Comparing with the lexically normal form refuses "/r/./x", "/r//x" and "/r/../x" (normal
  // "/x"). A trailing "/" and the root alone leave no filename.
  return path.is_absolute() && path.lexically_normal().string() == text && path.has_filename() &&
         path != path.root_path();
}

// Whether the run that wrote the record is alive: its pid names a process started when it was.
bool RunIsAlive(const DaemonRun& run) {
  // A record with no start time, or with a pid outside pid_t's range, counts as dead. The range
  // test comes before the cast, so a large value is never truncated into another pid.
  if (!run.StartTicks || run.Pid <= 0 || run.Pid > std::numeric_limits<pid_t>::max()) return false;
  if (run.Pid == ::getpid()) return false;
  const auto started = DaemonLock::ProcessStartTicks(static_cast<pid_t>(run.Pid));
  // The run is alive only when the process now at that pid started at the recorded tick. A pid
  // reused by another process has a different start, so that record counts as dead.
  return started && *started == *run.StartTicks;
}

}  // namespace

LeftoverAgentSweep::LeftoverAgentSweep(Services services, platform::logging::Logger logger)
    : services_(std::move(services)), log_(std::move(logger)) {}

// Returns the message of the first check that fails. Example: with repo "/r" and name
// "agent-0123456789abcd", the file must be "agent-0123456789abcd.json". The path must be
// "/r/.quorvelin/worktrees/agent-0123456789abcd" and the branch "quorvelin/agent-0123456789abcd".
std::optional<std::string> LeftoverAgentSweep::ProblemOf(const AgentRecord& record, const fs::path& file,
                                                         const fs::path& temporaryFolder) {
  if (record.AgentId.empty() || record.AgentId.find('\0') != std::string::npos)
    return "the agent id is empty or holds a NUL";
  if (!IsLowerHex(record.Run.RunId, 32)) return "the run id is not 32 lower-case hexadecimal digits";
  if (record.Vendor != "claude" && record.Vendor != "codex") return "the vendor is neither claude nor codex";
  const std::string& repo = record.Worktree.SourceRepo;
  if (!IsPlainAbsolute(repo)) return "the repository is not a plain absolute path";
  const std::string name = fs::path(record.Worktree.Path).filename().string();
  // Six characters of "agent-", then exactly fourteen lower-case hex digits.
  if (!name.starts_with("agent-") || !IsLowerHex(std::string_view(name).substr(6), 14))
    return "the worktree's name is not one the daemon gives";
  if (file.filename() != name + ".json") return "the file is not named after its worktree";
  // The repository is plain and the name has a fixed shape, so this equality holds the path
  // directly inside the repository's worktrees folder.
  if (record.Worktree.Path != (fs::path(repo) / ".quorvelin" / "worktrees" / name).string())
    return "the worktree is not in the repository's .quorvelin/worktrees folder";
  if (record.Worktree.Branch != "quorvelin/" + name) return "the branch is not the worktree's own";
  if (record.Worktree.FetchedRef && *record.Worktree.FetchedRef != "refs/morvantel/review/" + name)
    return "the fetched ref is not the worktree's own";
  if (record.McpConfigPath) {
    const fs::path mcp(*record.McpConfigPath);
    const std::string mcpName = mcp.filename().string();
    // 17 is the length of "morvantel-review-" and 22 adds ".json", so 32 hex digits must sit
    // between them. The prefix and suffix tests run first, so the name has at least 22 characters
    // and the subtraction cannot wrap.
    const bool reviewName = mcpName.starts_with("morvantel-review-") && mcpName.ends_with(".json") &&
                            IsLowerHex(std::string_view(mcpName).substr(17, mcpName.size() - 22), 32);
    // The whole path is compared, so the file must sit directly in the temporary folder.
    if (!reviewName || mcp != temporaryFolder / mcpName)
      return "the MCP configuration is not a review configuration in the temporary folder";
  }
  return std::nullopt;
}

asio::awaitable<void> LeftoverAgentSweep::RunAsync() {
  // Settled before any record is checked, because IsDeadRunsAgent dereferences it. If the system's
  // temporary path cannot be read, "/tmp" is used.
  if (!services_.TemporaryFolder) {
    std::error_code error;
    services_.TemporaryFolder = fs::temp_directory_path(error);
    if (error) services_.TemporaryFolder = "/tmp";
  }
  std::vector<AgentRecordStore::Entry> entries;
  try {
    const auto& records = services_.Records;
    auto list = [&] { entries = records.ReadAll(); };
    // Any listing failure is logged and ends the sweep with every record untouched.
    co_await services_.Workers.RunAsync(list);
  } catch (...) {
    LogAgentRecordsUnlisted(log_, std::current_exception(), services_.Records.Folder().string());
    co_return;
  }
  std::vector<const AgentRecordStore::Entry*> dead;
  for (const auto& entry : entries)
    if (IsDeadRunsAgent(entry)) dead.push_back(&entry);
  if (dead.empty()) co_return;
  try {
    // If any step throws, each selected record is logged as failed. Records are removed only in
    // the last step, so the rest stay for the next start.
    co_await CleanUpAsync(dead);
  } catch (...) {
    for (const auto* entry : dead)
      LogLeftoverCleanupFailed(log_, std::current_exception(), entry->File.string());
  }
}

// Refuses, in this order: a file without a record, a record of the wrong shape, and a run still
// alive. Each refusal is logged.
bool LeftoverAgentSweep::IsDeadRunsAgent(const AgentRecordStore::Entry& entry) const {
  const std::string file = entry.File.string();
  if (!entry.Record) {
    LogAgentRecordUnreadable(log_, file, entry.Problem);
    return false;
  }
  const AgentRecord& record = *entry.Record;
  if (const auto problem = ProblemOf(record, entry.File, *services_.TemporaryFolder)) {
    LogAgentRecordUnreadable(log_, file, *problem);
    return false;
  }
  if (RunIsAlive(record.Run)) {
    LogAgentRecordRunAlive(log_, file, record.Run.Pid);
    return false;
  }
  return true;
}

asio::awaitable<void> LeftoverAgentSweep::CleanUpAsync(
    const std::vector<const AgentRecordStore::Entry*>& dead) {
  // Each agent by its id and its run's, and the git steps making its worktree by the worktree's name and
  // the run's: whatever still runs of them would write into the folders or make the refs again.
  std::vector<std::vector<std::string>> marks;
  // Two mark sets are pushed per record, so killed[2*i] counts record i's agent processes and
  // killed[2*i+1] its git steps.
  for (const auto* entry : dead) {
    const AgentRecord& record = *entry->Record;
    marks.push_back(
        {"MORVANTEL_AGENT_ID=" + record.AgentId, std::string(RunIdVariable) + "=" + record.Run.RunId});
    marks.push_back(
        WorktreeManager::GitStepMarks(record.Run.RunId, fs::path(record.Worktree.Path).filename().string()));
  }
  std::vector<std::size_t> killed;
  auto kill = [&] { killed = platform::process::KillMarkedProcesses(marks, kExitWait); };
  co_await services_.Workers.RunAsync(kill);
  for (std::size_t i = 0; i < dead.size(); ++i)
    if (killed[2 * i + 1] > 0) LogLeftoverGitEnded(log_, killed[2 * i + 1], dead[i]->Record->Worktree.Path);

  // Grouped so that each launcher's CleanupAll gets all of its agents in one call.
  std::map<std::string, std::vector<AgentLeftovers>, std::less<>> byVendor;
  for (const auto* entry : dead) {
    const AgentRecord& record = *entry->Record;
    byVendor[record.Vendor].push_back({record.AgentId, record.Worktree.Path, record.McpConfigPath});
  }
  for (const auto& [vendor, leftovers] : byVendor) {
    const auto launcher = services_.Launchers.find(vendor);
    // A vendor with no launcher, or a null one, gets no launcher clean-up. Its worktrees and
    // records still go through the steps below.
    if (launcher == services_.Launchers.end() || !launcher->second) continue;
    IHostedAgentLauncher& which = *launcher->second;
    auto cleanup = [&] { which.CleanupAll(leftovers); };
    co_await services_.Workers.RunAsync(cleanup);
  }

  std::vector<WorktreeInfo> worktrees;
  for (const auto* entry : dead) worktrees.push_back(entry->Record->Worktree);
  // removals is read by the same index as dead, because the worktrees were pushed in that order.
  const auto removals = co_await services_.Worktrees.RemoveLeftoversAsync(std::move(worktrees));

  // A record goes once nothing it names is left.
  std::vector<std::size_t> gone;
  for (std::size_t i = 0; i < dead.size(); ++i) {
    const AgentRecord& record = *dead[i]->Record;
    const std::size_t processes = killed[2 * i];
    // An error, or any part left, keeps the record. Only a removal with neither puts its index in
    // gone.
    if (removals[i].Error) {
      LogLeftoverCleanupFailed(log_, removals[i].Error, dead[i]->File.string());
    } else if (!removals[i].Left.empty()) {
      std::string shown;
      for (const auto& part : removals[i].Left) shown += (shown.empty() ? "" : ", ") + part;
      LogLeftoverWorktreeKept(log_, record.AgentId, shown, record.Worktree.Path, processes);
    } else {
      gone.push_back(i);
    }
  }
  std::vector<std::exception_ptr> failures(dead.size());
  const auto& records = services_.Records;
  // Removes every record in gone in one worker call. Each failure is caught into failures[i] so
  // the remaining removals still run.
  auto forget = [&] {
    for (const std::size_t i : gone) {
      try {
        records.Remove(dead[i]->File);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  co_await services_.Workers.RunAsync(forget);
  // Back on the loop, each removed record gets its clean-up line and each failed one its failure
  // line.
  for (const std::size_t i : gone) {
    const AgentRecord& record = *dead[i]->Record;
    if (failures[i])
      LogLeftoverCleanupFailed(log_, failures[i], dead[i]->File.string());
    else
      LogLeftoverAgentCleanedUp(log_, record.AgentId, killed[2 * i], record.Worktree.Path);
  }
}

}  // namespace morvantel::daemon

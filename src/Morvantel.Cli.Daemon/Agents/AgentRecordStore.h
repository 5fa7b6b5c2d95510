#pragma once
// The daemon's record of what each of its agents leaves on the machine, so that a run that ends without its
// clean-up (killed, out of memory, a power cut) leaves the next run of the same name enough to clean up
// after it (LeftoverAgentSweep): the agent's id, the run that started it, its worktree with its branch and
// fetched ref, and what its launcher leaves outside the worktree.
//
// Files: the folder "<name>.agents" beside the name's lock and pid files (DaemonLockPaths::AgentRecordsPath,
// made 0700), one file per agent, "<worktree name>.json" (0600), a JSON object:
//   {"agent_id", "run_id", "daemon_pid", "daemon_started" (null when unknown), "vendor", "repo", "worktree",
//    "branch", "fetched_ref" (or null), "mcp_config" (or null)}
// A record is replaced whole (AtomicReplace) before the worktree is made and again when the launch adds to
// what it names. The agent's own clean-up removes it once nothing stands at the worktree's path any more
// (Forget); the next start's sweep only once the worktree's registration, branch and fetched ref are gone
// too (Remove). So a clean-up cut short or failed keeps it for the next start. Only the holder of the
// name's lock writes or removes records.
//
// Blocking file work (every replace is fsynced): call it off the loop. Calls for different agents may run at
// once (each has its own file and each replace its own temporary file); calls for one agent come from its
// launch and then from its one clean-up, never at the same time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Morvantel.Cli.Daemon/Repos/WorktreeInfo.h"

namespace morvantel::daemon {

// One daemon run: its instance id (its agents carry it as MORVANTEL_DAEMON_RUN_ID), its process id and its
// start time (as in the pid file), which together tell whether that run still lives.
struct DaemonRun {
  std::string RunId;
  std::int64_t Pid = 0;
  std::optional<std::int64_t> StartTicks;
  bool operator==(const DaemonRun&) const = default;
};

struct AgentRecord {
  std::string AgentId;
  DaemonRun Run;
  std::string Vendor;
  // Its path, branch, repository and fetched ref; whether it is a standalone copy is not recorded.
  WorktreeInfo Worktree;
  // The review's MCP configuration file, which the launcher's clean-up deletes.
  std::optional<std::string> McpConfigPath;
  bool operator==(const AgentRecord&) const = default;
};

class AgentRecordStore {
 public:
  // What one file of the folder holds: its record, or why it cannot be read.
  struct Entry {
    std::filesystem::path File;
    std::optional<AgentRecord> Record;
    std::string Problem;
  };

  AgentRecordStore(std::filesystem::path folder, DaemonRun run);

  const std::filesystem::path& Folder() const noexcept { return folder_; }
  const DaemonRun& Run() const noexcept { return run_; }

  // Writes the record of `agentId` for this run (the folder is made when missing). Throws IoError.
  void Write(const std::string& agentId, const std::string& vendor, const WorktreeInfo& worktree,
             const std::optional<std::string>& mcpConfigPath) const;
  // Removes the record of the worktree at `worktreePath` when nothing stands at that path any more.
  // Throws IoError when the file is there and cannot be removed.
  void Forget(const std::string& worktreePath) const;
  // Removes the record file `file` of the folder (one that ReadAll listed). Throws IoError.
  void Remove(const std::filesystem::path& file) const;

  // Every file of the folder in name order (none when the folder is missing). A file that is no regular
  // file, is too large, or holds no record in the form above comes with its problem. Throws IoError when
  // the folder cannot be listed or is no real folder.
  std::vector<Entry> ReadAll() const;

  static std::string ToJson(const AgentRecord& record);
  // Throws JsonError naming what is missing or malformed.
  static AgentRecord FromJson(std::string_view text);

 private:
  std::filesystem::path FileOf(const std::string& worktreePath) const;

  std::filesystem::path folder_;
  DaemonRun run_;
};

}  // namespace morvantel::daemon

/*
 * Tests LeftoverAgentSweep::ProblemOf, which vets a stored AgentRecord before the sweep acts on
 * it: nullopt accepts the record, and any text refuses it. Each case starts from a record shaped
 * as the daemon writes it and changes one field to something outside that shape. Each change must
 * then be refused. A record stored under the file name of another worktree is refused too. A
 * record with no fetched ref and no MCP configuration path, as written early in a launch, is
 * accepted.
 */
#include "Morvantel.Cli.Daemon/Agents/LeftoverAgentSweep.h"

#include <functional>

#include <gtest/gtest.h>

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;

// A record as the daemon writes it for the worktree agent-0123456789abcd of /src/repo.
AgentRecord Made() {
  AgentRecord record;
  record.AgentId = "a1";
  // Run id of 32 lowercase hex digits; the refused cases show that uppercase digits do not pass.
  record.Run = {"0123456789abcdef0123456789abcdef", 1, std::nullopt};
  record.Vendor = "claude";
  record.Worktree = {"/src/repo/.quorvelin/worktrees/agent-0123456789abcd", "quorvelin/agent-0123456789abcd",
                     "/src/repo", false, "refs/morvantel/review/agent-0123456789abcd"};
  // Sits directly in the temporary folder and carries the same 32 hex digits as the run id.
  record.McpConfigPath = "/tmp/morvantel-review-0123456789abcdef0123456789abcdef.json";
  return record;
}

TEST(LeftoverAgentSweep, ActsOnlyOnRecordsThatNameWhatADaemonMakes) {
  // The record file's name matches the worktree's last component; the call at the end of this test
  // changes only this.
  const fs::path file = "/records/agent-0123456789abcd.json";
  struct Case {
    std::string What;
    std::function<void(AgentRecord&)> Change;
  };
  // Each case changes exactly one thing in an otherwise accepted record, so a refusal can only
  // come from that change.
  const Case refused[] = {
      {"empty agent id", [](auto& r) { r.AgentId.clear(); }},
      {"agent id with NUL", [](auto& r) { r.AgentId = std::string("a\0b", 3); }},
      {"run id of another shape", [](auto& r) { r.Run.RunId = "0123456789ABCDEF0123456789ABCDEF"; }},
      {"unknown vendor", [](auto& r) { r.Vendor = "Claude"; }},
      {"relative repository", [](auto& r) { r.Worktree.SourceRepo = "src/repo"; }},
      {"repository with ..", [](auto& r) { r.Worktree.SourceRepo = "/src/x/../repo"; }},
      {"repository with a trailing /", [](auto& r) { r.Worktree.SourceRepo = "/src/repo/"; }},
      {"the root as repository",
       [](auto& r) {
         // The worktree is moved along with the repository, so only the repository being the root
         // differs.
         r.Worktree.SourceRepo = "/";
         r.Worktree.Path = "/.quorvelin/worktrees/agent-0123456789abcd";
       }},
      {"worktree outside the repository",
       [](auto& r) { r.Worktree.Path = "/home/me/.quorvelin/worktrees/agent-0123456789abcd"; }},
      {"worktree not in .quorvelin/worktrees",
       [](auto& r) { r.Worktree.Path = "/src/repo/agent-0123456789abcd"; }},
      {"worktree name of another shape",
       [](auto& r) { r.Worktree.Path = "/src/repo/.quorvelin/worktrees/agent-0123456789abcD"; }},
      {"the repository itself as worktree", [](auto& r) { r.Worktree.Path = "/src/repo"; }},
      {"another worktree's branch", [](auto& r) { r.Worktree.Branch = "quorvelin/agent-00000000000000"; }},
      {"the user's branch", [](auto& r) { r.Worktree.Branch = "main"; }},
      {"no branch", [](auto& r) { r.Worktree.Branch.clear(); }},
      {"the user's ref", [](auto& r) { r.Worktree.FetchedRef = "refs/heads/main"; }},
      {"configuration outside the temporary folder",
       [](auto& r) { r.McpConfigPath = "/home/me/morvantel-review-0123456789abcdef0123456789abcdef.json"; }},
      {"configuration below the temporary folder",
       [](auto& r) { r.McpConfigPath = "/tmp/x/morvantel-review-0123456789abcdef0123456789abcdef.json"; }},
      {"configuration of another name", [](auto& r) { r.McpConfigPath = "/tmp/.bashrc"; }},
  };
  // The unchanged record must pass first; otherwise every refusal below would prove nothing.
  EXPECT_EQ(LeftoverAgentSweep::ProblemOf(Made(), file, "/tmp"), std::nullopt);
  for (const auto& c : refused) {
    AgentRecord record = Made();
    c.Change(record);
    // The case's description is printed when a change slips through.
    EXPECT_NE(LeftoverAgentSweep::ProblemOf(record, file, "/tmp"), std::nullopt) << c.What;
  }
  // A record kept under another worktree's file name is refused.
  EXPECT_NE(LeftoverAgentSweep::ProblemOf(Made(), "/records/agent-00000000000000.json", "/tmp"),
            std::nullopt);
  // What a launch records before it knows more: no fetched ref, no review configuration.
  AgentRecord plain = Made();
  plain.Worktree.FetchedRef.reset();
  plain.McpConfigPath.reset();
  // Missing optional fields are accepted; only present ones are checked against the shape.
  EXPECT_EQ(LeftoverAgentSweep::ProblemOf(plain, file, "/tmp"), std::nullopt);
}

}  // namespace
}  // namespace morvantel::daemon

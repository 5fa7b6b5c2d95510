/*
 * Tests an on-disk store that keeps one JSON file per agent, named after the agent's worktree,
 * inside a folder it creates with owner-only access. ReadAll gives back one entry per file, with
 * either a parsed record or a problem text. The assertions index entries by file name order. The
 * tests cover permissions and a round trip of an id holding a quote and a newline. They also check
 * that a rewrite replaces the record and that Forget drops a record only once nothing exists at
 * the worktree path. Finally, malformed files, links, fifos and a linked folder must come back as
 * problems or errors rather than records.
 */
#include "Morvantel.Cli.Daemon/Agents/AgentRecordStore.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Morvantel.Platform/Core/Errors.h"
#include "Support/TempDir.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;

// A fixed run that every record is stamped with; ReadAll must hand it back unchanged inside each
// record.
const DaemonRun kRun{"0123456789abcdef0123456789abcdef", 4242, 639'000'000'000'000'000};

// Lays a worktree out as <repo>/.quorvelin/worktrees/<name>, with branch quorvelin/<name> and a
// review ref of the same name; the store names its file after <name>.
WorktreeInfo Worktree(const fs::path& repo, const std::string& name) {
  return WorktreeInfo{(repo / ".quorvelin" / "worktrees" / name).string(), "quorvelin/" + name, repo.string(),
                      false, "refs/morvantel/review/" + name};
}

TEST(AgentRecordStore, WritesEachAgentsRecordOwnerOnlyAndReadsItBackWhole) {
  testing::TempDir dir;
  const AgentRecordStore store(dir / "d.agents", kRun);
  const auto worktree = Worktree(dir / "repo", "agent-0123456789abcd");
  // The quote and newline in the agent id check that the id is escaped when written and restored
  // exactly when read.
  store.Write("a\"1\n", "claude", worktree, std::nullopt);
  store.Write("b", "codex", Worktree(dir / "repo", "agent-00000000000001"), "/tmp/m.json");

  struct stat status {};
  ASSERT_EQ(::stat((dir / "d.agents").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // The file is named after the worktree, not after the agent id "a\"1\n".
  ASSERT_EQ(::stat((dir / "d.agents" / "agent-0123456789abcd.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const auto entries = store.ReadAll();
  ASSERT_EQ(entries.size(), 2u);
  // Index 1, because "agent-0123456789abcd.json" sorts after "agent-00000000000001.json".
  ASSERT_TRUE(entries[1].Record) << entries[1].Problem;
  EXPECT_EQ(*entries[1].Record, (AgentRecord{"a\"1\n", kRun, "claude", worktree, std::nullopt}));
  ASSERT_TRUE(entries[0].Record);
  EXPECT_EQ(entries[0].Record->McpConfigPath, "/tmp/m.json");
  // A second write replaces the record: a review's configuration, named once it is made.
  store.Write("a\"1\n", "claude", worktree, "/tmp/r.json");
  EXPECT_EQ(store.ReadAll()[1].Record->McpConfigPath, "/tmp/r.json");
}

TEST(AgentRecordStore, ForgetsARecordOnlyOnceNothingStandsAtItsWorktree) {
  testing::TempDir dir;
  const AgentRecordStore store(dir / "d.agents", kRun);
  const auto worktree = Worktree(dir / "repo", "agent-0123456789abcd");
  store.Write("a", "claude", worktree, std::nullopt);
  // The worktree's parent must exist before a link can be placed at its path.
  fs::create_directories(fs::path(worktree.Path).parent_path());
  // A dangling link is something standing there too.
  fs::create_directory_symlink(dir / "gone", worktree.Path);
  // The dangling link counts as present, so the record stays.
  store.Forget(worktree.Path);
  EXPECT_EQ(store.ReadAll().size(), 1u);
  fs::remove(worktree.Path);
  store.Forget(worktree.Path);
  EXPECT_TRUE(store.ReadAll().empty());
  // Forgetting a record that is already gone must not throw.
  store.Forget(worktree.Path);
}

TEST(AgentRecordStore, FilesThatHoldNoRecordComeWithTheirProblemAndAMissingFolderWithNothing) {
  testing::TempDir dir;
  const AgentRecordStore store(dir / "d.agents", kRun);
  // A folder that does not exist yet reads as no records, not as an error.
  EXPECT_TRUE(store.ReadAll().empty());
  fs::create_directories(dir / "d.agents");
  const struct {
    std::string Name;
    std::string Text;
  } files[] = {{"a.json", "{\"agent_id\":\"a\"}"},
               {"b.json", "[1]"},
               {"c.json", std::string(70'000, ' ')},
               {"d.json", R"({"agent_id":"d","run_id":"r","daemon_pid":"1"})"}};
  // The files are: one lacking run_id, a non-object, 70,000 spaces, and one whose daemon_pid is a
  // string.
  for (const auto& file : files) std::ofstream(dir / "d.agents" / file.Name) << file.Text;
  fs::create_symlink(dir / "d.agents" / "a.json", dir / "d.agents" / "e.json");
  ASSERT_EQ(::mkfifo((dir / "d.agents" / "f.json").c_str(), 0600), 0);
  // What a replace that a crash cut short leaves is no record.
  std::ofstream(dir / "d.agents" / ".replace.0123456789abcdef.tmp") << "{";

  const auto entries = store.ReadAll();
  // Seven files but six entries, because the leftover temporary file is skipped; the link e.json
  // and the fifo f.json are listed as problems.
  ASSERT_EQ(entries.size(), 6u);
  for (const auto& entry : entries) {
    EXPECT_FALSE(entry.Record) << entry.File;
    EXPECT_FALSE(entry.Problem.empty()) << entry.File;
  }
  // The problem text names the member at fault: entries[0] is a.json, entries[3] is d.json.
  EXPECT_NE(entries[0].Problem.find("\"run_id\""), std::string::npos) << entries[0].Problem;
  EXPECT_NE(entries[3].Problem.find("\"daemon_pid\""), std::string::npos) << entries[3].Problem;

  // A folder of records that is a link is not read (nor written) through.
  fs::create_directory_symlink(dir / "d.agents", dir / "l.agents");
  const AgentRecordStore linked(dir / "l.agents", kRun);
  EXPECT_THROW(linked.ReadAll(), platform::IoError);
  EXPECT_THROW(linked.Write("a", "claude", Worktree(dir.Path(), "agent-0123456789abcd"), std::nullopt),
               platform::IoError);
}

}  // namespace
}  // namespace morvantel::daemon

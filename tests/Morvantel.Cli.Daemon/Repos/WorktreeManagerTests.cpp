#include "Morvantel.Cli.Daemon/Repos/WorktreeManager.h"

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Support/AsyncTesting.h"
#include "Support/AwayWorktree.h"
#include "Support/CapturingLogSink.h"
#include "Support/ImmutableFile.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"

namespace morvantel::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::process::IProcessRunner;
using platform::process::ProcessRunRequest;
using platform::process::ProcessRunResult;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The real runner, with every request kept so that a test can see what ran.
class RecordingRunner final : public IProcessRunner {
 public:
  explicit RecordingRunner(IProcessRunner& inner) : inner_(inner) {}
  asio::awaitable<ProcessRunResult> RunAsync(ProcessRunRequest request,
                                             platform::CancellationToken cancel) override {
    Requests.push_back(request);
    const std::string folder = request.WorkingDirectory.string();
    MostAtOnce[folder] = std::max(MostAtOnce[folder], ++running_[folder]);
    MostAtOnceAnywhere = std::max(MostAtOnceAnywhere, ++runningAnywhere_);
    auto result = co_await inner_.RunAsync(std::move(request), std::move(cancel));
    --running_[folder];
    --runningAnywhere_;
    co_return result;
  }
  pid_t StartDetached(const ProcessRunRequest& request) override { return inner_.StartDetached(request); }

  // Each run as "<cwd>| <arguments>".
  std::vector<std::string> Commands() const {
    std::vector<std::string> lines;
    for (const auto& r : Requests) {
      std::string line = r.WorkingDirectory.string() + "|";
      for (const auto& a : r.Arguments) line += " " + a;
      lines.push_back(line);
    }
    return lines;
  }

  std::vector<ProcessRunRequest> Requests;
  // The most runs that were under way at one time, by working folder and in all.
  std::map<std::string, int> MostAtOnce;
  int MostAtOnceAnywhere = 0;

 private:
  IProcessRunner& inner_;
  std::map<std::string, int> running_;
  int runningAnywhere_ = 0;
};

// Output of a shell command that must succeed; the trailing line break removed.
std::string Shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool ShellSucceeds(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Git(const fs::path& dir, const std::string& args) {
  return Shell("git -C '" + dir.string() + "' " + args);
}

bool HasRef(const fs::path& repo, const std::string& ref) {
  return ShellSucceeds("git -C '" + repo.string() + "' show-ref --verify --quiet " + ref);
}

// A temporary HOME with a git identity (so the user's own configuration is never read), a bare origin
// with `main` (one commit) and `refs/pull/1/head` (a second commit on top), and a clone of it.
class WorktreeManagerTest : public ::testing::Test {
 protected:
  WorktreeManagerTest() {
    fs::create_directories(home_);
    WriteGitConfig("[user]\n\tname = Test User\n\temail = test@example.com\n");
    Shell("git init -q --bare -b main '" + Origin().string() + "'");
    Shell("git init -q -b main '" + Repo().string() + "'");
    temp_.Write("repo/README.md", "hello\n");
    Git(Repo(), "add README.md && git -C '" + Repo().string() + "' commit -q -m one");
    Git(Repo(), "remote add origin '" + Origin().string() + "'");
    Git(Repo(), "push -q origin main");
    headCommit_ = Git(Repo(), "rev-parse HEAD");
    temp_.Write("repo/pr.txt", "change\n");
    Git(Repo(), "add pr.txt && git -C '" + Repo().string() + "' commit -q -m two");
    prCommit_ = Git(Repo(), "rev-parse HEAD");
    Git(Repo(), "push -q origin HEAD:refs/pull/1/head");
    Git(Repo(), "reset -q --hard " + headCommit_);
  }

  void WriteGitConfig(const std::string& text) const { std::ofstream(home_ / ".gitconfig") << text; }

  fs::path Origin() const { return temp_.Path() / "origin.git"; }
  fs::path Repo() const { return temp_.Path() / "repo"; }
  fs::path Worktrees() const { return Repo() / ".quorvelin" / "worktrees"; }

  WorktreeManager Manager(WorktreeGitOptions git = {}) {
    return WorktreeManager(config_, recorder_, workers_, logs_.CreateLogger(WorktreeManager::LogCategory),
                           std::move(git));
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    return platform::BlockOn(io_, std::move(task));
  }
  template <class T>
  std::exception_ptr Failure(asio::awaitable<T> task) {
    return platform::BlockOn(io_, testing::FailureOf(std::move(task)));
  }

  testing::TempDir temp_;
  fs::path home_ = temp_.Path() / "home";
  testing::ScopedEnvironment homeVariable_{"HOME", home_.string()};
  testing::ScopedEnvironment noSystemConfig_{"GIT_CONFIG_NOSYSTEM", "1"};
  testing::ScopedEnvironment noGlobalOverride_{"GIT_CONFIG_GLOBAL", std::nullopt};
  std::string headCommit_;
  std::string prCommit_;

  asio::io_context io_;
  platform::WorkerPool workers_{2};
  platform::process::ProcessTreeKiller killer_{workers_};
  platform::process::ProcessRunner runner_{io_.get_executor(), killer_};
  RecordingRunner recorder_{runner_};
  DaemonConfig config_;
  testing::CapturedLogs logs_;
};

TEST_F(WorktreeManagerTest, WorktreeStartsAtHeadOrAtTheFetchedRefAndRemovalLeavesNothing) {
  struct Case {
    std::optional<std::string> ref;
    bool deleteBranch;
    bool fetched;
    bool prCommit;
  };
  const Case cases[] = {
      {std::nullopt, true, false, false},
      // An empty ref is no ref: nothing is fetched.
      {"", true, false, false},
      {"main", true, true, false},
      // The fetched ref goes even when the branch is kept.
      {"refs/pull/1/head", false, true, true},
  };
  config_.InstanceId = std::string(32, 'a');
  const testing::AwayWorktree users("git", Repo(), temp_.Path() / "users-own");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.value_or("(none)"));
    recorder_.Requests.clear();
    auto manager = Manager();
    const auto info = Run(manager.CreateAsync(Repo().string(), std::nullopt, c.ref));

    const std::string name = fs::path(info.Path).filename().string();
    ASSERT_EQ(name.size(), 20u);
    EXPECT_THAT(name, ::testing::MatchesRegex("agent-[0-9a-f]{14}"));
    EXPECT_EQ(name[6 + 12], '4');
    EXPECT_EQ(info.Path, (Worktrees() / name).string());
    EXPECT_EQ(info.Branch, "quorvelin/" + name);
    EXPECT_EQ(info.SourceRepo, Repo().string());
    EXPECT_FALSE(info.IsStandalone);
    const std::string localRef = "refs/morvantel/review/" + name;
    EXPECT_EQ(info.FetchedRef, c.fetched ? std::optional(localRef) : std::nullopt);
    EXPECT_EQ(Git(info.Path, "rev-parse HEAD"), c.prCommit ? prCommit_ : headCommit_);
    EXPECT_EQ(Git(info.Path, "rev-parse --abbrev-ref HEAD"), info.Branch);
    EXPECT_EQ(HasRef(Repo(), localRef), c.fetched);

    Run(manager.RemoveAsync(info, c.deleteBranch));
    EXPECT_FALSE(fs::exists(info.Path));
    EXPECT_EQ(HasRef(Repo(), "refs/heads/" + info.Branch), !c.deleteBranch);
    EXPECT_FALSE(HasRef(Repo(), localRef));
    EXPECT_THAT(Git(Repo(), "worktree list --porcelain"), Not(HasSubstr(info.Path)));

    const std::string repo = Repo().string() + "|";
    std::vector<std::string> expected = {
        repo +
            " rev-parse --path-format=absolute --git-common-dir --show-prefix --revs-only HEAD refs/heads/" +
            info.Branch,
        repo + " check-ignore -q -- .quorvelin/worktrees/"};
    if (c.fetched) {
      expected.push_back(repo + " fetch origin -- " + *c.ref + ":" + localRef);
      expected.push_back(repo + " worktree add -B " + info.Branch + " -- " + info.Path + " " + localRef);
    } else {
      expected.push_back(repo + " worktree add -b " + info.Branch + " -- " + info.Path);
    }
    expected.push_back(repo + " rev-parse --path-format=absolute --git-common-dir");
    if (c.deleteBranch) expected.push_back(repo + " branch -D -- " + info.Branch);
    if (c.fetched) expected.push_back(repo + " update-ref -z --stdin");
    EXPECT_EQ(recorder_.Commands(), expected);
    for (const auto& request : recorder_.Requests) {
      EXPECT_EQ(request.Command, "git");
      if (request.Arguments.front() == "update-ref") {
        ASSERT_TRUE(request.StandardInput);
        EXPECT_EQ(request.StandardInput->ToString(), "delete " + localRef + std::string(2, '\0'));
      } else {
        EXPECT_EQ(request.StandardInput, std::nullopt);
      }
      const auto limit = request.Arguments.front() == "fetch" ? std::chrono::milliseconds(120'000)
                                                              : std::chrono::milliseconds(60'000);
      EXPECT_EQ(request.Timeout, limit);
      using Variable = std::pair<std::string, std::string>;
      std::vector<Variable> environment = {{"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "Never"}};
      // The steps that make the worktree carry the run's mark and the worktree's, for a later start to end
      // them when this run died meanwhile.
      const std::string step = request.Arguments[0] + " " + request.Arguments[1];
      if (step.starts_with("fetch ") || step == "worktree add") {
        environment.emplace_back("MORVANTEL_DAEMON_RUN_ID", config_.InstanceId);
        environment.emplace_back("MORVANTEL_WORKTREE", name);
      }
      EXPECT_THAT(request.SetEnvironment, ::testing::UnorderedElementsAreArray(environment));
    }
  }
  users.ExpectKept();
}

// Git reads every registered worktree while it adds one, and fails on one that another git is still
// writing: the daemon launches agents side by side, so the manager must never run two gits in one repository.
TEST_F(WorktreeManagerTest, WorktreesMadeAndRemovedSideBySideInOneRepositoryAllSucceed) {
  // A linked worktree of the checkout is the same repository: agents launched on it and on the checkout
  // must take turns too.
  const fs::path linked = temp_.Path() / "linked";
  Git(Repo(), "worktree add -q --detach '" + linked.string() + "'");
  auto manager = Manager();
  constexpr int kAgents = 8;
  auto createAndRemove = [&](int i) -> asio::awaitable<void> {
    const std::optional<std::string> ref =
        i % 2 == 0 ? std::optional<std::string>("refs/pull/1/head") : std::nullopt;
    const fs::path repo = i % 4 < 2 ? Repo() : linked;
    const auto info = co_await manager.CreateAsync(repo.string(), std::nullopt, ref);
    co_await manager.RemoveAsync(info, true);
  };
  std::vector<std::exception_ptr> failures(kAgents);
  for (int i = 0; i < kAgents; ++i) {
    asio::co_spawn(io_, createAndRemove(i), [&failures, i](std::exception_ptr e) { failures[i] = e; });
  }
  io_.run();
  io_.restart();
  for (const auto& failure : failures) EXPECT_FALSE(failure) << platform::ErrorMessage(failure);
  EXPECT_EQ(recorder_.MostAtOnceAnywhere, 1);
  // The agents' folder is kept out of the repository's status once, for the checkout and its linked
  // worktree alike.
  EXPECT_EQ(Shell("grep -c -x '/.quorvelin/' '" + (Repo() / ".git/info/exclude").string() + "'"), "1");
  EXPECT_EQ(Git(Repo(), "branch --list 'quorvelin/*'"), "");
  EXPECT_EQ(Git(Repo(), "worktree list --porcelain").find("agent-"), std::string::npos);
}

TEST_F(WorktreeManagerTest, FetchedRefResetsABranchThatAlreadyExists) {
  Git(Repo(), "branch quorvelin/agent-again " + headCommit_);
  auto manager = Manager();
  const auto info = Run(manager.CreateAsync(Repo().string(), "agent-again", "refs/pull/1/head"));
  EXPECT_EQ(Git(Repo(), "rev-parse quorvelin/agent-again"), prCommit_);
  EXPECT_EQ(Git(info.Path, "rev-parse HEAD"), prCommit_);
}

// A launch's record of what it is about to make is written beside the first git step: done before anything
// is made, and when it fails nothing is.
TEST_F(WorktreeManagerTest, WhatComesBeforeMakingIsDoneFirstAndItsFailureMakesNothing) {
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "fails" : "succeeds");
    int calls = 0;
    bool madeBefore = true;
    const std::function<asio::awaitable<void>()> before = [&]() -> asio::awaitable<void> {
      ++calls;
      madeBefore = fs::exists(Repo() / ".quorvelin");
      if (fails) throw platform::MorvantelError("no record");
      co_return;
    };
    auto manager = Manager();
    if (fails) {
      EXPECT_EQ(
          platform::ErrorMessage(Failure(manager.CreateAsync(Repo().string(), "agent-before", {}, before))),
          "no record");
      EXPECT_FALSE(fs::exists(Repo() / ".quorvelin"));
      EXPECT_FALSE(HasRef(Repo(), "refs/heads/quorvelin/agent-before"));
    } else {
      const auto info = Run(manager.CreateAsync(Repo().string(), "agent-before", {}, before));
      EXPECT_TRUE(fs::is_directory(info.Path));
      Run(manager.RemoveAsync(info, true));
    }
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(madeBefore);
  }
}

TEST_F(WorktreeManagerTest, FolderWithoutCommitGetsAStandaloneSnapshotCopy) {
  struct Case {
    std::string label;
    bool initialised;
  };
  const Case cases[] = {{"plain", false}, {"unborn", true}};
  const fs::path outside = temp_.Write("outside/secret", "key\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path source = temp_.Path() / c.label;
    if (c.initialised) Shell("git init -q '" + source.string() + "'");
    temp_.Write(c.label + "/a.txt", "a\n");
    temp_.Write(c.label + "/sub/b.txt", "b\n");
    const fs::path script = temp_.Write(c.label + "/run.sh", "#!/bin/sh\n");
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read);
    // A leftover of another copy and, in the plain folder, a ".git" that is no repository of its own.
    temp_.Write(c.label + "/.quorvelin/worktrees/old/x", "x\n");
    if (!c.initialised) temp_.Write(c.label + "/.git/marker", "m\n");
    fs::create_directory_symlink("..", source / "sub" / "loop");
    fs::create_symlink(outside, source / "secret-link");
    ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);

    auto manager = Manager();
    const auto info = Run(manager.CreateAsync(source.string()));
    const fs::path copy = info.Path;
    EXPECT_TRUE(info.IsStandalone);
    EXPECT_EQ(info.Branch, "");
    EXPECT_EQ(info.FetchedRef, std::nullopt);
    EXPECT_EQ(copy.parent_path(), source / ".quorvelin" / "worktrees");
    EXPECT_EQ(Git(copy, "log --format=%s"), "Initial snapshot");
    EXPECT_EQ(Git(copy, "log --format=%an"), "Test User");
    EXPECT_EQ(temp_.Read(fs::relative(copy / "sub" / "b.txt", temp_.Path()).string()), "b\n");
    EXPECT_EQ(fs::status(copy / "run.sh").permissions(), fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(fs::read_symlink(copy / "sub" / "loop"), "..");
    EXPECT_EQ(fs::read_symlink(copy / "secret-link"), outside);
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "pipe")));
    EXPECT_FALSE(fs::exists(copy / ".git" / "marker"));
    EXPECT_FALSE(fs::exists(copy / ".quorvelin"));
    EXPECT_EQ(Git(copy, "ls-files"), "a.txt\nrun.sh\nsecret-link\nsub/b.txt\nsub/loop");

    Run(manager.RemoveAsync(info, true));
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(temp_.Read("outside/secret"), "key\n");
    // Gone already: nothing to do, no failure.
    Run(manager.RemoveAsync(info, true));
  }
}

// The root folder is refused by the same check; it is not tried here, as a fault in the check would
// copy the machine's whole file system. Nor is /tmp, which is above the test's home folder.
TEST_F(WorktreeManagerTest, NeitherTheHomeFolderNorAFolderAboveItIsEverCopied) {
  const fs::path deepHome = temp_.Path() / "users" / "me";
  fs::create_directories(deepHome);
  const testing::ScopedEnvironment deeperHome{"HOME", deepHome.string()};
  fs::copy_file(home_ / ".gitconfig", deepHome / ".gitconfig");
  fs::create_directory_symlink(deepHome, temp_.Path() / "home-link");
  fs::create_directory_symlink(temp_.Path() / "users", temp_.Path() / "users-link");
  for (const auto& folder :
       {deepHome.string(), deepHome.string() + "/", (temp_.Path() / "home-link").string(),
        (temp_.Path() / "users").string(), (temp_.Path() / "users-link").string(), (deepHome / "..").string(),
        temp_.Path().string()}) {
    SCOPED_TRACE(folder);
    auto manager = Manager();
    const auto error = Failure(manager.CreateAsync(folder));
    EXPECT_THAT(platform::ErrorMessage(error), StartsWith("Refusing to copy '" + folder + "'"));
  }
  EXPECT_FALSE(fs::exists(deepHome / ".quorvelin"));
  EXPECT_FALSE(fs::exists(temp_.Path() / "users" / ".quorvelin"));
  EXPECT_FALSE(fs::exists(temp_.Path() / ".quorvelin"));
  // A folder beside the home folder is no ancestor of it, whatever its name shares.
  temp_.Write("users/me-too/a.txt", "a\n");
  auto manager = Manager();
  const auto info = Run(manager.CreateAsync((temp_.Path() / "users" / "me-too").string()));
  EXPECT_TRUE(info.IsStandalone);
  Run(manager.RemoveAsync(info, true));
}

// A sparse file (a disk image, a core dump) is copied with its holes: only its data takes room on disk.
TEST_F(WorktreeManagerTest, SparseFileInAStandaloneCopyStaysSparse) {
  constexpr off_t kSize = off_t{3} << 30;
  const fs::path plain = temp_.Path() / "plain";
  temp_.Write("plain/.gitignore", "disk.img\n");
  const fs::path image = plain / "disk.img";
  {
    std::ofstream(image) << "";
    ASSERT_EQ(::truncate(image.c_str(), kSize), 0);
    std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
    for (const off_t at : {off_t{0}, off_t{1} << 30, kSize - 5}) {
      out.seekp(at);
      out << "data!";
    }
  }
  auto manager = Manager();
  const auto info = Run(manager.CreateAsync(plain.string()));
  const fs::path copy = fs::path(info.Path) / "disk.img";
  struct stat source {};
  struct stat copied {};
  ASSERT_EQ(::stat(image.c_str(), &source), 0);
  ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
  EXPECT_EQ(copied.st_size, kSize);
  // Three 4 KiB blocks of data, give or take how the file system allocates them.
  EXPECT_LE(copied.st_blocks, source.st_blocks + 64)
      << "the copy took " << copied.st_blocks * 512 << " bytes";
  std::ifstream in(copy, std::ios::binary);
  for (const off_t at : {off_t{0}, off_t{1} << 30, kSize - 5}) {
    std::string bytes(5, '\0');
    in.seekg(at);
    in.read(bytes.data(), 5);
    EXPECT_EQ(bytes, "data!") << at;
  }
  std::string hole(5, 'x');
  in.seekg(off_t{1} << 29);
  in.read(hole.data(), 5);
  EXPECT_EQ(hole, std::string(5, '\0'));
  Run(manager.RemoveAsync(info, true));
}

// An agent launched on another agent's worktree would have its folder inside it: removing the outer one
// with git's --force deletes the inner one, uncommitted work and all.
TEST_F(WorktreeManagerTest, RemovalNeverDeletesAFolderThatHoldsAnotherLiveWorktree) {
  auto manager = Manager();
  const auto outer = Run(manager.CreateAsync(Repo().string()));
  const auto inner = Run(manager.CreateAsync(outer.Path));
  temp_.Write(fs::relative(fs::path(inner.Path) / "work.txt", temp_.Path()).string(), "unsaved\n");

  const auto error = Failure(manager.RemoveAsync(outer, true));
  EXPECT_EQ(platform::ErrorMessage(error), "Not removing the worktree '" + outer.Path +
                                               "': it holds the worktree of another agent, '" + inner.Path +
                                               "'");
  EXPECT_EQ(temp_.Read(fs::relative(fs::path(inner.Path) / "work.txt", temp_.Path()).string()), "unsaved\n");
  EXPECT_TRUE(HasRef(Repo(), "refs/heads/" + outer.Branch));

  // Once the inner one is gone, the outer one goes as usual.
  Run(manager.RemoveAsync(inner, true));
  Run(manager.RemoveAsync(outer, true));
  EXPECT_FALSE(fs::exists(outer.Path));
  EXPECT_FALSE(HasRef(Repo(), "refs/heads/" + outer.Branch));
}

TEST_F(WorktreeManagerTest, FailedCreateUndoesWhatItMadeAndKeepsWhatWasThere) {
  const std::string hook = (Repo() / ".git" / "hooks" / "post-checkout").string();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string repo;
    std::optional<std::string> ref;
    std::string message;
    WorktreeGitOptions git = {};
  };
  const std::string repo = Repo().string();
  const fs::path plain = temp_.Path() / "plain";
  const Case cases[] = {
      // Git registers the worktree and makes the branch, then reports the hook's failure.
      {"agent-hook",
       [&] {
         std::ofstream(hook) << "#!/bin/sh\nexit 1\n";
         fs::permissions(hook, fs::perms::owner_all);
       },
       repo, "refs/pull/1/head", "git worktree add -B quorvelin/agent-hook -- "},
      // Git makes the branch before it finds the folder taken; the folder was there before and stays.
      {"agent-taken",
       [&] {
         fs::remove(hook);
         temp_.Write("repo/.quorvelin/worktrees/agent-taken/mine.txt", "mine\n");
       },
       repo, std::nullopt, "git worktree add -b quorvelin/agent-taken -- "},
      {"agent-nosuchref", [] {}, repo, "refs/pull/99/head",
       "git fetch origin -- refs/pull/99/head:refs/morvantel/review/agent-nosuchref failed: "},
      // No identity: the snapshot commit fails after the whole copy was made.
      {"agent-noidentity",
       [&] {
         WriteGitConfig("[user]\n\tuseConfigOnly = true\n");
         temp_.Write("plain/a.txt", "a\n");
       },
       plain.string(), std::nullopt,
       "Cannot commit the snapshot of '" + plain.string() + "': git has no user identity. Set one with: "},
      // The checkout is slower than the limit (a smudge filter, as large-file downloads are): git is killed
      // mid-checkout, and its worktree stays locked "initializing", which keeps the branch too.
      {"agent-slow",
       [&] {
         WriteGitConfig("[user]\n\tname = Test User\n\temail = test@example.com\n");
         temp_.Write("repo/.gitattributes", "*.big filter=slow\n");
         temp_.Write("repo/data.big", "large\n");
         Git(Repo(), "add -A && git -C '" + repo + "' commit -q -m big");
         Git(Repo(), "config filter.slow.smudge 'sleep 30; cat'");
       },
       repo, std::nullopt, "git worktree add -b quorvelin/agent-slow -- ",
       WorktreeGitOptions{.Timeout = std::chrono::seconds(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const fs::path folder = fs::path(c.repo) / ".quorvelin" / "worktrees" / c.name;
    const bool folderWasThere = fs::exists(folder);
    auto manager = Manager(c.git);
    const auto error = Failure(manager.CreateAsync(c.repo, c.name, c.ref));
    EXPECT_THAT(platform::ErrorMessage(error), StartsWith(c.message));
    EXPECT_EQ(fs::exists(folder), folderWasThere);
    EXPECT_TRUE(fs::is_directory(folder.parent_path()));
    if (c.repo == repo) {
      EXPECT_FALSE(HasRef(Repo(), "refs/heads/quorvelin/" + c.name));
      EXPECT_FALSE(HasRef(Repo(), "refs/morvantel/review/" + c.name));
      EXPECT_THAT(Git(Repo(), "worktree list --porcelain"), Not(HasSubstr(c.name)));
    }
  }
  EXPECT_EQ(temp_.Read("repo/.quorvelin/worktrees/agent-taken/mine.txt"), "mine\n");
}

// A repository a worktree was made of before is not asked first: what the failed making of a worktree there
// undoes, and a repository that lost its commits meanwhile, must come out as they do when it is asked.
TEST_F(WorktreeManagerTest, ARepositoryMadeFromBeforeIsAskedOnlyWhenTheMakingFails) {
  auto manager = Manager();
  Run(manager.RemoveAsync(Run(manager.CreateAsync(Repo().string(), "agent-first")), true));
  // The question about the repository, not the removal's own `rev-parse` for git's folder.
  const auto asked = [&](std::size_t since) {
    for (std::size_t i = since; i < recorder_.Requests.size(); ++i) {
      const auto& arguments = recorder_.Requests[i].Arguments;
      if (std::find(arguments.begin(), arguments.end(), "--show-prefix") != arguments.end()) return true;
    }
    return false;
  };

  std::size_t since = recorder_.Requests.size();
  const auto made = Run(manager.CreateAsync(Repo().string(), "agent-second"));
  EXPECT_FALSE(asked(since));
  EXPECT_EQ(Git(made.Path, "rev-parse HEAD"), headCommit_);
  Run(manager.RemoveAsync(made, true));

  // Git makes the branch, then finds the folder taken: the branch goes, the folder and its file stay.
  temp_.Write("repo/.quorvelin/worktrees/agent-taken/mine.txt", "mine\n");
  since = recorder_.Requests.size();
  EXPECT_THAT(platform::ErrorMessage(Failure(manager.CreateAsync(Repo().string(), "agent-taken"))),
              StartsWith("git worktree add -b quorvelin/agent-taken -- "));
  EXPECT_TRUE(asked(since));
  EXPECT_FALSE(HasRef(Repo(), "refs/heads/quorvelin/agent-taken"));
  EXPECT_EQ(temp_.Read("repo/.quorvelin/worktrees/agent-taken/mine.txt"), "mine\n");

  // A branch of that name was there, at another commit: it stays as it was, and no folder is left.
  Git(Repo(), "branch quorvelin/agent-theirs " + prCommit_);
  EXPECT_THAT(platform::ErrorMessage(Failure(manager.CreateAsync(Repo().string(), "agent-theirs"))),
              StartsWith("git worktree add -b quorvelin/agent-theirs -- "));
  EXPECT_EQ(Git(Repo(), "rev-parse quorvelin/agent-theirs"), prCommit_);
  EXPECT_FALSE(fs::exists(Worktrees() / "agent-theirs"));

  // No commits any more: a snapshot copy, as for a folder never seen.
  Git(Repo(), "checkout -q --orphan unborn");
  const auto copy = Run(manager.CreateAsync(Repo().string(), "agent-copy"));
  EXPECT_TRUE(copy.IsStandalone);
  EXPECT_EQ(Git(copy.Path, "log --format=%s"), "Initial snapshot");
  EXPECT_EQ(temp_.Read(fs::relative(fs::path(copy.Path) / "README.md", temp_.Path()).string()), "hello\n");
  EXPECT_FALSE(HasRef(Repo(), "refs/heads/quorvelin/agent-copy"));
  EXPECT_THAT(Git(Repo(), "worktree list --porcelain"), Not(HasSubstr("agent-")));
}

TEST_F(WorktreeManagerTest, RefThatGitCouldMisreadIsRefusedBeforeAnythingRuns) {
  const char* refs[] = {"--upload-pack=touch pwned",
                        "-b",
                        "+refs/heads/main",
                        "main:refs/heads/x",
                        "a..b",
                        "a b",
                        "a\tb",
                        "a\nb",
                        "main^",
                        "main~1",
                        "ma?n",
                        "ma*n",
                        "ma[n",
                        "ma\\n",
                        "/main",
                        "main/",
                        "a//b",
                        ".main",
                        "refs/.x",
                        "main.lock",
                        "main.",
                        "@",
                        "main@{1}",
                        "a\x7f"};
  for (const std::string ref : refs) {
    SCOPED_TRACE(ref);
    recorder_.Requests.clear();
    auto manager = Manager();
    const auto error = Failure(manager.CreateAsync(Repo().string(), std::nullopt, ref));
    EXPECT_THAT(platform::ErrorMessage(error), StartsWith("Refusing to fetch the ref '"));
    EXPECT_THAT(platform::ErrorMessage(error), Not(HasSubstr("\n")));
    EXPECT_TRUE(recorder_.Requests.empty());
  }
  EXPECT_FALSE(fs::exists(Repo() / ".quorvelin"));
  EXPECT_FALSE(fs::exists(Repo() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(WorktreeManagerTest, GitFailureBecomesTheErrorWithoutCredentials) {
  struct Case {
    std::string script;
    std::string message;
  };
  // A stand-in git: the repository check fails the same way, so the copy is made and "init" fails; unless
  // the check itself runs out of time, which copies nothing.
  const Case cases[] = {
      {"echo \"fatal: unable to access 'https://bob:hunter2@example.com/r.git/': 403\" >&2; exit 128",
       "git init failed: fatal: unable to access 'https://***@example.com/r.git/': 403\n"},
      // Its reason on standard output alone, as "nothing to commit" is.
      {"echo 'hooks refused https://bob:hunter2@example.com/'; echo ' ' >&2; exit 1",
       "git init failed: hooks refused https://***@example.com/\n"},
      {"exec sleep 30",
       "git rev-parse --path-format=absolute --git-common-dir --show-prefix --revs-only HEAD "
       "refs/heads/quorvelin/agent-fake timed out after 1s"},
  };
  temp_.Write("plain/a.txt", "a\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const fs::path fake = temp_.Write("fake-git", "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(fake, fs::perms::owner_all);
    auto manager = Manager({fake.string(), std::chrono::seconds(1), std::chrono::seconds(1)});
    const auto error = Failure(manager.CreateAsync((temp_.Path() / "plain").string(), "agent-fake"));
    EXPECT_EQ(platform::ErrorMessage(error), c.message);
    EXPECT_FALSE(fs::exists(temp_.Path() / "plain/.quorvelin/worktrees/agent-fake"));
  }
}

// A repository (or a folder copied for its agent) whose agents' folder, or the worktrees folder in it, is a
// link leading out of it: committed that way, or swapped for one while an agent works. Nothing is made,
// removed or swept through it; the folder it leads to stays as it was.
TEST_F(WorktreeManagerTest, ALinkOnTheWayToAWorktreeIsRefusedAndNothingIsMadeOrDeletedThroughIt) {
  const fs::path elsewhere = temp_.Path() / "elsewhere";
  const fs::path plain = temp_.Path() / "plain";
  temp_.Write("plain/file", "x\n");
  struct Case {
    fs::path repo;
    // Below the repository: the folder that becomes a link.
    fs::path link;
  };
  const Case cases[] = {{Repo(), ".quorvelin"}, {plain, ".quorvelin/worktrees"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.string());
    auto manager = Manager();
    const auto made = Run(manager.CreateAsync(c.repo.string(), "agent-victim"));
    const std::string name = "agent-victim";
    // The link leads to a folder of the same shape, whose worktree-named folder holds the user's work.
    fs::rename(c.repo / c.link, temp_.Path() / "moved");
    temp_.Write("elsewhere/worktrees/agent-victim/work", "mine\n");
    fs::create_directory_symlink(c.link == ".quorvelin" ? elsewhere : elsewhere / "worktrees",
                                 c.repo / c.link);
    const std::string refusal =
        "'" + (c.repo / c.link).string() +
        "' is a link: agent worktrees are made only in real folders inside the repository";

    EXPECT_EQ(platform::ErrorMessage(Failure(manager.CreateAsync(c.repo.string(), "agent-new"))), refusal);
    EXPECT_EQ(platform::ErrorMessage(Failure(manager.RemoveAsync(made, true))), refusal);
    const auto planned = WorktreeManager::PlannedWorktree(c.repo.string(), name, std::nullopt);
    const auto leftover = Run(manager.RemoveLeftoversAsync({planned}));
    EXPECT_EQ(platform::ErrorMessage(leftover.front().Error), refusal);
    EXPECT_EQ(temp_.Read("elsewhere/worktrees/agent-victim/work"), "mine\n");
    EXPECT_FALSE(fs::exists(elsewhere / "worktrees" / "agent-new"));
    fs::remove(c.repo / c.link);
    fs::rename(temp_.Path() / "moved", c.repo / c.link);
    Run(manager.RemoveAsync(made, true));
    fs::remove_all(elsewhere);
  }
  // Committed as a link (a relative one, reaching the folder beside the repository).
  temp_.Write("elsewhere/worktrees/keep", "x\n");
  fs::remove_all(Worktrees().parent_path());
  fs::create_directory_symlink("../elsewhere", Repo() / ".quorvelin");
  auto manager = Manager();
  const auto error = Failure(manager.CreateAsync(Repo().string(), "agent-new"));
  EXPECT_THAT(platform::ErrorMessage(error),
              StartsWith("'" + (Repo() / ".quorvelin").string() + "' is a link"));
  EXPECT_FALSE(HasRef(Repo(), "refs/heads/quorvelin/agent-new"));
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere / "worktrees"), fs::directory_iterator()), 1);
}

// What a dead run left of a worktree it was making: a registration that git keeps locked "initializing"
// (its checkout was cut short), with or without its folder, half made, or with a branch the user checked
// out meanwhile. All of it goes but what git refuses, which is answered.
TEST_F(WorktreeManagerTest, LeftoverRemovalTakesALockedOrHalfMadeWorktreeAndAnswersWhatIsLeft) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& path)> arrange;
    std::vector<std::string> left;
    // The repository as the record names it; the checkout itself when empty.
    fs::path repo = {};
  };
  const fs::path user = temp_.Path() / "user-checkout";
  const fs::path link = temp_.Path() / "repo-link";
  fs::create_directory_symlink(Repo(), link);
  const auto lockedAdd = [&](const fs::path& path) {
    Git(Repo(), "worktree add -q -b quorvelin/" + path.filename().string() + " -- '" + path.string() + "'");
    Git(Repo(), "worktree lock --reason initializing -- '" + path.string() + "'");
  };
  const Case cases[] = {
      {"agent-locked", lockedAdd, {}},
      {"agent-lockedgone",
       [&](const fs::path& path) {
         lockedAdd(path);
         fs::remove_all(path);
       },
       {}},
      {"agent-halfmade",
       [&](const fs::path& path) {
         lockedAdd(path);
         fs::remove(path / ".git");
       },
       {}},
      // As git 2.48 writes it with worktree.useRelativePaths: relative to its entry.
      {"agent-relative",
       [&](const fs::path& path) {
         Git(Repo(), "worktree add -q -b quorvelin/agent-relative -- '" + path.string() + "'");
         std::ofstream(Repo() / ".git/worktrees/agent-relative/gitdir")
             << "../../../.quorvelin/worktrees/agent-relative/.git\n";
       },
       {}},
      // Named through a link, which git resolved when it made the worktree.
      {"agent-throughlink", lockedAdd, {}, link},
      // Only the branch was made; the user then checked it out in a worktree of their own.
      {"agent-checkedout",
       [&](const fs::path& path) {
         Git(Repo(),
             "worktree add -q -b quorvelin/" + path.filename().string() + " -- '" + user.string() + "'");
       },
       {"the branch quorvelin/agent-checkedout"}},
  };
  const testing::AwayWorktree users("git", Repo(), temp_.Path() / "users-own");
  auto manager = Manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = c.repo.empty() ? Repo() : c.repo;
    const auto planned = WorktreeManager::PlannedWorktree(repo.string(), c.name, std::nullopt);
    fs::create_directories(Worktrees());
    c.arrange(planned.Path);
    const auto removal = Run(manager.RemoveLeftoversAsync({planned}));
    EXPECT_FALSE(removal.front().Error) << platform::ErrorMessage(removal.front().Error);
    EXPECT_EQ(removal.front().Left, c.left);
    EXPECT_FALSE(fs::exists(fs::symlink_status(planned.Path)));
    EXPECT_THAT(Git(Repo(), "worktree list --porcelain"), Not(HasSubstr("/.quorvelin/worktrees/" + c.name)));
    EXPECT_EQ(HasRef(Repo(), "refs/heads/" + planned.Branch), !c.left.empty());
  }
  users.ExpectKept();
  // With its repository gone, nothing of it is left.
  const auto elsewhere =
      WorktreeManager::PlannedWorktree((temp_.Path() / "gone").string(), "agent-gone", "x");
  const auto removal = Run(manager.RemoveLeftoversAsync({elsewhere}));
  EXPECT_FALSE(removal.front().Error);
  EXPECT_EQ(removal.front().Left, std::vector<std::string>{});
  // In a folder that is no repository (any more), its folder goes, and git has nothing of it.
  const auto unversioned =
      WorktreeManager::PlannedWorktree((temp_.Path() / "unversioned").string(), "agent-unversioned", "x");
  fs::create_directories(unversioned.Path);
  const auto plain = Run(manager.RemoveLeftoversAsync({unversioned}));
  EXPECT_FALSE(plain.front().Error) << platform::ErrorMessage(plain.front().Error);
  EXPECT_EQ(plain.front().Left, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(unversioned.Path));
}

TEST_F(WorktreeManagerTest, SweepDeletesFoldersNotInUseAndGoesOnPastOneItCannotDelete) {
  const fs::path root = temp_.Path() / "root";
  const fs::path pattern = temp_.Path() / "pattern";
  config_.WorktreeRoot = root.string();
  config_.AllowedRepos = {pattern.string() + "/*", (temp_.Path() / "missing").string() + "/"};
  temp_.Write("root/agent-a/x", "x\n");
  temp_.Write("root/agent-b/x", "x\n");
  // Another folder on Linux, not the one in use.
  temp_.Write("root/AGENT-B/x", "x\n");
  temp_.Write("root/stuck/held", "x\n");
  temp_.Write("root/agent-z/x", "x\n");
  temp_.Write("root/notes.txt", "x\n");
  temp_.Write("victim/keep", "x\n");
  fs::create_directory_symlink(temp_.Path() / "victim", root / "link");
  // Deep in a deleted folder too, a link goes alone.
  fs::create_directory_symlink(temp_.Path() / "victim", root / "agent-z" / "out");
  temp_.Write("pattern/.quorvelin/worktrees/agent-c/x", "x\n");
  // The pattern's own folder is swept, not the repositories below it.
  temp_.Write("pattern/repo/.quorvelin/worktrees/agent-d/x", "x\n");
  // Patterns whose folders are links: what they lead to is no place of the daemon's.
  const fs::path linkedAbove = temp_.Path() / "linked-above";
  const fs::path linkedBelow = temp_.Path() / "linked-below";
  temp_.Write("elsewhere/worktrees/agent-e/x", "x\n");
  fs::create_directories(linkedAbove);
  fs::create_directories(linkedBelow / ".quorvelin");
  fs::create_directory_symlink(temp_.Path() / "elsewhere", linkedAbove / ".quorvelin");
  fs::create_directory_symlink(temp_.Path() / "elsewhere" / "worktrees",
                               linkedBelow / ".quorvelin" / "worktrees");
  config_.AllowedRepos.push_back(linkedAbove.string());
  config_.AllowedRepos.push_back(linkedBelow.string() + "/*");
  const testing::ImmutableFile held(root / "stuck" / "held");

  auto manager = Manager();
  Run(manager.CleanupOrphanedAsync(std::vector<std::string>{(root / "agent-b").string()}));

  EXPECT_FALSE(fs::exists(root / "agent-a"));
  EXPECT_TRUE(fs::exists(root / "agent-b"));
  EXPECT_FALSE(fs::exists(root / "AGENT-B"));
  EXPECT_FALSE(fs::exists(root / "agent-z"));
  EXPECT_TRUE(fs::exists(root / "notes.txt"));
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_TRUE(fs::exists(temp_.Path() / "victim" / "keep"));
  EXPECT_FALSE(fs::exists(pattern / ".quorvelin/worktrees/agent-c"));
  EXPECT_TRUE(fs::exists(pattern / "repo/.quorvelin/worktrees/agent-d"));
  EXPECT_TRUE(fs::exists(temp_.Path() / "elsewhere/worktrees/agent-e/x"));
  std::vector<std::string> failures;
  for (const auto& entry : logs_.Sink().WithEvent("LogCleanupFailed")) failures.push_back(entry.Message);
  EXPECT_THAT(failures, ::testing::IsSupersetOf(
                            {"Failed to clean up " + (linkedAbove / ".quorvelin/worktrees").string(),
                             "Failed to clean up " + (linkedBelow / ".quorvelin/worktrees").string()}));
  const auto cleaned = logs_.Sink().WithEvent("LogCleaningUp");
  ASSERT_FALSE(cleaned.empty());
  EXPECT_EQ(cleaned.front().Category, WorktreeManager::LogCategory);
  EXPECT_TRUE(logs_.Sink().ContainsMessage("Cleaning up orphaned worktree: " + (root / "agent-a").string()));
  EXPECT_TRUE(logs_.Sink().ContainsMessage("Cleaning up orphaned worktree: " +
                                           (pattern / ".quorvelin/worktrees/agent-c").string()));
  if (!held.Applied()) GTEST_SKIP() << "no immutable files here; the failed deletion is not shown";
  const auto failed = logs_.Sink().WithEvent("LogCleanupFailed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed.front().Message, "Failed to clean up " + (root / "stuck").string());
  EXPECT_EQ(failed.front().Level, platform::logging::LogLevel::Warning);
  EXPECT_NE(failed.front().Exception, "");
}

}  // namespace
}  // namespace morvantel::daemon

#include "Morvantel.Cli.Daemon/Repos/RepoMatcher.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Process/ProcessTreeKiller.h"
#include "Support/AsyncTesting.h"
#include "Support/CapturingLogSink.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"

extern char** environ;

namespace morvantel::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace mt = morvantel::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs git to its end for setting up a repository; fails the test when git fails.
void Git(const fs::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", folder.string()});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "git", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "git " << args[3] << " failed in " << folder;
}

void WriteScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
}

// A matcher over real clones in a temporary folder, with a clock that moves only when told and the recently
// used list in the same folder. Git can be swapped for a script that counts its runs before running git.
class RepoMatcherTest : public ::testing::Test {
 protected:
  RepoMatcherTest()
      : store_(io_.get_executor(), workers_, (temp_ / "repos.json").string()),
        runner_(io_.get_executor(), killer_) {}

  // A fresh repository at `relative`, with `origin` set to `url` when given (nothing is fetched).
  fs::path Clone(const std::string& relative, const std::optional<std::string>& url) {
    const fs::path folder = temp_ / relative;
    fs::create_directories(folder);
    Git(folder, {"init", "-q"});
    if (url) Git(folder, {"remote", "add", "origin", *url});
    return folder;
  }

  RepoMatcher& Matcher() {
    if (!matcher_)
      matcher_.emplace(config_, store_, workers_, runner_, logs_.CreateLogger(RepoMatcher::LogCategory),
                       clock_, options_);
    return *matcher_;
  }

  // Every later search runs git through a script that first appends a line to a counter file.
  void CountGitRuns(const std::string& before = "") {
    WriteScript(temp_ / "git-counting",
                "echo run >> '" + (temp_ / "git-runs").string() + "'\n" + before + "\nexec git \"$@\"");
    options_.GitProgram = (temp_ / "git-counting").string();
  }
  int GitRuns() const {
    std::ifstream in(temp_ / "git-runs");
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  std::vector<std::string> Find(std::string owner, std::string repo, std::vector<std::string> candidates,
                                platform::CancellationToken cancel = {}) {
    return platform::BlockOn(io_, Matcher().FindAsync(std::move(owner), std::move(repo),
                                                      std::move(candidates), std::move(cancel)));
  }
  std::exception_ptr FindFailure(std::vector<std::string> candidates, platform::CancellationToken cancel) {
    return platform::BlockOn(
        io_, mt::FailureOf(Matcher().FindAsync("acme", "widget", std::move(candidates), std::move(cancel))));
  }

  mt::TempDir temp_;
  asio::io_context io_;
  platform::WorkerPool workers_{2};
  platform::process::ProcessTreeKiller killer_{workers_};
  core::RepoPathStore store_;
  platform::process::ProcessRunner runner_;
  platform::ManualClock clock_;
  mt::CapturedLogs logs_;
  DaemonConfig config_;
  RepoMatcherOptions options_;
  std::optional<RepoMatcher> matcher_;
};

TEST_F(RepoMatcherTest, MatchesEveryRemoteFormOfTheRepositoryIgnoringCaseAndNothingElse) {
  struct Case {
    std::string Url;
    bool Matches;
  };
  const std::vector<Case> cases = {
      {"git@github.com:Acme/Widget.git", true},
      {"ssh://git@github.com/acme/widget", true},
      {"https://user:token@github.com/ACME/Widget.GIT", true},
      {"http://github.com/acme/widget", true},
      {"https://github.com/acme/widget/", false},      // the trailing "/" stays in the normal form
      {"ssh://git@github.com:22/acme/widget", false},  // a port is not a host character
      {"git@gitlab.com:acme/widget.git", false},       // another host
      {"git@github.com:acme/widget-two.git", false},   // a repository that starts the same
      {"git@github.com:acme/widget.git.bak", false},   // ".git" only as the very end
      {"/srv/mirrors/acme/widget.git", false},         // a local path is none of the forms
  };
  std::vector<std::string> candidates;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path clone = Clone("clone" + std::to_string(i), cases[i].Url);
    candidates.push_back(clone.string());
    if (cases[i].Matches) expected.push_back(fs::canonical(clone).string());
  }

  EXPECT_EQ(Find("aCmE", "WIDGET", candidates), expected);
}

TEST_F(RepoMatcherTest, CandidatesAreWalkedUpToTheirRootAsRealFolders) {
  const fs::path clone = fs::canonical(Clone("repo", "git@github.com:acme/widget.git"));
  Git(clone,
      {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "x"});
  const fs::path worktree = temp_.Path() / "linked";
  Git(clone, {"worktree", "add", "-q", worktree.string()});
  fs::path nine = clone;
  for (int level = 1; level <= 9; ++level) nine /= "d" + std::to_string(level);
  fs::create_directories(nine / "d10");
  temp_.Write("repo/file.txt", "not a folder");
  fs::create_directories(temp_.Path() / "plain");
  fs::create_directory_symlink(clone, temp_.Path() / "link");
  const std::string root = clone.string();

  struct Case {
    std::string Name;
    std::vector<std::string> Candidates;
    std::vector<std::string> Expected;
  };
  const std::vector<Case> cases = {
      {"subfolder", {(clone / "d1").string()}, {root}},
      {"nine levels below", {nine.string()}, {root}},
      {"ten levels below", {(nine / "d10").string()}, {}},
      {"trailing slashes and dots", {(clone / "d1" / ".." / "").string() + "//"}, {root}},
      {"two folders of one clone", {root, (clone / "d1").string()}, {root}},
      {"symlink to the clone, and the clone", {(temp_.Path() / "link").string(), root}, {root}},
      {"linked worktree", {worktree.string()}, {fs::canonical(worktree).string()}},
      {"a file inside the clone", {(clone / "file.txt").string()}, {}},
      {"not a repository", {(temp_.Path() / "plain").string()}, {}},
      {"missing folder", {(temp_.Path() / "gone").string()}, {}},
      // Relative to the daemon's own folder, which the server knows nothing of.
      {"relative path", {fs::relative(clone, fs::current_path()).string()}, {}},
      {"blank and NUL", {"", "  ", std::string("/tmp\0x", 6)}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find("acme", "widget", c.Candidates), c.Expected) << c.Name;
  // Leaving out what is no candidate is not a failure worth a line.
  EXPECT_THAT(logs_.Sink().WithEvent("LogCandidateFailed"), IsEmpty());
}

TEST_F(RepoMatcherTest, RecentlyUsedRepositoriesAreSearchedAfterTheRequestsOwn) {
  EXPECT_THAT(Find("acme", "widget", {}), IsEmpty());

  const fs::path recent = fs::canonical(Clone("recent", "https://github.com/acme/widget"));
  const fs::path asked = fs::canonical(Clone("asked", "https://github.com/acme/widget.git"));
  temp_.Write("repos.json", R"([{"path":")" + recent.string() +
                                R"(","last_used":"2024-01-01T00:00:00+00:00"},)" + R"({"path":")" +
                                asked.string() + R"(","last_used":"2024-02-01T00:00:00+00:00"}])");

  EXPECT_THAT(Find("acme", "widget", {}), ElementsAre(asked.string(), recent.string()));
  // The hub's request: absent paths are passed over, and a path also in the list is searched once.
  const core::FindRepoForRemoteRequest request(
      {.Owner = "acme",
       .Repo = "widget",
       .CandidatePaths = std::vector<core::Text>{std::nullopt, recent.string()}});
  EXPECT_THAT(platform::BlockOn(io_, Matcher().FindAsync(request, {})),
              ElementsAre(recent.string(), asked.string()));
}

// A server may send any number of paths; only the first MaxCandidates texts are resolved, the server's first.
TEST_F(RepoMatcherTest, NoMoreThanTheBoundOfCandidatesIsLookedAtTheServersFirst) {
  const fs::path clone = fs::canonical(Clone("clone", "git@github.com:acme/widget.git"));
  const std::string missing = (temp_.Path() / "missing-").string();
  const auto paths = [&](std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(missing + std::to_string(i));
    return out;
  };
  const auto then = [](std::vector<std::string> first, const std::string& last) {
    first.push_back(last);
    return first;
  };
  constexpr std::size_t Bound = RepoMatcher::MaxCandidates;

  struct Case {
    std::string Name;
    std::vector<std::string> Candidates;
    bool Recent;  // the clone is in the recently used list
    std::vector<std::string> Expected;
  };
  const std::vector<Case> cases = {
      {"the last path within the bound", then(paths(Bound - 1), clone.string()), false, {clone.string()}},
      {"the first path past it", then(paths(Bound), clone.string()), false, {}},
      {"blanks and exact repeats do not count",
       then(then(std::vector<std::string>(3 * Bound, missing), " "), clone.string()),
       false,
       {clone.string()}},
      {"a recent repository within the bound", paths(Bound - 1), true, {clone.string()}},
      {"a recent repository after a full list of the server's", paths(Bound), true, {}},
  };
  for (const auto& c : cases) {
    temp_.Write("repos.json",
                c.Recent ? R"([{"path":")" + clone.string() + R"(","last_used":"2024-01-01T00:00:00+00:00"}])"
                         : "[]");
    EXPECT_EQ(Find("acme", "widget", c.Candidates), c.Expected) << c.Name;
  }
}

TEST_F(RepoMatcherTest, OriginsAreCachedForAMinuteHitsAndMissesAlike) {
  CountGitRuns();
  const fs::path withOrigin = fs::canonical(Clone("a", "git@github.com:acme/widget.git"));
  const fs::path withoutOrigin = fs::canonical(Clone("b", std::nullopt));
  const std::vector<std::string> both = {withOrigin.string(), withoutOrigin.string()};

  EXPECT_THAT(Find("acme", "widget", both), ElementsAre(withOrigin.string()));
  EXPECT_THAT(Find("acme", "widget", both), ElementsAre(withOrigin.string()));
  EXPECT_EQ(GitRuns(), 2);

  Git(withOrigin, {"remote", "set-url", "origin", "git@github.com:acme/other.git"});
  Git(withoutOrigin, {"remote", "add", "origin", "git@github.com:acme/widget.git"});
  clock_.Advance(RepoMatcher::OriginCacheTtl - 1ms);
  EXPECT_THAT(Find("acme", "widget", both), ElementsAre(withOrigin.string()));
  EXPECT_EQ(GitRuns(), 2);

  clock_.Advance(1ms);
  EXPECT_THAT(Find("acme", "widget", both), ElementsAre(withoutOrigin.string()));
  EXPECT_EQ(GitRuns(), 4);

  // Expired entries go at the next lookup that misses, so roots no longer asked about do not pile up.
  const fs::path third = fs::canonical(Clone("c", std::nullopt));
  clock_.Advance(RepoMatcher::OriginCacheTtl);
  EXPECT_THAT(Find("acme", "widget", {third.string()}), IsEmpty());
  EXPECT_EQ(Matcher().CacheSize(), 1u);
  EXPECT_TRUE(Matcher().CachedEntry(third.string()).has_value());
}

TEST_F(RepoMatcherTest, GitThatCannotStartIsLoggedPerCandidateAndNotCached) {
  const fs::path clone = Clone("a", "git@github.com:acme/widget.git");
  options_.GitProgram = (temp_.Path() / "no-such-git").string();

  EXPECT_THAT(Find("acme", "widget", {clone.string(), (clone / ".git").string()}), IsEmpty());

  const auto failures = logs_.Sink().WithEvent("LogCandidateFailed");
  ASSERT_EQ(failures.size(), 1u);  // ".git" walks up to the same root, which is looked at once
  EXPECT_EQ(failures[0].Level, platform::logging::LogLevel::Debug);
  EXPECT_EQ(failures[0].Argument("Path"), fs::canonical(clone).string());
  EXPECT_FALSE(failures[0].Exception.empty());
  EXPECT_EQ(Matcher().CacheSize(), 0u);
}

TEST_F(RepoMatcherTest, GitThatHangsIsKilledAndItsMissCached) {
  CountGitRuns("exec sleep 30");
  options_.GitTimeout = 200ms;
  const fs::path clone = Clone("a", "git@github.com:acme/widget.git");

  EXPECT_THAT(Find("acme", "widget", {clone.string()}), IsEmpty());
  EXPECT_THAT(Find("acme", "widget", {clone.string()}), IsEmpty());
  EXPECT_EQ(GitRuns(), 1);
}

TEST_F(RepoMatcherTest, GitErrorTextIsLoggedWithoutUrlCredentials) {
  WriteScript(temp_ / "git-failing",
              "echo \"fatal: unable to access 'https://user:s3cret@github.com/acme/widget/': denied\" >&2\n"
              "echo 'also ssh://tok3n@host/x and git@github.com:acme/widget.git' >&2\nexit 128");
  options_.GitProgram = (temp_ / "git-failing").string();
  const fs::path clone = Clone("a", std::nullopt);

  EXPECT_THAT(Find("acme", "widget", {clone.string()}), IsEmpty());

  const std::string lines = ::testing::PrintToString(logs_.Sink().Messages());
  EXPECT_THAT(lines, ::testing::HasSubstr("https://***@github.com/acme/widget/"));
  EXPECT_THAT(lines, ::testing::HasSubstr("ssh://***@host/x and git@github.com:acme/widget.git"));
  EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr("s3cret")));
  EXPECT_THAT(lines, ::testing::Not(::testing::HasSubstr("tok3n")));
}

// The daemon may have been started from inside a git hook or a shell that exports GIT_DIR; git would then
// read that repository's origin wherever it runs.
TEST_F(RepoMatcherTest, InheritedGitDirDoesNotLendItsOriginToOtherRoots) {
  const fs::path matching = Clone("a", "git@github.com:acme/widget.git");
  const fs::path other = Clone("b", std::nullopt);
  const mt::ScopedEnvironment gitDir("GIT_DIR", (matching / ".git").string());

  EXPECT_THAT(Find("acme", "widget", {other.string()}), IsEmpty());
}

TEST_F(RepoMatcherTest, StopSignalEndsTheSearchWithoutAPartialResult) {
  CountGitRuns("[ \"$(basename \"$PWD\")\" = slow ] && exec sleep 30");
  const fs::path fast = Clone("fast", "git@github.com:acme/widget.git");
  const fs::path slow = Clone("slow", "git@github.com:acme/widget.git");

  // Observed even when no git has to run.
  EXPECT_THAT(Find("acme", "widget", {fast.string()}), ElementsAre(fs::canonical(fast).string()));
  platform::StopSource already;
  already.RequestStop();
  EXPECT_TRUE(mt::Holds<platform::OperationCanceledError>(FindFailure({fast.string()}, already.Token())));
  EXPECT_EQ(GitRuns(), 1);

  // Stopped while git hangs in the second root: the first root's match is not handed back.
  clock_.Advance(RepoMatcher::OriginCacheTtl);
  platform::StopSource stop;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        while (GitRuns() < 3) {
          asio::steady_timer timer(io_, 20ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
        stop.RequestStop();
      },
      asio::detached);
  EXPECT_TRUE(
      mt::Holds<platform::OperationCanceledError>(FindFailure({fast.string(), slow.string()}, stop.Token())));
  EXPECT_FALSE(Matcher().CachedEntry(fs::canonical(slow).string()).has_value());
}

}  // namespace
}  // namespace morvantel::daemon

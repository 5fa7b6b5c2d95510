#pragma once
// A worktree of the user's own, made with `git worktree add` outside the agents' folders, whose folder is
// then moved away (as a drive that is not mounted takes it) and which is not locked: git lists it as
// prunable, and only `git worktree prune` would forget it. Whatever the daemon cleans up must leave it alone.

#include <filesystem>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Support/ShellCommand.h"

namespace morvantel::testing {

class AwayWorktree {
 public:
  // `git` is how git is run, "HOME='…' git" say; `path` must not exist yet.
  AwayWorktree(std::string git, const std::filesystem::path& repo, const std::filesystem::path& path)
      : git_(std::move(git)),
        repo_(std::filesystem::canonical(repo)),
        path_(std::filesystem::canonical(path.parent_path()) / path.filename()),
        away_(path_.string() + "-away") {
    Run(repo_, "worktree add -q --detach -- '" + path_.string() + "'");
    std::filesystem::rename(path_, away_);
  }

  // Git still lists it as prunable; with its folder back it is a working worktree again.
  void ExpectKept() const {
    EXPECT_THAT(Entry(), ::testing::HasSubstr("\nprunable ")) << Run(repo_, "worktree list --porcelain");
    std::filesystem::rename(away_, path_);
    EXPECT_EQ(Run(path_, "rev-parse --show-toplevel"), path_.string());
    EXPECT_THAT(Entry(), ::testing::Not(::testing::HasSubstr("prunable")));
  }

 private:
  std::string Run(const std::filesystem::path& in, const std::string& args) const {
    return ShellOutput(git_ + " -C '" + in.string() + "' " + args + " 2>&1");
  }
  // Its lines in `git worktree list --porcelain`; "" when git has none.
  std::string Entry() const {
    const std::string list = Run(repo_, "worktree list --porcelain") + "\n\n";
    const auto at = list.find("worktree " + path_.string() + "\n");
    return at == std::string::npos ? "" : list.substr(at, list.find("\n\n", at) - at);
  }

  std::string git_;
  std::filesystem::path repo_;
  std::filesystem::path path_;
  std::filesystem::path away_;
};

}  // namespace morvantel::testing

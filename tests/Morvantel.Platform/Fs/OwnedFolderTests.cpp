/*
 * Tests OwnedFolder, which reads, writes, replaces and removes entries below a root folder without
 * going through symbolic links. Layout builds a root with one link at a level of "a/b/f" and a
 * victim folder beside it. Each test takes a TreeSnapshot of the victim before and after, so any
 * write, read or removal that passed through a link would show as a change there. Paths that climb
 * out, absolute paths and entries of the wrong kind must throw IoError and leave the tree as it
 * was.
 */
#include "Morvantel.Platform/Fs/OwnedFolder.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Morvantel.Platform/Core/Errors.h"
#include "Support/TempDir.h"

namespace morvantel::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

// A link at each level of "a/b/f", relative and absolute, to a victim folder beside the owned one.
struct LinkCase {
  // The link is created at exactly this path, and the folders above it are made as real folders.
  const char* at;      // below the root
  // Relative targets climb as many levels as "at" is deep, so that they land in the victim folder
  // beside the root.
  std::string target;  // "@" stands for the victim folder
};
// Each of the three levels gets a link once with a relative target and once with an absolute one.
// A last link points at a name the victim lacks, which lets the tests check that a write does not
// create it there.
const LinkCase kLinks[] = {
    {"a", "../victim"},
    {"a", "@"},
    {"a/b", "../../victim"},
    {"a/b", "@"},
    {"a/b/f", "../../../victim/f"},
    {"a/b/f", "@/f"},
    {"a", "@/missing"},
};

struct Layout {
  testing::TempDir temp;
  stdfs::path root = temp / "root";
  stdfs::path victim = temp / "victim";

  // The victim holds "f" and "b/f", so a followed link at any level would make "a/b/f" reach a
  // real victim file. For example, "a" -> "../victim" turns root/a/b/f into victim/b/f.
  explicit Layout(const LinkCase& link) {
    stdfs::create_directories(victim / "b");
    std::ofstream(victim / "f") << "victim";
    std::ofstream(victim / "b" / "f") << "victim";
    const stdfs::path at = root / link.at;
    stdfs::create_directories(at.parent_path());
    std::string target = link.target;
    // "@" becomes the absolute victim path, so "@/f" turns into the victim path followed by "/f".
    if (target.starts_with("@")) target = victim.string() + target.substr(1);
    stdfs::create_symlink(target, at);
  }
  // Reads through the ordinary file system, which follows links. It is used only after the test
  // has checked that the path holds no link.
  std::string Read(const std::string& relative) const {
    std::ifstream in(root / relative);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST(OwnedFolderTest, WritesNeverGoThroughALinkAndReplaceItInTheOwnedFolder) {
  struct Op {
    const char* name;
    std::function<void(const OwnedFolder&)> run;
  };
  // Both ways of writing run against every link case, each on a fresh Layout.
  const Op ops[] = {
      {"Write", [](const OwnedFolder& f) { f.Write("a/b/f", "new"); }},
      {"Replace", [](const OwnedFolder& f) { f.Replace("a/b/f", "new", "f.tmp-1"); }},
  };
  for (const auto& op : ops) {
    for (const auto& link : kLinks) {
      SCOPED_TRACE(std::string(op.name) + " with " + link.at + " -> " + link.target);
      // A new layout is needed for each pair, because the operation replaces the link it meets.
      Layout layout(link);
      const auto before = testing::TreeSnapshot(layout.temp.Path() / "victim");
      // An exception here would fail the test. Both Write and Replace must therefore succeed by
      // replacing the link, not by refusing it.
      op.run(OwnedFolder(layout.root));
      EXPECT_EQ(testing::TreeSnapshot(layout.victim), before);
      EXPECT_FALSE(stdfs::exists(layout.victim / "missing"));
      // The links at "a" and "a/b" must have become real folders, and "a/b/f" a regular file
      // holding "new".
      for (const char* level : {"a", "a/b"})
        EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(layout.root / level))) << level;
      EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(layout.root / "a/b/f")));
      EXPECT_EQ(layout.Read("a/b/f"), "new");
      // Replace's temporary name must not be left behind once the content is in place.
      EXPECT_FALSE(stdfs::exists(layout.root / "a/b/f.tmp-1"));
    }
  }
}

TEST(OwnedFolderTest, ReadsAndRemovalsNeverGoThroughALink) {
  for (const auto& link : kLinks) {
    SCOPED_TRACE(std::string(link.at) + " -> " + link.target);
    Layout layout(link);
    const auto before = testing::TreeSnapshot(layout.victim);
    const OwnedFolder folder(layout.root);
    // Every case has a link at "a/b/f" or on the way to it, so the read gives nothing, not the
    // victim's bytes.
    EXPECT_EQ(folder.TryRead("a/b/f"), std::nullopt);
    // The file's own link is removed; a link on the way leaves nothing of ours to remove.
    const bool ownLink = std::string(link.at) == "a/b/f";
    // Remove gives true only when it took the link standing at "a/b/f" itself. A link at "a" or
    // "a/b" stays in place and nothing is removed.
    EXPECT_EQ(folder.Remove("a/b/f"), ownLink);
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(layout.root / link.at)), !ownLink);
    EXPECT_EQ(testing::TreeSnapshot(layout.victim), before);
    // Removing a whole tree goes through none either: a link in it goes alone.
    EXPECT_TRUE(folder.RemoveAll("a"));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(layout.root / "a")));
    EXPECT_EQ(testing::TreeSnapshot(layout.victim), before);
  }
}

// An owned folder and, beside it, a victim folder holding the file `victimFile`.
struct BesideAVictim {
  testing::TempDir temp;
  stdfs::path root = temp / "root";
  stdfs::path victim = temp / "victim";
  explicit BesideAVictim(const char* victimFile) {
    stdfs::create_directories(root);
    stdfs::create_directories(victim);
    std::ofstream(victim / victimFile) << "victim";
  }
};

TEST(OwnedFolderTest, RemoveAllTakesWhateverStandsThere) {
  const BesideAVictim beside("keep");
  const stdfs::path& root = beside.root;
  const stdfs::path& victim = beside.victim;
  stdfs::create_directories(root / "tree/deep/er");
  std::ofstream(root / "tree/deep/er/f") << "x";
  // A link to the victim deep in the tree: removing "tree" must unlink it without entering the
  // victim.
  stdfs::create_directory_symlink(victim, root / "tree/deep/out");
  // A FIFO is neither a regular file nor a folder, so RemoveAll is also checked against this kind
  // of entry, both nested and at the top.
  ASSERT_EQ(::mkfifo((root / "tree/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  stdfs::create_directory_symlink(victim, root / "folder-link");
  stdfs::create_directories(root / "empty");
  std::ofstream(root / "file") << "x";
  const auto before = testing::TreeSnapshot(victim);
  const OwnedFolder folder(root);
  for (const char* entry : {"tree", "fifo", "folder-link", "empty", "file"}) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(folder.RemoveAll(entry));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / entry)));
  }
  // A missing entry, or a path below a missing folder, gives false rather than an error.
  EXPECT_FALSE(folder.RemoveAll("missing"));
  EXPECT_FALSE(folder.RemoveAll("missing/f"));
  // After the five removals the root holds nothing at all.
  EXPECT_TRUE(stdfs::is_empty(root));
  EXPECT_EQ(testing::TreeSnapshot(victim), before);
}

TEST(OwnedFolderTest, RemoveEveryNamedTakesEveryKindButARealFolderAndEntersNoLink) {
  const BesideAVictim beside("N");
  const stdfs::path& root = beside.root;
  const stdfs::path& victim = beside.victim;
  stdfs::create_directories(root / "a/b");
  std::ofstream(root / "N") << "x";
  // A file link named "N" matches and goes as a link; the victim's own "N" remains, as the
  // snapshot check shows.
  stdfs::create_symlink(victim / "N", root / "a/N");
  ASSERT_EQ(::mkfifo((root / "a/b/N").c_str(), 0600), 0);
  stdfs::create_directory_symlink(victim, root / "a/N-folder-link");
  // This folder link is not entered; otherwise victim/N would appear among the results.
  stdfs::create_directory_symlink(victim, root / "a/b/link-to-folder");
  // A folder of that name is no file to load: it stays, and is searched like any other.
  stdfs::create_directories(root / "c/N");
  std::ofstream(root / "c/N/N") << "x";
  // This name differs from "N" only in case and must survive, so the match is case-sensitive.
  std::ofstream(root / "c/n") << "other name";
  const auto before = testing::TreeSnapshot(victim);

  std::vector<stdfs::path> removed = OwnedFolder(root).RemoveEveryNamed("N");

  std::sort(removed.begin(), removed.end());
  // The results are paths relative to the root. They are sorted first because the test does not
  // fix the search order.
  EXPECT_EQ(removed, (std::vector<stdfs::path>{"N", "a/N", "a/b/N", "c/N/N"}));
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(root / "c/N")));
  EXPECT_TRUE(stdfs::exists(root / "c/n"));
  EXPECT_TRUE(stdfs::is_symlink(root / "a/b/link-to-folder"));
  EXPECT_EQ(testing::TreeSnapshot(victim), before);
}

TEST(OwnedFolderTest, AFollowingReadSeesThroughLinksInsideAndOpensNothingALinkLeadsOutTo) {
  for (const auto& link : kLinks) {
    SCOPED_TRACE(std::string(link.at) + " -> " + link.target);
    Layout layout(link);
    // In every layout the link leads to the victim, outside the root, so no bytes come back and
    // LeavesRoot is set.
    const auto read = OwnedFolder(layout.root).ReadFollowingLinksBeneath("a/b/f");
    EXPECT_EQ(read.Bytes, std::nullopt);
    EXPECT_TRUE(read.LeavesRoot);
  }
  testing::TempDir temp;
  const stdfs::path root = temp / "root";
  stdfs::create_directories(root / "tools");
  std::ofstream(root / "tools" / "real") << "inside";
  struct Case {
    const char* at;
    std::string target;  // "@" stands for the root
    std::optional<std::string> bytes;
    // The expected LeavesRoot flag.
    bool leaves;
  };
  // ".." inside a target is fine while it stays below the root. A dangling link, or one to a
  // folder, gives nothing without leaving. An absolute target counts as leaving even when it
  // points into the root, and so does a self-loop.
  const Case cases[] = {
      {"plain", "", "inside", false},
      {"to-file", "tools/real", "inside", false},
      {"climbing-inside", "tools/../tools/./real", "inside", false},
      {"chain", "to-file", "inside", false},
      {"through-folder-link", "folder-link/real", "inside", false},
      {"dangling", "tools/missing", std::nullopt, false},
      {"to-folder", "tools", std::nullopt, false},
      {"absolute-inside", "@/tools/real", std::nullopt, true},
      {"loop", "loop", std::nullopt, true},
  };
  // Made before the cases, since "through-folder-link" resolves through it; its target "tools" is
  // relative to the root.
  stdfs::create_directory_symlink("tools", root / "folder-link");
  for (const auto& c : cases) {
    std::string target = c.target;
    if (target.starts_with("@")) target = root.string() + target.substr(1);
    // An empty target means a regular file at "at", used by the "plain" case.
    if (target.empty())
      std::ofstream(root / c.at) << "inside";
    else
      stdfs::create_symlink(target, root / c.at);
  }
  const OwnedFolder folder(root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const auto read = folder.ReadFollowingLinksBeneath(c.at);
    EXPECT_EQ(read.Bytes, c.bytes);
    EXPECT_EQ(read.LeavesRoot, c.leaves);
  }
  // A name with nothing at it gives no bytes.
  EXPECT_EQ(folder.ReadFollowingLinksBeneath("missing").Bytes, std::nullopt);
}

TEST(OwnedFolderTest, WhatIsNeitherALinkNorTheRightKindIsRefusedAndLeftAlone) {
  testing::TempDir temp;
  const stdfs::path root = temp / "root";
  stdfs::create_directories(root / "folder");
  std::ofstream(root / "a") << "a file";
  const OwnedFolder folder(root);
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;
  };
  // Each case must throw IoError whose message contains the given fragment.
  const Case cases[] = {
      {"a file where a folder is needed", [&] { folder.Write("a/f", "x"); }, "Refusing to write below '"},
      {"a folder where a file is written", [&] { folder.Write("folder", "x"); }, "Is a directory"},
      {"a folder replaced", [&] { folder.Replace("folder", "x", "t"); }, "Is a directory"},
      {"a folder removed", [&] { folder.Remove("folder"); }, "Is a directory"},
      {"a path that climbs out", [&] { folder.Write("../escape", "x"); }, "it leaves its folder"},
      {"an absolute path", [&] { folder.Write("/tmp/escape", "x"); }, "Refusing the absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      // Reached only when the call returned without throwing.
      ADD_FAILURE() << "no error";
    } catch (const IoError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
  }
  // After all refusals, "a" keeps its content, the folder stays empty and nothing was written
  // beside the temporary directory.
  EXPECT_EQ(testing::TreeSnapshot(root / "a").begin()->second, "a file");
  EXPECT_TRUE(stdfs::is_empty(root / "folder"));
  EXPECT_FALSE(stdfs::exists(temp / "escape"));
  EXPECT_EQ(folder.TryRead("a"), "a file");
  // A folder, or a path below a missing folder, reads as nothing rather than throwing.
  EXPECT_EQ(folder.TryRead("folder"), std::nullopt);
  EXPECT_EQ(folder.TryRead("missing/f"), std::nullopt);
}

}  // namespace
}  // namespace morvantel::platform::fs

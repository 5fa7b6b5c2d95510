/*
 * Tests AtomicReplace, which writes a whole file through a temporary file and then replaces the
 * target with it. The helpers read back permission bits and a sorted folder listing, so each test
 * can check the mode, the content and that no temporary file is left. The cases cover the mode a
 * new or existing file gets under a restrictive umask, symlinked targets, and names at the file
 * system's length limit. They also cover errors reported under a file-size limit and two writers
 * racing a reader.
 */
#include "Morvantel.Platform/Fs/AtomicReplace.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Fs/Files.h"
#include "Support/ScopedFileSizeLimit.h"
#include "Support/TempDir.h"

namespace morvantel::platform::fs {
namespace {

using morvantel::testing::ScopedFileSizeLimit;

namespace stdfs = std::filesystem;

mode_t ModeOf(const stdfs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Masks off the file-type bits and keeps permission, setuid, setgid and sticky bits, so results
  // compare directly with octal modes such as 0644.
  return info.st_mode & 07777;
}

// The names in the folder: a leftover temporary file shows up here.
std::vector<std::string> Names(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Sorted so the listing compares equal whatever order the directory returns entries in.
  std::sort(names.begin(), names.end());
  return names;
}

class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor restores for the tests that follow.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};


TEST(AtomicReplace, NewFileGetsExactlyTheGivenModeWhateverTheUmask) {
  testing::TempDir dir;
  // With umask 077 a plain create would lose the group and other bits. The expected 0644 (the
  // default when no mode is given) and 0664 show the modes are applied exactly.
  ScopedUmask mask(077);
  AtomicReplace(dir / "plain.json", "{}");
  EXPECT_EQ(ModeOf(dir / "plain.json"), 0644u);
  AtomicReplace(dir / "token.json", "secret", {.Mode = 0600});
  EXPECT_EQ(ModeOf(dir / "token.json"), 0600u);
  AtomicReplace(dir / "shared.txt", "", {.NewFileMode = 0664});
  EXPECT_EQ(ModeOf(dir / "shared.txt"), 0664u);
  EXPECT_EQ(ReadFile(dir / "plain.json"), "{}");
  EXPECT_EQ(ReadFile(dir / "token.json"), "secret");
  EXPECT_EQ(ReadFile(dir / "shared.txt"), "");
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"plain.json", "shared.txt", "token.json"}));
}

TEST(AtomicReplace, ExistingFileKeepsItsModeUnlessAModeIsGiven) {
  testing::TempDir dir;
  const auto path = dir.Write("config.json", "old content that is longer than the new one");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // NewFileMode applies only when the file is created, so the existing 0640 stays. Mode applies
  // every time, so the next call sets 0600. Reading back "new" also shows the longer old content
  // left no tail.
  AtomicReplace(path, "new", {.NewFileMode = 0600});
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ModeOf(path), 0640u);
  AtomicReplace(path, "newer", {.Mode = 0600});
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadFile(path), "newer");
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"config.json"}));
}

TEST(AtomicReplace, ReplacesTheFileBehindASymbolicLink) {
  testing::TempDir dir;
  const auto real = dir.Write("dotfiles/settings.json", "old");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  const auto link = dir / "settings.json";
  stdfs::create_symlink(real, link);
  // Afterwards the link is still a link, the real file holds the new content and keeps 0600, and
  // no temporary file is left in dotfiles.
  AtomicReplace(link, "new");
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "new");
  EXPECT_EQ(ModeOf(real), 0600u);
  EXPECT_EQ(Names(dir / "dotfiles"), (std::vector<std::string>{"settings.json"}));
}

// The temporary name once held the whole target name, so names near the file system's limit could not be
// replaced at all ("File name too long").
TEST(AtomicReplace, EveryNameThatFitsTheFileSystemCanBeReplaced) {
  testing::TempDir dir;
  // nameMax is the longest single name this folder allows. The loop tries lengths 1, 230 and that
  // maximum.
  const long nameMax = ::pathconf(dir.Path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(nameMax, 0);
  for (const std::size_t length : {std::size_t{1}, std::size_t{230}, static_cast<std::size_t>(nameMax)}) {
    const std::string name(length, 'n');
    SCOPED_TRACE(length);
    AtomicReplace(dir / name, "first");
    AtomicReplace(dir / name, "second");
    EXPECT_EQ(ReadFile(dir / name), "second");
    EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{name}));
    // Removed so the next length starts in an empty folder and Names lists only the new name.
    stdfs::remove(dir / name);
  }
}

TEST(AtomicReplace, FailuresThrowIoErrorNamingThePathAndLeaveNoTemporaryFile) {
  testing::TempDir dir;
  // Over 4 KB, so it exceeds the 1024-byte limit below, and the run of S characters makes any leak
  // into the message easy to find.
  const std::string secret = "access-token-" + std::string(4096, 'S');

  const auto missingFolder = dir / "missing" / "tokens.json";
  try {
    AtomicReplace(missingFolder, secret);
    FAIL() << "expected IoError";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find(missingFolder.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }

  stdfs::create_directory(dir / "folder");
  // Replacing a path that is a directory also fails with IoError.
  EXPECT_THROW(AtomicReplace(dir / "folder", secret), IoError);

  // A write that fails half-way (the file-size limit) must keep the old content and remove the temporary
  // file.
  const auto target = dir.Write("tokens.json", "old");
  try {
    // The limit object lives only inside the try, so it is lifted before the checks after the
    // catch.
    ScopedFileSizeLimit limit(1024);
    AtomicReplace(target, secret);
    FAIL() << "expected IoError";
  } catch (const IoError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(target.string()), std::string::npos) << message;
    EXPECT_NE(message.find("File too large"), std::string::npos) << message;
    EXPECT_EQ(message.find("SSSS"), std::string::npos) << "the content never appears in the message";
  }
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"folder", "tokens.json"}));
}

TEST(AtomicReplace, ConcurrentWritersNeverMixContentsOrCollide) {
  testing::TempDir dir;
  const auto target = dir / "repos.json";
  // 256 KiB each, so a reader that caught a partly written file would see content matching neither
  // full string.
  const std::string contents[2] = {std::string(256 * 1024, 'a'), std::string(256 * 1024, 'b')};
  AtomicReplace(target, contents[0]);

  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (writing.load()) {
      const std::string seen = ReadFile(target);
      // Any content other than all a's or all b's counts as a failure, and so does any exception
      // in a writer.
      if (seen != contents[0] && seen != contents[1]) ++failures;
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 150; ++i) {
        try {
          AtomicReplace(target, contents[w]);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // The reader stops only after both writers have finished, so its reads overlap the writes.
  writing = false;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  const std::string final = ReadFile(target);
  EXPECT_TRUE(final == contents[0] || final == contents[1]);
  // No temporary file is left after 300 replacements by two threads.
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{"repos.json"}));
}

}  // namespace
}  // namespace morvantel::platform::fs

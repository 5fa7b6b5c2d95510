/*
 * Tests of DaemonLock against a temporary folder. TryAcquire turns a daemon name into
 * "<cleaned>.lock" and "<cleaned>.pid" files. It gives an empty optional when another acquire
 * holds that lock, and throws IoError for any other failure. Release comes through Dispose, reset
 * or destruction, and it moves with the object. The tests check the exact bytes of both files and
 * how PidFileMatchesCurrentProcess reads a pid file. The helpers read and write whole files in
 * binary mode, so byte counts such as the 33 of a lock file stay exact.
 */
#include "Morvantel.Cli.Daemon/DaemonLock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Text/Regex.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using morvantel::testing::TempDir;
using platform::IoError;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so each table case below sees only its own content and no tail of a longer
// earlier one.
void WriteAll(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Collects everything the command prints in 256-byte chunks; if popen fails the result is empty,
// which the caller treats as a failed check.
std::string RunForOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

// Current time in 100 ns ticks: nanoseconds since the Unix epoch divided by 100, plus a fixed
// offset. This puts it on the same scale as the start time on the pid file's second line.
std::int64_t NowTicks() {
  using namespace std::chrono;
  return 621'355'968'000'000'000 +
         duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

class DaemonLockTest : public ::testing::Test {
 protected:
  TempDir temp_;
  // Built after temp_ because members initialize in declaration order, and this one reads
  // temp_.Path(). The folder does not exist yet, so TryAcquire must create it.
  fs::path folder_ = temp_.Path() / "profile" / ".config" / "morvantel" / "daemons";
};

TEST_F(DaemonLockTest, AcquireCreatesTheFolderAndWritesLockAndPidFiles) {
  auto lock = DaemonLock::TryAcquire("My Laptop", folder_);
  ASSERT_TRUE(lock.has_value());
  // "My Laptop" is cleaned to "my-laptop": lower-cased, with the blank turned into a hyphen.
  EXPECT_EQ(lock->LockFilePath(), folder_ / "my-laptop.lock");
  EXPECT_EQ(lock->PidFilePath(), folder_ / "my-laptop.pid");

  const platform::text::Regex id("^[0-9a-f]{32}$");
  EXPECT_TRUE(id.IsMatch(lock->InstanceId())) << lock->InstanceId();
  EXPECT_EQ(ReadAll(lock->LockFilePath()), lock->InstanceId() + "\n");  // 33 bytes, no byte-order mark

  const std::string pidFile = ReadAll(lock->PidFilePath());
  // The process id, one line feed, then the start time in ticks.
  const platform::text::Regex pidShape("^([0-9]+)\n([0-9]+)$");
  const auto match = pidShape.FullMatch(pidFile);
  ASSERT_TRUE(match.has_value()) << pidFile;  // no final line end
  EXPECT_EQ(std::string(match->Group(1)), std::to_string(::getpid()));
  // ps, reading the process table on its own, tells how long ago this process started (whole seconds).
  // The boot time in /proc/stat has whole seconds too: allow three seconds between the two.
  const std::int64_t ticks = std::stoll(std::string(match->Group(2)));
  const std::string elapsed = RunForOutput("ps -o etimes= -p " + std::to_string(::getpid()));
  ASSERT_FALSE(elapsed.empty()) << "ps gave no elapsed time";
  // ps gives whole seconds; at 10,000,000 ticks per second, an elapsed time of 5 s puts the start
  // 50,000,000 ticks before now. The allowed gap of 30,000,000 ticks is the three seconds named
  // above.
  const std::int64_t startedPerPs = NowTicks() - std::stoll(elapsed) * 10'000'000;
  EXPECT_LE(std::llabs(ticks - startedPerPs), 30'000'000) << ticks << " vs " << startedPerPs;
}

TEST_F(DaemonLockTest, InstanceIdsAreFreshForEachAcquire) {
  std::string first;
  {
    // This lock is destroyed at the end of the block, which releases it so the next acquire of "a"
    // can succeed.
    auto lock = DaemonLock::TryAcquire("a", folder_);
    ASSERT_TRUE(lock);
    first = lock->InstanceId();
  }
  auto again = DaemonLock::TryAcquire("a", folder_);
  ASSERT_TRUE(again);
  EXPECT_NE(again->InstanceId(), first);
  EXPECT_EQ(ReadAll(again->LockFilePath()), again->InstanceId() + "\n");
}

// Each acquire opens its own description, so a second acquire in one process conflicts like another daemon.
TEST_F(DaemonLockTest, NamesThatCleanAlikeShareOneLock) {
  auto held = DaemonLock::TryAcquire("Laptop", folder_);
  ASSERT_TRUE(held);
  // Each of these cleans to "laptop": surrounding blanks, case, a trailing slash and outer hyphens
  // are all dropped.
  for (const char* other : {"laptop", "  LAPTOP ", "laptop/", "-laptop-"}) {
    EXPECT_FALSE(DaemonLock::TryAcquire(other, folder_).has_value()) << other;
  }
  EXPECT_EQ(ReadAll(held->LockFilePath()), held->InstanceId() + "\n");  // the failed attempts kept our id

  // "my laptop" and "my-laptop" clean to the same name, while "other" gets a lock of its own
  // beside the held ones.
  auto mine = DaemonLock::TryAcquire("my laptop", folder_);
  ASSERT_TRUE(mine);
  EXPECT_FALSE(DaemonLock::TryAcquire("my-laptop", folder_).has_value());
  EXPECT_TRUE(DaemonLock::TryAcquire("other", folder_).has_value());
}

TEST_F(DaemonLockTest, StaleLockFileIsTakenOverAndRewrittenToExactly33Bytes) {
  fs::create_directories(folder_);
  // A 201-byte leftover with no holder: it must be truncated, not just overwritten at the front,
  // to end at 33 bytes.
  WriteAll(folder_ / "laptop.lock", std::string(200, 'x') + "\n");
  WriteAll(folder_ / "laptop.pid", "999999\n1");
  auto lock = DaemonLock::TryAcquire("laptop", folder_);
  ASSERT_TRUE(lock);
  EXPECT_EQ(ReadAll(folder_ / "laptop.lock"), lock->InstanceId() + "\n");
  // The stale pid "999999" has been replaced with this process's id.
  EXPECT_TRUE(DaemonLock::PidFileMatchesCurrentProcess(folder_ / "laptop.pid"));
}

TEST_F(DaemonLockTest, ReleaseKeepsTheLockFileAndRemovesOnlyOurPidFile) {
  auto lock = DaemonLock::TryAcquire("laptop", folder_);
  ASSERT_TRUE(lock);
  const std::string id = lock->InstanceId();
  lock->Dispose();
  EXPECT_TRUE(lock->IsDisposed());
  EXPECT_EQ(ReadAll(folder_ / "laptop.lock"), id + "\n");
  EXPECT_FALSE(fs::exists(folder_ / "laptop.pid"));
  // Dispose is idempotent, and after it the lock is free again even though its file stays.
  lock->Dispose();  // a second release does nothing
  EXPECT_TRUE(DaemonLock::TryAcquire("laptop", folder_).has_value());
}

TEST_F(DaemonLockTest, ReleaseLeavesAPidFileThatNamesAnotherProcess) {
  auto lock = DaemonLock::TryAcquire("laptop", folder_);
  ASSERT_TRUE(lock);
  // A pid file now naming another process; release must leave it untouched.
  const std::string successor = std::to_string(::getpid() + 1) + "\n638000000000000000";
  WriteAll(lock->PidFilePath(), successor);
  // Destroying the optional's value runs the same release as Dispose.
  lock.reset();
  EXPECT_EQ(ReadAll(folder_ / "laptop.pid"), successor);
}

TEST_F(DaemonLockTest, AMovedLockIsReleasedOnceByItsNewOwner) {
  auto lock = DaemonLock::TryAcquire("laptop", folder_);
  ASSERT_TRUE(lock);
  std::optional<DaemonLock> owner;
  {
    DaemonLock moved = std::move(*lock);
    // The moved-from object holds nothing, so destroying it must neither free the lock nor remove
    // the pid file.
    lock.reset();  // the moved-from object releases nothing
    EXPECT_TRUE(fs::exists(folder_ / "laptop.pid"));
    EXPECT_FALSE(DaemonLock::TryAcquire("laptop", folder_).has_value());
    owner.emplace(std::move(moved));
  }
  // Moving again, into owner, keeps the lock held across the scope's end.
  EXPECT_FALSE(DaemonLock::TryAcquire("laptop", folder_).has_value());
  owner.reset();
  EXPECT_FALSE(fs::exists(folder_ / "laptop.pid"));
  EXPECT_TRUE(DaemonLock::TryAcquire("laptop", folder_).has_value());
}

TEST_F(DaemonLockTest, PidFileMatchTable) {
  const std::string pid = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  struct Case {
    std::string Content;
    bool Expected;
  };
  // Accepted: leading blank lines, blanks and a carriage return around the number, a leading plus
  // sign and a byte-order mark. Only the first non-blank line counts, and it must be exactly this
  // pid: "0" + pid + "0" is a different number.
  const Case cases[] = {
      {pid, true},
      {pid + "\n638000000000000000", true},
      {" " + pid + " \r\n123", true},
      {"\n\n" + pid + "\n1", true},
      {"  \n" + pid, true},
      {"+" + pid, true},
      {"\xEF\xBB\xBF" + pid, true},  // a byte-order mark written by another program
      {"abc", false},
      {"", false},
      {other + "\n" + pid, false},
      {pid + "x", false},
      {"0" + pid + "0", false},
  };
  const fs::path path = temp_.Path() / "x.pid";
  for (const auto& c : cases) {
    WriteAll(path, c.Content);
    EXPECT_EQ(DaemonLock::PidFileMatchesCurrentProcess(path), c.Expected) << "'" << c.Content << "'";
  }
  // A missing file and a folder both read as no match rather than an error.
  EXPECT_FALSE(DaemonLock::PidFileMatchesCurrentProcess(temp_.Path() / "missing.pid"));
  EXPECT_FALSE(DaemonLock::PidFileMatchesCurrentProcess(temp_.Path()));  // a folder, unreadable as a file
}

TEST_F(DaemonLockTest, PidFileOfAnotherNameIsNotTouchedByRelease) {
  auto a = DaemonLock::TryAcquire("a", folder_);
  auto b = DaemonLock::TryAcquire("b", folder_);
  ASSERT_TRUE(a && b);
  a.reset();
  EXPECT_FALSE(fs::exists(folder_ / "a.pid"));
  // Releasing "a" removed only a.pid, and b's pid file still names this process.
  EXPECT_TRUE(DaemonLock::PidFileMatchesCurrentProcess(folder_ / "b.pid"));
}

// Failures other than a lock held elsewhere are errors with their reason, never "another daemon runs".
TEST_F(DaemonLockTest, OtherFailuresAreReportedNotTakenForAHeldLock) {
  // A plain file where a folder must go, so the lock folder cannot be created below it.
  const fs::path fileInTheWay = temp_.Write("occupied", "x");
  try {
    (void)DaemonLock::TryAcquire("laptop", fileInTheWay / "daemons");
    ADD_FAILURE() << "no error for a lock folder below a file";
  } catch (const IoError& error) {
    EXPECT_NE(std::string(error.what()).find("lock folder"), std::string::npos) << error.what();
  }

  // The lock file's path is a folder; the error text must carry the system's reason.
  fs::create_directories(folder_ / "laptop.lock");
  try {
    (void)DaemonLock::TryAcquire("laptop", folder_);
    ADD_FAILURE() << "no error for a lock file that is a folder";
  } catch (const IoError& error) {
    EXPECT_NE(std::string(error.what()).find("Is a directory"), std::string::npos) << error.what();
  }

  // Creating a folder under /proc fails, and that must surface as IoError too.
  EXPECT_THROW((void)DaemonLock::TryAcquire("laptop", "/proc/no-such-folder-here"), IoError);
}

TEST_F(DaemonLockTest, FailingPidFileReleasesTheLockAgain) {
  // A folder with content where the pid file goes, so writing the pid file fails after the lock
  // was taken.
  fs::create_directories(folder_ / "laptop.pid" / "in-the-way");
  EXPECT_THROW((void)DaemonLock::TryAcquire("laptop", folder_), IoError);
  fs::remove_all(folder_ / "laptop.pid");
  // This only succeeds if the failed attempt gave its lock back before throwing.
  auto lock = DaemonLock::TryAcquire("laptop", folder_);  // not still held by the failed attempt
  ASSERT_TRUE(lock);
  EXPECT_TRUE(DaemonLock::PidFileMatchesCurrentProcess(folder_ / "laptop.pid"));
}

TEST_F(DaemonLockTest, LongestNamesThatFitTheFileSystemCanBeTaken) {
  const long nameMax = ::pathconf(temp_.Path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(nameMax, 0);
  // "<name>.lock" is the longer of the two files.
  for (const std::size_t length : {std::size_t{230}, static_cast<std::size_t>(nameMax) - 5}) {
    const std::string name(length, 'x');
    SCOPED_TRACE(length);
    auto lock = DaemonLock::TryAcquire(name, folder_);
    ASSERT_TRUE(lock);
    EXPECT_EQ(ReadAll(folder_ / (name + ".lock")), lock->InstanceId() + "\n");
    EXPECT_TRUE(DaemonLock::PidFileMatchesCurrentProcess(folder_ / (name + ".pid")));
  }
}

// Following a link there would lock, truncate and overwrite whatever file it names.
TEST_F(DaemonLockTest, SymbolicLinkInPlaceOfTheLockFileIsAClearErrorAndLeavesItsTargetAlone) {
  const fs::path victim = temp_.Write("victim.txt", "precious");
  fs::create_directories(folder_);
  // The lock file's place holds a symbolic link to a file outside the lock folder.
  fs::create_symlink(victim, folder_ / "laptop.lock");
  try {
    (void)DaemonLock::TryAcquire("laptop", folder_);
    ADD_FAILURE() << "a symbolic link was followed";
  } catch (const IoError& error) {
    EXPECT_NE(std::string(error.what()).find("symbolic link"), std::string::npos) << error.what();
  }
  EXPECT_EQ(ReadAll(victim), "precious");
  // The attempt stopped before writing a pid file.
  EXPECT_FALSE(fs::exists(folder_ / "laptop.pid"));
}

std::string PasswdHomeOfTheRealUser() {
  // Reads the passwd database for the real user id, ignoring HOME; empty when there is no entry or
  // no home field.
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// Two daemons of one name started with different HOME values must meet at one lock.
TEST_F(DaemonLockTest, DefaultFolderIsTheAccountsOwnWhateverHomeSays) {
  const std::string accountHome = PasswdHomeOfTheRealUser();
  ASSERT_FALSE(accountHome.empty()) << "the test needs a passwd entry with a home folder";
  // A unique name: this is the account's real lock folder.
  const std::string name = "lock-test-" + std::to_string(::getpid());
  const fs::path expected = fs::path(accountHome) / ".config" / "morvantel" / "daemons" / (name + ".lock");
  // HOME and the config folder both point into the temporary folder, yet the lock must still land
  // under the passwd home.
  testing::ScopedEnvironment home("HOME", temp_.Path().string());
  testing::ScopedEnvironment config("MORVANTEL_CONFIG_DIR", (temp_.Path() / "config").string());
  {
    auto lock = DaemonLock::TryAcquire(name);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->LockFilePath(), expected);
    EXPECT_TRUE(DaemonLock::PidFileMatchesCurrentProcess(lock->PidFilePath()));
    // Naming the passwd folder explicitly reaches the same held lock, so both ways of choosing the
    // folder agree.
    EXPECT_FALSE(DaemonLock::TryAcquire(name, expected.parent_path()).has_value());
  }
  // Release removed the pid file, but the lock file stays and sits in the account's real folder,
  // so the test removes it.
  fs::remove(expected);
  // Nothing was created under the fake HOME.
  EXPECT_FALSE(fs::exists(temp_.Path() / ".config"));
}

}  // namespace
}  // namespace morvantel::daemon

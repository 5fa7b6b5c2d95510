#include "Morvantel.Cli.Daemon/DaemonLock.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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

void WriteAll(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::int64_t NowTicks() {
  using namespace std::chrono;
  return 621'355'968'000'000'000 +
         duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

class DaemonLockTest : public ::testing::Test {
 protected:
  TempDir temp_;
  fs::path folder_ = temp_.Path() / "profile" / ".config" / "morvantel" / "daemons";
};

TEST_F(DaemonLockTest, AcquireCreatesTheFolderAndWritesLockAndPidFiles) {
  auto lock = DaemonLock::TryAcquire("My Laptop", folder_);
  ASSERT_TRUE(lock.has_value());
  EXPECT_EQ(lock->LockFilePath(), folder_ / "my-laptop.lock");
  EXPECT_EQ(lock->PidFilePath(), folder_ / "my-laptop.pid");

  const platform::text::Regex id("^[0-9a-f]{32}$");
  EXPECT_TRUE(id.IsMatch(lock->InstanceId())) << lock->InstanceId();
  EXPECT_EQ(ReadAll(lock->LockFilePath()), lock->InstanceId() + "\n");  // 33 bytes, no byte-order mark

  const std::string pidFile = ReadAll(lock->PidFilePath());
  const platform::text::Regex pidShape("^([0-9]+)\n([0-9]+)$");
  const auto match = pidShape.FullMatch(pidFile);
  ASSERT_TRUE(match.has_value()) << pidFile;  // no final line end
  EXPECT_EQ(std::string(match->Group(1)), std::to_string(::getpid()));
  const std::int64_t ticks = std::stoll(std::string(match->Group(2)));
  EXPECT_EQ(ticks, DaemonLock::ProcessStartTicks());
  EXPECT_LE(ticks, NowTicks() + 20'000'000);  // started before now (2 s slack for the boot time's rounding)
  EXPECT_GT(ticks, NowTicks() - 864'000'000'000);  // and not days ago: units and epoch are right
}

TEST_F(DaemonLockTest, InstanceIdsAreFreshForEachAcquire) {
  std::string first;
  {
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
  for (const char* other : {"laptop", "  LAPTOP ", "laptop/", "-laptop-"}) {
    EXPECT_FALSE(DaemonLock::TryAcquire(other, folder_).has_value()) << other;
  }
  EXPECT_EQ(ReadAll(held->LockFilePath()), held->InstanceId() + "\n");  // the failed attempts kept our id

  auto mine = DaemonLock::TryAcquire("my laptop", folder_);
  ASSERT_TRUE(mine);
  EXPECT_FALSE(DaemonLock::TryAcquire("my-laptop", folder_).has_value());
  EXPECT_TRUE(DaemonLock::TryAcquire("other", folder_).has_value());
}

TEST_F(DaemonLockTest, StaleLockFileIsTakenOverAndRewrittenToExactly33Bytes) {
  fs::create_directories(folder_);
  WriteAll(folder_ / "laptop.lock", std::string(200, 'x') + "\n");
  WriteAll(folder_ / "laptop.pid", "999999\n1");
  auto lock = DaemonLock::TryAcquire("laptop", folder_);
  ASSERT_TRUE(lock);
  EXPECT_EQ(ReadAll(folder_ / "laptop.lock"), lock->InstanceId() + "\n");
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
  lock->Dispose();  // a second release does nothing
  EXPECT_TRUE(DaemonLock::TryAcquire("laptop", folder_).has_value());
}

TEST_F(DaemonLockTest, ReleaseLeavesAPidFileThatNamesAnotherProcess) {
  auto lock = DaemonLock::TryAcquire("laptop", folder_);
  ASSERT_TRUE(lock);
  const std::string successor = std::to_string(::getpid() + 1) + "\n638000000000000000";
  WriteAll(lock->PidFilePath(), successor);
  lock.reset();
  EXPECT_EQ(ReadAll(folder_ / "laptop.pid"), successor);
}

TEST_F(DaemonLockTest, AMovedLockIsReleasedOnceByItsNewOwner) {
  auto lock = DaemonLock::TryAcquire("laptop", folder_);
  ASSERT_TRUE(lock);
  std::optional<DaemonLock> owner;
  {
    DaemonLock moved = std::move(*lock);
    lock.reset();  // the moved-from object releases nothing
    EXPECT_TRUE(fs::exists(folder_ / "laptop.pid"));
    EXPECT_FALSE(DaemonLock::TryAcquire("laptop", folder_).has_value());
    owner.emplace(std::move(moved));
  }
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
  EXPECT_FALSE(DaemonLock::PidFileMatchesCurrentProcess(temp_.Path() / "missing.pid"));
  EXPECT_FALSE(DaemonLock::PidFileMatchesCurrentProcess(temp_.Path()));  // a folder, unreadable as a file
}

TEST_F(DaemonLockTest, PidFileOfAnotherNameIsNotTouchedByRelease) {
  auto a = DaemonLock::TryAcquire("a", folder_);
  auto b = DaemonLock::TryAcquire("b", folder_);
  ASSERT_TRUE(a && b);
  a.reset();
  EXPECT_FALSE(fs::exists(folder_ / "a.pid"));
  EXPECT_TRUE(DaemonLock::PidFileMatchesCurrentProcess(folder_ / "b.pid"));
}

// Failures other than a lock held elsewhere are errors with their reason, never "another daemon runs".
TEST_F(DaemonLockTest, OtherFailuresAreReportedNotTakenForAHeldLock) {
  const fs::path fileInTheWay = temp_.Write("occupied", "x");
  try {
    (void)DaemonLock::TryAcquire("laptop", fileInTheWay / "daemons");
    ADD_FAILURE() << "no error for a lock folder below a file";
  } catch (const IoError& error) {
    EXPECT_NE(std::string(error.what()).find("lock folder"), std::string::npos) << error.what();
  }

  fs::create_directories(folder_ / "laptop.lock");
  try {
    (void)DaemonLock::TryAcquire("laptop", folder_);
    ADD_FAILURE() << "no error for a lock file that is a folder";
  } catch (const IoError& error) {
    EXPECT_NE(std::string(error.what()).find("Is a directory"), std::string::npos) << error.what();
  }

  EXPECT_THROW((void)DaemonLock::TryAcquire("laptop", "/proc/no-such-folder-here"), IoError);
}

TEST_F(DaemonLockTest, FailingPidFileReleasesTheLockAgain) {
  fs::create_directories(folder_ / "laptop.pid" / "in-the-way");
  EXPECT_THROW((void)DaemonLock::TryAcquire("laptop", folder_), IoError);
  fs::remove_all(folder_ / "laptop.pid");
  auto lock = DaemonLock::TryAcquire("laptop", folder_);  // not still held by the failed attempt
  ASSERT_TRUE(lock);
  EXPECT_TRUE(DaemonLock::PidFileMatchesCurrentProcess(folder_ / "laptop.pid"));
}

TEST_F(DaemonLockTest, DefaultFolderIsBelowTheProfileFolder) {
  testing::ScopedEnvironment home("HOME", temp_.Path().string());
  auto lock = DaemonLock::TryAcquire("Laptop");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->LockFilePath(), temp_.Path() / ".config" / "morvantel" / "daemons" / "laptop.lock");
  EXPECT_TRUE(fs::exists(lock->PidFilePath()));
}

}  // namespace
}  // namespace morvantel::daemon

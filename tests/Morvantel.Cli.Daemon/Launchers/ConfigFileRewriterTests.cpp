/*
 * Tests how ConfigFileRewriter handles its own leftovers and targets it must not open. Rewrite
 * hands the current text to a callback and writes what it returns. The first test shows that a
 * temporary copy named after the target, a dead pid and 32 lowercase hex digits is removed on each
 * Rewrite or Replace, and that every near miss is kept. The second runs both operations on a FIFO,
 * a link to one and a folder, off the test thread, so a blocking open shows up as a timeout.
 */
#include "Morvantel.Cli.Daemon/Launchers/ConfigFileRewriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Morvantel.Platform/Core/Errors.h"
#include "Support/TempDir.h"

namespace morvantel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pid that no process has: a child's, once reaped.
pid_t GonePid() {
  // The child exits at once and waitpid reaps it, so its pid is free until the system hands it out
  // again.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Rewrite callback that appends a plus sign and treats a missing file as empty: "{}" becomes
// "{}+".
std::optional<std::string> Append(const std::optional<std::string>& current) {
  return current.value_or("") + "+";
}

// Sorted, so two listings of the same folder compare equal whatever order the directory yields.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ConfigFileRewriterTest, TemporaryCopiesOfGoneProcessesGoAtTheNextRewriteAndNothingElse) {
  testing::TempDir dir;
  const auto target = dir.Write("user.json", "{}");
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const std::string gone = std::to_string(GonePid());
  struct Case {
    std::string name;
    bool removed;
  };
  // Only the first name matches in full. The others differ by a running pid, pid 1, a hex part one
  // digit short or long, uppercase hex, a suffix, a leading zero, an empty or non-numeric pid, or
  // another file's prefix.
  const Case cases[] = {
      {"user.json.tmp-" + gone + "-" + hex, true},
      {"user.json.tmp-" + std::to_string(::getpid()) + "-" + hex, false},  // its writer still runs
      {"user.json.tmp-1-" + hex, false},
      {"user.json.tmp-" + gone + "-" + hex.substr(1), false},
      {"user.json.tmp-" + gone + "-" + hex + "0", false},
      {"user.json.tmp-" + gone + "-0123456789ABCDEF0123456789ABCDEF", false},
      {"user.json.tmp-" + gone + "-" + hex + ".bak", false},
      {"user.json.tmp-0" + gone + "-" + hex, false},
      {"user.json.tmp--" + hex, false},
      {"user.json.tmp-x" + gone + "-" + hex, false},
      {"other.json.tmp-" + gone + "-" + hex, false},  // another file's
  };
  for (const auto& c : cases) dir.Write(c.name, "a full copy of the user's file");
  // Only files go: a folder of that name is nobody's temporary copy.
  const auto folder = dir / ("user.json.tmp-" + gone + "-" + std::string(32, 'b'));
  fs::create_directory(folder);

  EXPECT_TRUE(ConfigFileRewriter::Rewrite(target, Append));

  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(dir.Read("user.json"), "{}+");

  // Also when the rewrite finds nothing to change, and by a plain replace.
  dir.Write(cases[0].name, "copy");
  // A callback that returns nullopt leaves the target alone and Rewrite answers false, yet the
  // stale copy still goes.
  EXPECT_FALSE(ConfigFileRewriter::Rewrite(target, [](const auto&) { return std::nullopt; }));
  EXPECT_FALSE(fs::exists(dir / cases[0].name));
  dir.Write(cases[0].name, "copy");
  ConfigFileRewriter::Replace(target, "{}");
  EXPECT_FALSE(fs::exists(dir / cases[0].name));
}

TEST(ConfigFileRewriterTest, ATargetThatIsNoRegularFileIsRefusedWithoutBlocking) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> make;  // makes "user.json"
    bool fifo;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "user.json").c_str(), 0600), 0); }, true},
      {"a link to a FIFO",
       [](const fs::path& d) {
         ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
         fs::create_symlink("fifo", d / "user.json");
       },
       true},
      {"a folder", [](const fs::path& d) { fs::create_directory(d / "user.json"); }, false},
  };
  const std::pair<std::string, std::function<void(const fs::path&)>> operations[] = {
      {"Rewrite", [](const fs::path& target) { ConfigFileRewriter::Rewrite(target, Append); }},
      {"Replace", [](const fs::path& target) { ConfigFileRewriter::Replace(target, "{}"); }},
  };
  for (const auto& c : cases) {
    for (const auto& [operation, run] : operations) {
      SCOPED_TRACE(c.name + ", " + operation);
      testing::TempDir dir;
      c.make(dir.Path());
      const auto before = Entries(dir.Path());
      // Runs the operation on its own thread, so a blocked open only times out the wait instead of
      // freezing the test. An IoError becomes a "refused" text.
      auto outcome = std::async(std::launch::async, [&, &run = run]() -> std::string {
        try {
          run(dir / "user.json");
          return "replaced";
        } catch (const platform::IoError& error) {
          return std::string("refused: ") + error.what();
        }
      });
      // Ten seconds is far longer than a refusal takes, so reaching it means the operation blocked
      // on the target.
      if (outcome.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "blocked on the target";
        // A writer that comes and goes ends each blocked open and read, so the test can end.
        while (c.fifo && outcome.wait_for(100ms) != std::future_status::ready) {
          const int writer = ::open((dir / "user.json").c_str(), O_WRONLY | O_NONBLOCK);
          if (writer >= 0) ::close(writer);
        }
      }
      // Both operations must refuse, the target must keep its kind, and no temporary file may be
      // left in the folder.
      EXPECT_TRUE(outcome.get().starts_with("refused: "));
      struct stat info {};
      ASSERT_EQ(::stat((dir / "user.json").c_str(), &info), 0);
      EXPECT_EQ(S_ISFIFO(info.st_mode), c.fifo);
      EXPECT_EQ(Entries(dir.Path()), before) << "nothing left behind";
    }
  }
}

}  // namespace
}  // namespace morvantel::daemon

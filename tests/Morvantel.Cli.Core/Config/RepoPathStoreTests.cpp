#include "Morvantel.Cli.Core/Config/RepoPathStore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/Loop.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Text/Regex.h"
#include "Support/TempDir.h"

namespace morvantel::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using morvantel::testing::TempDir;
using Paths = std::vector<std::string>;

class RepoPathStoreTest : public ::testing::Test {
 protected:
  std::string StoreFile() const { return (temp_.Path() / "cfg" / "repos.json").string(); }
  void WriteStore(const std::string& text) const { temp_.Write("cfg/repos.json", text); }
  std::string ReadStore() const { return temp_.Read("cfg/repos.json"); }

  template <class T>
  T Run(asio::awaitable<T> task) {
    return platform::BlockOn(io_, std::move(task));
  }
  void Add(const std::string& path) { Run(store_.AddAsync(path)); }
  Paths Sorted() { return Run(store_.GetSortedPathsAsync()); }

  TempDir temp_;
  asio::io_context io_;
  platform::WorkerPool workers_{2};
  RepoPathStore store_{io_.get_executor(), workers_, StoreFile()};
};

TEST_F(RepoPathStoreTest, FirstAddCreatesTheFolderAndACompactFile) {
  EXPECT_EQ(Sorted(), Paths{});
  Add("/work/repo/");
  EXPECT_EQ(Sorted(), Paths{"/work/repo"});
  const std::string text = ReadStore();
  const platform::text::Regex shape(
      R"(\[\{"path":"/work/repo","last_used":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,7})?\+00:00"\}\])");
  EXPECT_TRUE(shape.FullMatch(text)) << text;
  EXPECT_EQ(fs::directory_iterator(temp_.Path() / "cfg")->path().filename(), "repos.json");
}

TEST_F(RepoPathStoreTest, AddsNewestFirstAndRefreshesAnEntryInPlace) {
  Add("/r/a");
  Add("/r/b");
  Add("/r/A");
  EXPECT_EQ(Sorted(), (Paths{"/r/A", "/r/b", "/r/a"}));
  Add("/r/a/");
  EXPECT_EQ(Sorted(), (Paths{"/r/a", "/r/A", "/r/b"}));
}

TEST_F(RepoPathStoreTest, NormalizesToAnAbsolutePathWithoutTrailingSlashesButKeepsTheRoot) {
  const std::string cwd = fs::current_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"/a/b/", "/a/b"},
      {"/a/b///", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/a//b", "/a/b"},
      {"/", "/"},
      {"///", "/"},
      {"/a/..", "/"},
      {"/Mixed Case/ x", "/Mixed Case/ x"},
      {"rel/p/", cwd + "/rel/p"},
      {".", cwd},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(RepoPathStore::NormalizePath(input), expected) << input;
  EXPECT_THROW(RepoPathStore::NormalizePath(""), std::invalid_argument);
  EXPECT_THROW(RepoPathStore::NormalizePath(std::string("/a\0b", 4)), std::invalid_argument);
  EXPECT_THROW(Add(""), std::invalid_argument);
  EXPECT_FALSE(fs::exists(StoreFile()));
}

TEST_F(RepoPathStoreTest, ContentThatIsNotAListOfEntriesReadsAsEmptyAndIsReplacedByTheNextAdd) {
  for (const std::string text : {
           R"([{"path":"/old"}])",
           R"([{"path":"/old","last_used":null}])",
           R"([{"Path":"/old","last_used":"2024-01-01T00:00:00+00:00"}])",
           R"({"path":"/old","last_used":"2024-01-01T00:00:00+00:00"})",
           "not json",
           "null",
           "",
       }) {
    WriteStore(text);
    EXPECT_EQ(Sorted(), Paths{}) << text;
    Add("/new");
    EXPECT_EQ(Sorted(), Paths{"/new"}) << text;
  }
}

TEST_F(RepoPathStoreTest, NullElementsAndNullPathsAreSkippedAndNeverWrittenBack) {
  WriteStore(
      "\xEF\xBB\xBF"
      R"([null,{"path":null,"last_used":"2030-01-01T00:00:00+00:00"},)"
      R"({"path":"/keep","last_used":"2024-01-01T00:00:00+00:00","extra":{"x":[1]}}])");
  EXPECT_EQ(Sorted(), Paths{"/keep"});
  Add("/new");
  EXPECT_EQ(Sorted(), (Paths{"/new", "/keep"}));
  const std::string text = ReadStore();
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"path":"/keep","last_used":"2024-01-01T00:00:00+00:00"})"), std::string::npos)
      << text;
}

TEST_F(RepoPathStoreTest, SortsByInstantAndKeepsFileOrderForEqualTimes) {
  WriteStore(R"([{"path":"/first-equal","last_used":"2024-05-01T08:00:00+00:00"},)"
             R"({"path":"/plus-two","last_used":"2024-05-01T10:00:00+02:00"},)"
             R"({"path":"/nine","last_used":"2024-05-01T09:00:00+00:00"},)"
             R"({"path":"/old","last_used":"2020-01-01T00:00:00+00:00"}])");
  EXPECT_EQ(Sorted(), (Paths{"/nine", "/first-equal", "/plus-two", "/old"}));
}

TEST_F(RepoPathStoreTest, ConcurrentAddsLoseNothingAndReadersNeverSeeAPartialList) {
  constexpr int kAdds = 50;
  int finished = 0;
  int failures = 0;
  for (int i = 0; i < kAdds; ++i) {
    asio::co_spawn(io_, store_.AddAsync("/repos/" + std::to_string(i)), [&](std::exception_ptr error) {
      if (error) ++failures;
      ++finished;
    });
  }
  std::size_t shrank = 0;
  auto reader = [&]() -> asio::awaitable<void> {
    std::size_t last = 0;
    while (finished < kAdds) {
      const Paths seen = co_await store_.GetSortedPathsAsync();
      if (seen.size() < last) ++shrank;
      last = seen.size();
    }
  };
  Run(reader());
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(shrank, 0u);
  Paths all = Sorted();
  Paths expected;
  for (int i = 0; i < kAdds; ++i) expected.push_back("/repos/" + std::to_string(i));
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

TEST_F(RepoPathStoreTest, AFailedSaveReachesTheCallerAndReleasesTheLock) {
  fs::create_directories(temp_.Path() / "cfg" / "repos.json" / "inside");
  EXPECT_THROW(Add("/a"), platform::IoError);
  EXPECT_THROW(Add("/a"), platform::IoError);
  EXPECT_EQ(Sorted(), Paths{});
  fs::remove_all(temp_.Path() / "cfg" / "repos.json");
  Add("/a");
  EXPECT_EQ(Sorted(), Paths{"/a"});
}

TEST_F(RepoPathStoreTest, AConfigFolderThatIsAFileFailsTheAdd) {
  temp_.Write("cfg", "a file");
  EXPECT_EQ(Sorted(), Paths{});
  EXPECT_THROW(Add("/a"), platform::IoError);
}

TEST_F(RepoPathStoreTest, AReadErrorFailsTheAddInsteadOfWipingTheList) {
  fs::create_directories(temp_.Path() / "cfg");
  // Stands in for a transient I/O error: a "regular file" whose read fails with EIO, even for root.
  fs::create_symlink("/proc/self/mem", StoreFile());
  EXPECT_EQ(Sorted(), Paths{});
  EXPECT_THROW(Add("/a"), platform::IoError);
  EXPECT_TRUE(fs::is_symlink(StoreFile()));
  EXPECT_EQ(fs::read_symlink(StoreFile()), "/proc/self/mem");
}

}  // namespace
}  // namespace morvantel::core

/*
 * Tests ReviewLaunchBuilder::Build. Build fills the PR number, owner and repository into the
 * system prompt. It also writes a new MCP config file into the given folder on every call, named
 * morvantel-review- plus 32 lowercase hex digits plus .json, with mode 0600. That file runs the
 * given command with mcp review arguments and passes the server URL in its environment.
 */
#include "Morvantel.Cli.Core/Commands/ReviewLaunchBuilder.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Support/TempDir.h"

namespace morvantel::core {
namespace {

namespace fs = std::filesystem;

// Reads a file's bytes unchanged; binary mode keeps line endings exactly as written.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(ReviewLaunchBuilderTest, FillsThePromptAndWritesAPrivateConfigNamingTheCommandLineTool) {
  testing::TempDir dir;
  const ReviewLaunchBuilder builder("/opt/morvantel/bin/morvantel", dir.Path());
  const auto launch = builder.Build("https://q.example", "acme", "widget", 42);

  EXPECT_TRUE(
      launch.SystemPrompt.starts_with("You are helping a reviewer understand PR #42 in acme/widget.\r\n"));
  for (const char* placeholder : {"{prNumber}", "{owner}", "{repo}"})
    EXPECT_EQ(launch.SystemPrompt.find(placeholder), std::string::npos) << placeholder;
  EXPECT_NE(launch.SystemPrompt.find("PR #42, not only"), std::string::npos);  // every occurrence is filled

  const fs::path file = launch.McpConfigPath;
  EXPECT_EQ(file.parent_path(), dir.Path());
  const std::string name = file.filename().string();
  // 17 prefix characters, 32 hex digits, then 5 for ".json".
  ASSERT_EQ(name.size(), 17u + 32u + 5u) << name;
  EXPECT_TRUE(name.starts_with("morvantel-review-") && name.ends_with(".json")) << name;
  EXPECT_EQ(name.substr(17, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  struct stat info {};
  // lstat, not stat, so the mode checked is that of the path itself even if it were a symbolic
  // link.
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Exact bytes: two-space indentation, arguments in order, and the PR number written as the
  // string "42".
  EXPECT_EQ(ReadAll(file), R"({
  "mcpServers": {
    "morvantel-review": {
      "command": "/opt/morvantel/bin/morvantel",
      "args": [
        "mcp",
        "review",
        "--owner",
        "acme",
        "--repo",
        "widget",
        "--pr",
        "42"
      ],
      "env": {
        "MORVANTEL_URL": "https://q.example"
      }
    }
  }
})");
}

TEST(ReviewLaunchBuilderTest, EachBuildMakesItsOwnFileAndAnEmptyUrlStaysText) {
  testing::TempDir dir;
  const ReviewLaunchBuilder builder("morvantel", dir.Path());
  const auto first = builder.Build("", "o", "r", 7);
  const auto second = builder.Build("", "o", "r", 7);
  // Two identical calls still get distinct file names, so separate launches never share a file.
  EXPECT_NE(first.McpConfigPath, second.McpConfigPath);
  const auto root = platform::json::ParseJson(ReadAll(first.McpConfigPath));
  const auto& server = root.AsObject().Find("mcpServers")->AsObject().Find("morvantel-review")->AsObject();
  // An empty URL is written as an empty JSON string, not dropped or null, and args still holds all
  // eight entries.
  EXPECT_EQ(server.Find("env")->AsObject().Find("MORVANTEL_URL")->AsString(), "");
  EXPECT_EQ(server.Find("args")->AsArray().size(), 8u);
}

TEST(ReviewLaunchBuilderTest, UnwritableFolderFails) {
  testing::TempDir dir;
  // Build does not create a missing folder; the failed write surfaces as IoError.
  EXPECT_THROW(ReviewLaunchBuilder("morvantel", dir / "missing").Build("", "o", "r", 1), platform::IoError);
}

}  // namespace
}  // namespace morvantel::core

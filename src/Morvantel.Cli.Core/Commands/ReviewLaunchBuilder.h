#pragma once
// What a pull-request review launch hands Claude Code beyond an ordinary launch: the filled review system
// prompt and a temporary MCP configuration that starts the tool's `mcp review` server for that pull request.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvantel::core {

class ReviewLaunchBuilder {
 public:
  struct ReviewLaunch {
    std::string McpConfigPath;
    std::string SystemPrompt;
    bool operator==(const ReviewLaunch&) const = default;
  };

  // `cliPath` is the command-line tool that serves `mcp review` (the daemon's own program does not);
  // `tempDirectory` receives the configuration files.
  explicit ReviewLaunchBuilder(std::string cliPath,
                               std::filesystem::path tempDirectory = std::filesystem::temp_directory_path());

  // Fills "prompt-review.txt" ({prNumber}, then {owner}, then {repo}) and writes a new file
  // "morvantel-review-<32 hex>.json" in the temporary folder, created exclusively (never over an existing
  // entry or through a link) and readable by its owner only. Never deletes it: the launcher's clean-up does.
  // Errors (a missing template, an unwritable folder) reach the caller.
  ReviewLaunch Build(std::string_view serverUrl, std::string_view owner, std::string_view repo,
                     std::int32_t prNumber) const;

 private:
  std::string cliPath_;
  std::filesystem::path tempDirectory_;
};

}  // namespace morvantel::core

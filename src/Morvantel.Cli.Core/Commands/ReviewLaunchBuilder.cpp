/*
 * Fills the review prompt template and writes the MCP configuration that starts `mcp review` for
 * one pull request. Build does both in one call, using one helper for the text replacement and one
 * for the exclusive, owner-only file write.
 */
#include "Morvantel.Cli.Core/Commands/ReviewLaunchBuilder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "Morvantel.Cli.Core/GuidText.h"
#include "Morvantel.Cli.Core/Resources/EmbeddedResources.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/UniqueFd.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace morvantel::core {
namespace {

using platform::json::JsonArray;
using platform::json::JsonLayout;
using platform::json::JsonObject;
using platform::json::JsonValue;

void ReplaceAllInPlace(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search resumes after the inserted value, so a value holding its own placeholder is not
  // expanded again: "{owner}/{owner}" with "a{owner}" gives "a{owner}/a{owner}".
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

void WriteNewPrivateFile(const std::filesystem::path& path, std::string_view content) {
  // O_EXCL fails when any entry already exists and O_NOFOLLOW refuses a link as the last
  // component, so nothing is overwritten; when open fails there is no file to remove.
  platform::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) platform::ThrowIoError("Cannot create", path, errno);
  while (!content.empty()) {
    // write may store fewer bytes than asked, so the loop advances by what was written until the
    // content is used up.
    const ssize_t written = ::write(fd.get(), content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::unlink(path.c_str());
      platform::ThrowIoError("Cannot write", path, error);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

ReviewLaunchBuilder::ReviewLaunchBuilder(std::string cliPath, std::filesystem::path tempDirectory)
    : cliPath_(std::move(cliPath)), tempDirectory_(std::move(tempDirectory)) {}

ReviewLaunchBuilder::ReviewLaunch ReviewLaunchBuilder::Build(std::string_view serverUrl,
                                                             std::string_view owner, std::string_view repo,
                                                             std::int32_t prNumber) const {
  const std::string number = std::to_string(prNumber);
  std::string prompt = EmbeddedResources::Load("prompt-review.txt");
  // The replacements run in this order, so text inserted for {owner} that itself contains "{repo}"
  // is filled by the next pass.
  ReplaceAllInPlace(prompt, "{prNumber}", number);
  ReplaceAllInPlace(prompt, "{owner}", owner);
  ReplaceAllInPlace(prompt, "{repo}", repo);

  JsonObject env;
  env.Add("MORVANTEL_URL", JsonValue(serverUrl));
  JsonObject server;
  server.Add("command", JsonValue(cliPath_));
  server.Add("args", JsonArray{"mcp", "review", "--owner", JsonValue(owner), "--repo", JsonValue(repo),
                               "--pr", JsonValue(number)});
  server.Add("env", std::move(env));
  JsonObject servers;
  servers.Add("morvantel-review", std::move(server));
  JsonObject root;
  root.Add("mcpServers", std::move(servers));

  const std::filesystem::path path = tempDirectory_ / fmt::format("morvantel-review-{}.json", NewGuidHex());
  WriteNewPrivateFile(path, platform::json::WriteJson(root, JsonLayout::Indented));
  return ReviewLaunch{path.string(), std::move(prompt)};
}

}  // namespace morvantel::core

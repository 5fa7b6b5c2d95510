#include "Morvantel.Cli.Daemon/DaemonSettingsPhase.h"

#include "Morvantel.Cli.Core/Config/AppConfig.h"
#include "Morvantel.Cli.Core/InvariantText.h"
#include "Morvantel.Cli.Daemon/DaemonNameResolver.h"
#include "Morvantel.Platform/Http/UrlOrigin.h"

namespace morvantel::daemon {
namespace {

std::optional<std::int32_t> ParsePositiveInt32(std::string_view text) {
  const auto value = core::ParseLenientInt32(text);
  if (!value || *value < 1) return std::nullopt;
  return value;
}

// The scheme in lower case, the rest as written: the URL the daemon logs, sends and hands its children
// (MORVANTEL_URL) then reads as usual, whatever letter case the user typed the scheme in.
std::string WithLowerCaseScheme(std::string url) {
  if (const auto origin = platform::http::UrlOrigin::Of(url))
    url.replace(0, origin->Scheme.size(), origin->Scheme);
  return url;
}

// For an option that takes a value, an example of one.
std::optional<std::string_view> ValueExample(std::string_view option) {
  if (option == "--server-url") return "https://quorvelin.example.com";
  if (option == "--log-file") return "daemon.log";
  if (option == "--max-agents") return "3";
  return std::nullopt;
}

}  // namespace

core::ResolvedProfile DaemonSettingsPhase::ResolveActiveProfile(std::span<const std::string> args,
                                                                const core::StandardErrorWriter& writeLine) {
  core::AppConfig::ResolveActiveProfile(args, writeLine);
  const auto resolution = core::AppConfig::ActiveResolution();
  return resolution ? *resolution : core::ResolvedProfile{};
}

std::variant<DaemonSettingsPhase::FirstHalf, DaemonSettingsPhase::Exit> DaemonSettingsPhase::RunFirstHalf(
    std::span<const std::string> args, const Inputs& inputs) {
  FirstHalf result{.Config = DaemonConfig::CreateDefault(inputs.Facts.ProfileFolder)};

  const core::ResolvedProfile resolution = inputs.ResolveProfile(args, inputs.WriteLine);
  result.Config.ServerUrl = WithLowerCaseScheme(resolution.ServerUrl.value_or(""));
  if (resolution.Profile) result.ProfileDaemon = resolution.Profile->Daemon();

  // The last argument is never read as an option: an option there has no value.
  std::size_t i = 0;
  for (; i + 1 < args.size(); ++i) {
    if (args[i] == "--log-file") {
      result.LogFilePath = args[++i];
    } else if (args[i] == "--max-agents") {
      const std::string& value = args[++i];
      const auto maxAgents = ParsePositiveInt32(value);
      if (!maxAgents) {
        inputs.WriteLine("Invalid --max-agents value: " + value + " (must be a positive integer)");
        return Exit{};
      }
      result.Config.MaxConcurrentAgents = *maxAgents;
    }
  }
  // Ignoring it would start the daemon with some other server, log or limit than the user meant; a
  // "--name" there is the name's own error, told in the second half.
  if (i + 1 == args.size()) {
    if (const auto example = ValueExample(args.back())) {
      inputs.WriteLine(args.back() + " requires a value (got <end of args>). Pass a value (e.g. " +
                       args.back() + " " + std::string(*example) + ") or omit the flag entirely.");
      return Exit{};
    }
  }
  return result;
}

std::variant<DaemonConfig, DaemonSettingsPhase::Exit> DaemonSettingsPhase::RunSecondHalf(
    FirstHalf firstHalf, std::span<const std::string> args, const Inputs& inputs) {
  DaemonConfig config = std::move(firstHalf.Config);
  const auto& profileDaemon = firstHalf.ProfileDaemon;

  if (profileDaemon) {
    // 5 counts as "not given", so an explicit --max-agents 5 still lets the profile's value apply.
    if (config.MaxConcurrentAgents == 5 && profileDaemon->MaxAgents() != 5)
      config.MaxConcurrentAgents = profileDaemon->MaxAgents();
    if (core::NonEmpty(profileDaemon->ClaudePath())) config.ClaudePath = *profileDaemon->ClaudePath();
    if (core::NonEmpty(profileDaemon->CodexPath())) config.CodexPath = *profileDaemon->CodexPath();
  }

  if (const auto maxAgents = inputs.Environment("MORVANTEL_MAX_AGENTS")) {
    if (const auto value = ParsePositiveInt32(*maxAgents)) {
      config.MaxConcurrentAgents = *value;
    } else {
      inputs.WriteLine("Warning: ignoring invalid MORVANTEL_MAX_AGENTS=" + *maxAgents);
    }
  }
  if (auto claudePath = inputs.Environment("MORVANTEL_CLAUDE_PATH"); core::NonEmpty(claudePath))
    config.ClaudePath = *std::move(claudePath);
  if (auto codexPath = inputs.Environment("MORVANTEL_CODEX_PATH"); core::NonEmpty(codexPath))
    config.CodexPath = *std::move(codexPath);

  const core::Text configuredName = profileDaemon ? profileDaemon->Name() : core::Text{};
  try {
    config.Name = DaemonNameResolver::Resolve(args, configuredName, inputs.Environment, inputs.Facts);
  } catch (const DaemonNameArgumentError& error) {
    inputs.WriteLine(error.what());
    return Exit{};
  }

  std::vector<std::string> errors = config.Validate();
  if (!inputs.Facts.ProfileFolder.is_absolute())
    errors.emplace_back(
        "WorktreeRoot needs the user's profile folder, which is unknown (HOME is not an absolute path and "
        "the account names no home folder)");
  if (!errors.empty()) {
    inputs.WriteLine("Configuration errors:");
    for (const std::string& error : errors) inputs.WriteLine("  - " + error);
    return Exit{};
  }
  return config;
}

}  // namespace morvantel::daemon

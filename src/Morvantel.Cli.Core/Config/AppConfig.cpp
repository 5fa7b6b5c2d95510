/*
 * Locates, loads, migrates and saves the profiles configuration, and keeps the process-wide
 * profile resolution. The configuration path is computed once under a mutex and reused until
 * ResetForTests. Read and parse failures give a fresh default plus a warning through the writer,
 * and a migrated file is saved back when the migration asks for it. ResolveActiveProfile publishes
 * its outcome through an atomic shared pointer, which ResolvedServerUrl and ActiveResolution read.
 */
#include "Morvantel.Cli.Core/Config/AppConfig.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "Morvantel.Cli.Core/Config/ConfigMigration.h"
#include "Morvantel.Cli.Core/Config/FileText.h"
#include "Morvantel.Cli.Core/Config/ProfileConfigJsonContextIndented.h"
#include "Morvantel.Cli.Core/Config/ProfileResolver.h"
#include "Morvantel.Cli.Core/PathHelpers.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/IoErrors.h"
#include "Morvantel.Platform/Fs/AtomicReplace.h"
#include "Morvantel.Platform/Fs/Files.h"

namespace morvantel::core {
namespace {

namespace fs = std::filesystem;

struct FixedConfigPath {
  std::mutex mutex;
  std::optional<std::string> value;
};

FixedConfigPath& ConfigPathState() {
  // Created on first use; the language makes that initialisation thread-safe.
  static FixedConfigPath state;
  return state;
}

// Written once at start-up and read from worker threads afterwards, hence atomic.
std::atomic<std::shared_ptr<const ResolvedProfile>>& Resolution() {
  static std::atomic<std::shared_ptr<const ResolvedProfile>> resolution;
  return resolution;
}

bool IsExistingFile(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A status error, such as denied access, counts as no file, and so does a directory at the path;
  // both lead to the default configuration.
  return !error && fs::exists(status) && !fs::is_directory(status);
}

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives none, while one set to an empty text gives an empty string.
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

std::string AppConfig::ConfigPath() {
  auto& state = ConfigPathState();
  std::lock_guard lock(state.mutex);
  // PathHelpers is asked on the first call only; a later change of configuration folder is not
  // seen until ResetForTests clears the cached path.
  if (!state.value) state.value = (fs::path(PathHelpers::ConfigDir()) / "config.json").string();
  return *state.value;
}

ProfileConfig AppConfig::LoadProfileConfig(const StandardErrorWriter& writeLine) {
  return LoadProfileConfig(ConfigPath(), writeLine);
}

ProfileConfig AppConfig::LoadProfileConfig(const std::string& configPath,
                                           const StandardErrorWriter& writeLine) {
  // A missing file, as on a first run, returns the default without a warning and writes nothing.
  if (!IsExistingFile(configPath)) return ConfigMigration::FreshDefault().Config;

  std::string text;
  try {
    text = DecodeFileText(platform::fs::ReadFile(configPath));
  } catch (const platform::IoError& error) {
    writeLine("Warning: could not read config at " + configPath + ": " + error.what());
    return ConfigMigration::FreshDefault().Config;
  }

  std::optional<ConfigMigration::MigrationResult> result;
  try {
    result.emplace(ConfigMigration::MigrateIfNeeded(text));
  } catch (const platform::JsonError& error) {
    writeLine("Warning: invalid config at " + configPath + ": " + error.what());
    return ConfigMigration::FreshDefault().Config;
  }

  // When migration reports that the file should be rewritten, it is saved back to the same path it
  // was read from.
  if (result->ShouldPersist) {
    // Any file-system failure here is reported, never raised: a load must always yield a configuration.
    try {
      SaveProfileConfig(result->Config, configPath);
    } catch (const platform::IoError& error) {
      writeLine("Warning: could not persist migrated config at " + configPath + ": " + error.what());
    } catch (const std::system_error& error) {
      writeLine("Warning: could not persist migrated config at " + configPath + ": " + error.what());
    }
  }
  // The migrated configuration is returned even when saving it failed.
  return std::move(result->Config);
}

void AppConfig::SaveProfileConfig(const ProfileConfig& config) {
  SaveProfileConfig(config, ConfigPath());
}

void AppConfig::SaveProfileConfig(const ProfileConfig& config, const std::string& configPath) {
  const fs::path target(configPath);
  const fs::path folder = target.parent_path();
  // An empty configuration folder would mean writing into whatever the current directory is.
  if (folder.empty()) platform::ThrowIoError("Cannot create folder", folder, EINVAL);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) platform::ThrowIoError("Cannot create folder", folder, error.value());
  const std::string bytes = ProfileConfigJsonContextIndented::Default().ProfileConfig().Serialize(config);
  // The folder must exist before AtomicReplace puts the serialised text at the target.
  platform::fs::AtomicReplace(target, bytes);
}

std::optional<std::string> AppConfig::ResolveActiveProfile(std::span<const std::string> args,
                                                           const StandardErrorWriter& writeLine) {
  std::optional<std::string> serverUrlFlag;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--server-url") {
      if (i + 1 < args.size()) serverUrlFlag = args[i + 1];
      break;
    }
  }
  ProfileResolver resolver(LoadProfileConfig(writeLine), std::move(serverUrlFlag),
                           Environment("MORVANTEL_URL"), Environment("MORVANTEL_PROFILE"));
  auto outcome = std::make_shared<const ResolvedProfile>(resolver.Resolve());
  // Each call replaces the stored resolution; its warning, if any, is written after it is
  // published.
  Resolution().store(outcome);
  if (outcome->Warning) writeLine("Warning: " + *outcome->Warning);
  return outcome->ServerUrl;
}

std::optional<std::string> AppConfig::ResolvedServerUrl() {
  const auto resolution = Resolution().load();
  // Before any resolution, or after ResetForTests, there is no server URL.
  return resolution ? resolution->ServerUrl : std::nullopt;
}

std::shared_ptr<const ResolvedProfile> AppConfig::ActiveResolution() {
  return Resolution().load();
}

void AppConfig::SetActiveResolutionForTests(ResolvedProfile resolution) {
  Resolution().store(std::make_shared<const ResolvedProfile>(std::move(resolution)));
}

void AppConfig::ResetForTests() {
  {
    auto& state = ConfigPathState();
    std::lock_guard lock(state.mutex);
    state.value.reset();
  }
  PathHelpers::ResetForTests();
  Resolution().store(nullptr);
}

}  // namespace morvantel::core

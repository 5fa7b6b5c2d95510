#include "Morvantel.Cli.Core/Config/ConfigMigration.h"

#include <cstdint>
#include <limits>
#include <string>

#include "Morvantel.Cli.Core/Config/ConfigJsonContext.h"
#include "Morvantel.Cli.Core/Config/ProfileConfigJsonContext.h"
#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Json/JsonReader.h"

namespace morvantel::core {
namespace {

using platform::JsonError;
using platform::json::JsonValue;

enum class FileForm { Version1, Version2 };

FileForm FormOf(const JsonValue* version) {
  if (version == nullptr || version->IsNull()) return FileForm::Version1;
  if (!version->IsNumber()) throw JsonError("The config's \"version\" is not an integer");
  const std::optional<std::int64_t> number = version->TryGetInt64();
  if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
      *number > std::numeric_limits<std::int32_t>::max()) {
    throw JsonError("The config's \"version\" is not a 32-bit integer");
  }
  if (*number == 2) return FileForm::Version2;
  if (*number < 2) return FileForm::Version1;
  throw JsonError("The config's version " + std::to_string(*number) + " is newer than this program knows");
}

ProfileConfig WithDefaultProfile(Profile profile) {
  ProfileMap profiles;
  profiles.Entries.emplace_back("default", std::move(profile));
  return ProfileConfig({.Profiles = std::move(profiles)});
}

}  // namespace

ConfigMigration::MigrationResult ConfigMigration::FreshDefault() {
  return MigrationResult{WithDefaultProfile(Profile({})), true, false};
}

ConfigMigration::MigrationResult ConfigMigration::MigrateIfNeeded(std::string_view text) {
  // An empty file is no configuration. Any other text that is not JSON (a trailing comma, a comment) is an
  // edit gone wrong: the error reaches the loader, which warns, so the user does not just read that no
  // server is set.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return FreshDefault();
  const JsonValue document = platform::json::ParseJson(text);
  const auto* object = document.IfObject();
  if (object == nullptr) return FreshDefault();

  if (FormOf(object->Find("version")) == FileForm::Version2) {
    return MigrationResult{*ProfileConfigJsonContext::Default().ProfileConfig().FromDocument(document), false,
                           false};
  }

  const core::MorvantelConfig old = *ConfigJsonContext::Default().MorvantelConfig().FromDocument(document);
  // The lists the old form lacks keep their built-in empty value; what it has is taken as read, absent
  // members included (so a missing update_check becomes false).
  Profile profile({.ServerUrl = old.ServerUrl(),
                   .Daemon = old.Daemon(),
                   .DefaultVisibility = old.DefaultVisibility(),
                   .UpdateCheck = old.UpdateCheck(),
                   .ExcludedRepos = old.ExcludedRepos()});
  return MigrationResult{WithDefaultProfile(std::move(profile)), true, true};
}

}  // namespace morvantel::core

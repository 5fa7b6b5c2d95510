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
  JsonValue document;
  try {
    document = platform::json::ParseJson(text);
  } catch (const JsonError&) {
    // Text that is not JSON at all is taken as no configuration, silently; only a wrong shape is reported.
    return FreshDefault();
  }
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

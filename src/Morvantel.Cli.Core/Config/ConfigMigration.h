#pragma once
// Turns the text of a profiles file into a version-2 configuration, migrating a version-1 file.

#include <string_view>

#include "Morvantel.Cli.Core/Config/ProfileConfig.h"

namespace morvantel::core {

class ConfigMigration {
 public:
  ConfigMigration() = delete;

  struct MigrationResult {
    ProfileConfig Config;
    bool WasMigrated = false;
    // The configuration differs from the file and should be written back.
    bool ShouldPersist = false;
  };

  // Blank text, or JSON that is not an object, gives FreshDefault. A `version` of 2 reads the version-2 form;
  // an absent or null one, or an integer below 2, reads the version-1 form and migrates it (ShouldPersist).
  // Throws platform::JsonError for other text that is not JSON, for any other `version` (not a 32-bit
  // integer, or above 2: a form this program does not know and must not overwrite) and for an object the
  // selected form cannot read.
  static MigrationResult MigrateIfNeeded(std::string_view text);

  // A new default: version 2, active profile "default", one built-in profile "default", no bindings;
  // WasMigrated true, ShouldPersist false.
  static MigrationResult FreshDefault();
};

}  // namespace morvantel::core

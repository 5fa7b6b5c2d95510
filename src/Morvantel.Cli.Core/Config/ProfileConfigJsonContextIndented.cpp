/*
 * Holds the one shared ProfileConfigJsonContextIndented: the base contracts with the indented
 * layout, made on the first call to Default and used to write the profiles file.
 */
#include "Morvantel.Cli.Core/Config/ProfileConfigJsonContextIndented.h"

namespace morvantel::core {

ProfileConfigJsonContextIndented::ProfileConfigJsonContextIndented()
    : ProfileConfigJsonContext(
          platform::json::JsonSerializerOptions{.Layout = platform::json::JsonLayout::Indented}) {}

const ProfileConfigJsonContextIndented& ProfileConfigJsonContextIndented::Default() {
  static const ProfileConfigJsonContextIndented instance;
  return instance;
}

}  // namespace morvantel::core

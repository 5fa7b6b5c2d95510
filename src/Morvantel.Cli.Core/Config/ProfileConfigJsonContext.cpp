/*
 * Holds the one shared ProfileConfigJsonContext, built with default serializer options on the
 * first call to Default.
 */
#include "Morvantel.Cli.Core/Config/ProfileConfigJsonContext.h"

namespace morvantel::core {

const ProfileConfigJsonContext& ProfileConfigJsonContext::Default() {
  static const ProfileConfigJsonContext instance(platform::json::JsonSerializerOptions{});
  return instance;
}

}  // namespace morvantel::core

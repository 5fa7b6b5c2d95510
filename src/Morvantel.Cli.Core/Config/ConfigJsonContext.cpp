/*
 * Holds the one shared ConfigJsonContext, built by the first call to Default and kept for the life
 * of the process.
 */
#include "Morvantel.Cli.Core/Config/ConfigJsonContext.h"

namespace morvantel::core {

const ConfigJsonContext& ConfigJsonContext::Default() {
  static const ConfigJsonContext instance;
  return instance;
}

}  // namespace morvantel::core

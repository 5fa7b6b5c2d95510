/*
 * Provides one process-wide SystemClock, built on first use.
 */
#include "Morvantel.Platform/Async/Clock.h"

namespace morvantel::platform {

const SystemClock& SystemClock::Instance() {
  static const SystemClock clock;
  return clock;
}

}  // namespace morvantel::platform

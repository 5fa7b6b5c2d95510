#include "Morvantel.Cli.Core/Records/TokenRecords.h"

namespace morvantel::core {

bool StoredTokens::IsExpiredAt(const core::DateTimeOffset& now) const noexcept {
  // On ticks, so an expiry near year 1 cannot leave the date-time range.
  return now.UtcTicks() >= v_.ExpiresAt.UtcTicks() - 30 * DateTimeOffset::TicksPerSecond;
}

bool StoredTokens::IsExpired() const {
  return IsExpiredAt(DateTimeOffset::UtcNow());
}

}  // namespace morvantel::core

/*
 * Converts between the stored pair and calendar parts, system_clock time points and ISO 8601 text.
 * The pair is the clock-time ticks (100 ns since 0001-01-01) plus an offset in minutes. Calendar
 * arithmetic goes through std::chrono's civil calendar by shifting whole days by kEpochDays. Every
 * factory here ends in the check that both the clock time and its UTC instant lie within
 * 0..MaxTicks, with the offset within ±840 minutes. Parsing walks the text with Cursor, validates
 * the parts with TicksFromParts, and takes the local zone's offset when the text gives none.
 */
#include "Morvantel.Platform/Json/DateTimeOffset.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace morvantel::platform::json {
namespace {

using namespace std::chrono;

// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kEpochDays = DateTimeOffset::UnixEpochTicks / DateTimeOffset::TicksPerDay;

// Valid for non-negative ticks: ticks 0 gives day -719162, which is 0001-01-01, and UnixEpochTicks
// gives day 0, which is 1970-01-01.
year_month_day CivilFromTicks(std::int64_t ticks) {
  const auto days = static_cast<int>(ticks / DateTimeOffset::TicksPerDay - kEpochDays);
  return year_month_day{sys_days{std::chrono::days{days}}};
}

bool ValidOffset(int minutes) {
  return minutes >= -DateTimeOffset::MaxOffsetMinutes && minutes <= DateTimeOffset::MaxOffsetMinutes;
}

// Both the clock time and the instant in UTC must fit. For example, clock ticks 0 at +01:00 give
// UTC ticks -36'000'000'000, which is before year 1, so that value fails.
bool InRange(std::int64_t ticks, int offsetMinutes) {
  if (ticks < 0 || ticks > DateTimeOffset::MaxTicks) return false;
  const std::int64_t utc = ticks - offsetMinutes * DateTimeOffset::TicksPerMinute;
  return utc >= 0 && utc <= DateTimeOffset::MaxTicks;
}

// Seconds stop at 59, so a leap second fails. ymd.ok() rejects days like 2023-02-29 and any month
// outside 1..12. Example: 1970-01-01T00:00:01 gives 719162 days, so the result is UnixEpochTicks +
// 10'000'000.
std::optional<std::int64_t> TicksFromParts(int y, int mo, int d, int h, int mi, int s, std::int64_t frac) {
  if (y < 1 || y > 9999 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 || frac < 0 ||
      frac >= DateTimeOffset::TicksPerSecond) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count() + kEpochDays;
  return days * DateTimeOffset::TicksPerDay + (h * 3600LL + mi * 60LL + s) * DateTimeOffset::TicksPerSecond +
         frac;
}

// The local zone's offset, in whole minutes, for a clock time given without one.
std::optional<int> LocalOffsetMinutes(int y, int mo, int d, int h, int mi, int s) {
  // A tm_isdst of -1 lets mktime choose standard or daylight time. mktime also fills tm_gmtoff,
  // the offset in seconds east of UTC.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  // -1 is also a valid result (one second before 1970), so only -1 with errno set counts as
  // failure.
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  const long minutes = tm.tm_gmtoff / 60;  // local mean time offsets of old dates are truncated
  if (!ValidOffset(static_cast<int>(minutes))) return std::nullopt;
  return static_cast<int>(minutes);
}

// Reads the text left to right; i never passes s.size(), and Digits takes exactly n digits or
// consumes nothing.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool Done() const { return i == s.size(); }
  bool Peek(char c) const { return i < s.size() && s[i] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i;
    return true;
  }
  std::optional<int> Digits(std::size_t n) {
    if (s.size() - i < n) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
};

// Writes exactly width digits from a non-negative v, zero-padded on the left: 7 at width 2 gives
// 07.
void AppendDigits(std::string& out, long long v, int width) {
  char buf[20];
  for (int k = width - 1; k >= 0; --k) {
    buf[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

DateTimeOffset DateTimeOffset::FromTicks(std::int64_t clockTicks, int offsetMinutes) {
  if (!ValidOffset(offsetMinutes) || !InRange(clockTicks, offsetMinutes)) {
    throw std::out_of_range("date-time out of range");
  }
  return DateTimeOffset(clockTicks, static_cast<std::int16_t>(offsetMinutes));
}

DateTimeOffset DateTimeOffset::FromParts(int year, int month, int day, int hour, int minute, int second,
                                         std::int64_t fractionTicks, int offsetMinutes) {
  const auto ticks = TicksFromParts(year, month, day, hour, minute, second, fractionTicks);
  if (!ticks) throw std::out_of_range("invalid date-time parts");
  return FromTicks(*ticks, offsetMinutes);
}

DateTimeOffset DateTimeOffset::FromSysTime(system_clock::time_point t) {
  const auto ticks = duration_cast<duration<std::int64_t, std::ratio<1, 10'000'000>>>(t.time_since_epoch());
  // Example: 1 ns before 1970 casts to 0 ticks. Since 0 ticks is later than t, count becomes -1,
  // which is 1969-12-31T23:59:59.9999999.
  std::int64_t count = ticks.count();
  // duration_cast truncates toward zero; before 1970 that would round up, so floor instead.
  if (duration_cast<system_clock::duration>(ticks) > t.time_since_epoch()) --count;
  return FromTicks(count + UnixEpochTicks, 0);
}

DateTimeOffset DateTimeOffset::UtcNow() {
  return FromSysTime(system_clock::now());
}

system_clock::time_point DateTimeOffset::ToSysTime() const {
  const duration<std::int64_t, std::ratio<1, 10'000'000>> since(UtcTicks() - UnixEpochTicks);
  return system_clock::time_point(duration_cast<system_clock::duration>(since));
}

DateTimeOffset DateTimeOffset::AddTicks(std::int64_t ticks) const {
  // The offset is kept and the range is rechecked, so moving past either end throws.
  return FromTicks(ticks_ + ticks, offsetMinutes_);
}

// Year, Month and Day are those of the clock time at the offset, not of the UTC instant.
int DateTimeOffset::Year() const noexcept {
  return static_cast<int>(CivilFromTicks(ticks_).year());
}
int DateTimeOffset::Month() const noexcept {
  return static_cast<int>(static_cast<unsigned>(CivilFromTicks(ticks_).month()));
}
int DateTimeOffset::Day() const noexcept {
  return static_cast<int>(static_cast<unsigned>(CivilFromTicks(ticks_).day()));
}

std::string DateTimeOffset::ToIso8601() const {
  std::string out;
  // 33 is the longest output: 10 for the date, T, 8 for the time, a dot and 7 fraction digits, and
  // 6 for the offset.
  out.reserve(33);
  const year_month_day ymd = CivilFromTicks(ticks_);
  AppendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  AppendDigits(out, Hour(), 2);
  out += ':';
  AppendDigits(out, Minute(), 2);
  out += ':';
  AppendDigits(out, Second(), 2);
  std::int64_t frac = FractionTicks();
  // Trailing zeros are dropped together with the digit count: 5'000'000 gives .5, and 1'230 gives
  // .000123.
  if (frac != 0) {
    int digits = 7;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out += '.';
    AppendDigits(out, frac, digits);
  }
  const int offset = offsetMinutes_;
  out += offset < 0 ? '-' : '+';
  const int abs = offset < 0 ? -offset : offset;
  AppendDigits(out, abs / 60, 2);
  out += ':';
  AppendDigits(out, abs % 60, 2);
  return out;
}

std::optional<DateTimeOffset> DateTimeOffset::TryParseIso8601(std::string_view text) {
  Cursor c{text};
  const auto y = c.Digits(4);
  if (!y || !c.Take('-')) return std::nullopt;
  const auto mo = c.Digits(2);
  if (!mo || !c.Take('-')) return std::nullopt;
  const auto d = c.Digits(2);
  if (!d) return std::nullopt;
  int h = 0, mi = 0, s = 0;
  std::int64_t frac = 0;
  std::optional<int> offset;
  // A date alone leaves midnight and no offset, so the local zone applies below.
  if (!c.Done()) {
    if (!c.Take('T')) return std::nullopt;
    const auto hh = c.Digits(2);
    if (!hh || !c.Take(':')) return std::nullopt;
    const auto mm = c.Digits(2);
    if (!mm) return std::nullopt;
    h = *hh;
    mi = *mm;
    if (c.Take(':')) {
      const auto ss = c.Digits(2);
      if (!ss) return std::nullopt;
      s = *ss;
      if (c.Take('.')) {
        int count = 0;
        // Only the first seven digits count and the rest are dropped; the value is then scaled to
        // seven digits, so .5 gives 5'000'000 ticks.
        while (!c.Done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
          if (count < 7) frac = frac * 10 + (c.s[c.i] - '0');
          ++count;
          ++c.i;
        }
        if (count == 0 || count > 16) return std::nullopt;
        for (int k = count; k < 7; ++k) frac *= 10;
      }
    }
    if (c.Take('Z')) {
      offset = 0;
    } else if (c.Peek('+') || c.Peek('-')) {
      const bool negative = c.s[c.i] == '-';
      ++c.i;
      const auto oh = c.Digits(2);
      if (!oh) return std::nullopt;
      int om = 0;
      if (c.Take(':')) {
        const auto m = c.Digits(2);
        // Offset minutes above 59 fail, and so does a total above 840, so +14:01 fails.
        if (!m || *m > 59) return std::nullopt;
        om = *m;
      }
      const int total = *oh * 60 + om;
      if (total > MaxOffsetMinutes) return std::nullopt;
      offset = negative ? -total : total;
    }
    if (!c.Done()) return std::nullopt;
  }
  const auto ticks = TicksFromParts(*y, *mo, *d, h, mi, s, frac);
  if (!ticks) return std::nullopt;
  if (!offset) {
    offset = LocalOffsetMinutes(*y, *mo, *d, h, mi, s);
    if (!offset) return std::nullopt;
  }
  // The offset may move the UTC instant out of range even when the clock time is in range.
  if (!InRange(*ticks, *offset)) return std::nullopt;
  return DateTimeOffset(*ticks, static_cast<std::int16_t>(*offset));
}

}  // namespace morvantel::platform::json

#pragma once
// A date and time of day with its UTC offset: the "date-time with offset" value kind of the JSON
// contracts. What it promises:
// - Range: 0001-01-01T00:00:00 to 9999-12-31T23:59:59.9999999 in 100-nanosecond ticks, for the clock
//   time and for the instant in UTC alike; offsets are whole minutes within ±14:00. The value made by
//   default construction is the zero date-time, 0001-01-01T00:00:00+00:00 (what an absent JSON member
//   reads as). `std::chrono::system_clock::time_point` cannot hold year 1, hence this type.
// - `==`, `<=>` compare instants (the offset does not matter: 10:00+02:00 equals 08:00+00:00), as the
//   records' value equality and the repository list's sort need; `SameValueAndOffset` compares both.
// - `ToIso8601` writes `yyyy-MM-ddTHH:mm:ss`, then `.` and up to seven fraction digits with trailing
//   zeros dropped (nothing at a whole second), then the offset as `+HH:MM`/`-HH:MM` (`+00:00` for UTC,
//   never `Z`).
// - `TryParseIso8601` reads `yyyy-MM-dd`, or a date, `T` and `HH:mm`, `HH:mm:ss` or `HH:mm:ss.f…`
//   (1 to 16 fraction digits; digits past the seventh are dropped), with `Z`, `±HH:MM`, `±HH` or no
//   offset after a time. No offset means the local time zone: the offset is the one the system's zone
//   rules give for that clock time. Lower-case `t`/`z`, a blank for `T`, or a value out of range fail.
// Immutable value; safe to share between threads.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvantel::platform::json {

class DateTimeOffset {
 public:
  static constexpr std::int64_t TicksPerSecond = 10'000'000;
  static constexpr std::int64_t TicksPerMinute = 60 * TicksPerSecond;
  static constexpr std::int64_t TicksPerDay = 86'400 * TicksPerSecond;
  // Ticks from 0001-01-01 to 1970-01-01.
  static constexpr std::int64_t UnixEpochTicks = 621'355'968'000'000'000;
  // 9999-12-31T23:59:59.9999999.
  static constexpr std::int64_t MaxTicks = 3'155'378'975'999'999'999;
  static constexpr int MaxOffsetMinutes = 14 * 60;

  // The zero date-time, 0001-01-01T00:00:00+00:00.
  constexpr DateTimeOffset() noexcept = default;

  // From the clock time at `offsetMinutes` in ticks since 0001-01-01. Out of range: std::out_of_range.
  static DateTimeOffset FromTicks(std::int64_t clockTicks, int offsetMinutes = 0);
  // From calendar parts; `fractionTicks` is 0..9'999'999. Invalid parts: std::out_of_range.
  static DateTimeOffset FromParts(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                                  std::int64_t fractionTicks = 0, int offsetMinutes = 0);
  // The instant in UTC (offset +00:00), truncated to 100 ns.
  static DateTimeOffset FromSysTime(std::chrono::system_clock::time_point t);
  static DateTimeOffset UtcNow();

  static std::optional<DateTimeOffset> TryParseIso8601(std::string_view text);
  std::string ToIso8601() const;

  // Ticks of the clock time at the offset, since 0001-01-01.
  std::int64_t Ticks() const noexcept { return ticks_; }
  int OffsetMinutes() const noexcept { return offsetMinutes_; }
  // Ticks of the same instant in UTC.
  std::int64_t UtcTicks() const noexcept { return ticks_ - offsetMinutes_ * TicksPerMinute; }

  // The same instant at offset +00:00.
  DateTimeOffset ToUniversalTime() const { return FromTicks(UtcTicks(), 0); }
  // The instant as a system clock time (within that clock's range, years 1678 to 2261).
  std::chrono::system_clock::time_point ToSysTime() const;
  // The same offset, moved by `ticks` (may be negative). Out of range: std::out_of_range.
  DateTimeOffset AddTicks(std::int64_t ticks) const;
  DateTimeOffset AddSeconds(std::int64_t seconds) const { return AddTicks(seconds * TicksPerSecond); }

  int Year() const noexcept;
  int Month() const noexcept;
  int Day() const noexcept;
  int Hour() const noexcept { return static_cast<int>(ticks_ % TicksPerDay / (3600 * TicksPerSecond)); }
  int Minute() const noexcept { return static_cast<int>(ticks_ % (3600 * TicksPerSecond) / TicksPerMinute); }
  int Second() const noexcept { return static_cast<int>(ticks_ % TicksPerMinute / TicksPerSecond); }
  std::int64_t FractionTicks() const noexcept { return ticks_ % TicksPerSecond; }

  bool SameValueAndOffset(const DateTimeOffset& other) const noexcept {
    return ticks_ == other.ticks_ && offsetMinutes_ == other.offsetMinutes_;
  }
  friend bool operator==(const DateTimeOffset& a, const DateTimeOffset& b) noexcept {
    return a.UtcTicks() == b.UtcTicks();
  }
  friend std::strong_ordering operator<=>(const DateTimeOffset& a, const DateTimeOffset& b) noexcept {
    return a.UtcTicks() <=> b.UtcTicks();
  }

 private:
  constexpr DateTimeOffset(std::int64_t ticks, std::int16_t offset) noexcept
      : ticks_(ticks), offsetMinutes_(offset) {}

  std::int64_t ticks_ = 0;
  std::int16_t offsetMinutes_ = 0;
};

}  // namespace morvantel::platform::json

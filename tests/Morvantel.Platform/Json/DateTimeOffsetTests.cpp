/*
 * Checks DateTimeOffset's round trip between values and ISO 8601 text. Values built from parts,
 * from ticks or from the system clock must write with at most seven fraction digits and an
 * explicit offset. The reader must accept the listed forms and refuse the rest, and equality and
 * ordering go by the instant. ScopedTimeZone sets TZ for a single test so that text without an
 * offset reads in a known local zone, then restores the earlier setting.
 */
#include "Morvantel.Platform/Json/DateTimeOffset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace morvantel::platform::json {
namespace {

// The seventh FromParts argument counts 100-nanosecond ticks, so 5'000'000 is half a second and
// writes as ".5": trailing zeros are dropped, and a zero fraction writes no dot at all. The eighth
// argument is the offset in minutes, so -300 writes as "-05:00" and 330 as "+05:30". A
// default-constructed value is year 1 at midnight with offset zero.
TEST(DateTimeOffset, WritesUpToSevenFractionDigitsAndAnExplicitOffset) {
  const struct {
    DateTimeOffset value;
    const char* text;
  } cases[] = {
      {DateTimeOffset(), "0001-01-01T00:00:00+00:00"},
      {DateTimeOffset::FromParts(2024, 5, 1, 10, 20, 30), "2024-05-01T10:20:30+00:00"},
      {DateTimeOffset::FromParts(2024, 5, 1, 10, 20, 30, 5'000'000), "2024-05-01T10:20:30.5+00:00"},
      {DateTimeOffset::FromParts(2024, 5, 1, 10, 20, 30, 1'234'567, -300),
       "2024-05-01T10:20:30.1234567-05:00"},
      {DateTimeOffset::FromParts(2024, 5, 1, 10, 20, 30, 1, 330), "2024-05-01T10:20:30.0000001+05:30"},
      {DateTimeOffset::FromParts(9999, 12, 31, 23, 59, 59, 9'999'999), "9999-12-31T23:59:59.9999999+00:00"},
      {DateTimeOffset::FromParts(2000, 2, 29, 0, 0, 0, 0, 14 * 60), "2000-02-29T00:00:00+14:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.ToIso8601(), c.text);
}

// Fraction digits past the seventh are cut, not rounded: ".123456789" writes back as ".1234567".
// "Z" writes back as "+00:00", missing seconds read as zero, and an hour-only offset reads as
// whole hours. The refused cases cover lowercase "t" or "z", a space separator, hour 24, minute or
// second 60, a dot with no digits, an offset past 14:00 or without its colon, a one-digit month
// and trailing text.
TEST(DateTimeOffset, ReadsTheIso8601Forms) {
  const struct {
    const char* text;
    const char* written;  // nullptr: the read fails
  } cases[] = {
      {"2024-05-01T10:20:30+00:00", "2024-05-01T10:20:30+00:00"},
      {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30+00:00"},
      {"2024-05-01T10:20:30.5Z", "2024-05-01T10:20:30.5+00:00"},
      {"2024-05-01T10:20:30.123456789Z", "2024-05-01T10:20:30.1234567+00:00"},
      {"2024-05-01T10:20:30.1234567-05:00", "2024-05-01T10:20:30.1234567-05:00"},
      {"2024-05-01T10:20Z", "2024-05-01T10:20:00+00:00"},
      {"2024-05-01T10:20:30+02", "2024-05-01T10:20:30+02:00"},
      {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00+00:00"},
      {"2024-02-30T00:00:00Z", nullptr},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2024-05-01t10:20:30Z", nullptr},
      {"2024-05-01 10:20:30Z", nullptr},
      {"2024-05-01T10:20:30z", nullptr},
      {"2024-05-01T24:00:00Z", nullptr},
      {"2024-05-01T10:60:00Z", nullptr},
      {"2024-05-01T10:20:60Z", nullptr},
      {"2024-05-01T10:20:30.Z", nullptr},
      {"2024-05-01T10:20:30+14:01", nullptr},
      {"2024-05-01T10:20:30+0200", nullptr},
      {"2024-5-01T10:20:30Z", nullptr},
      {"2024-05-01T10", nullptr},
      {"2024-05-01T10:20:30Zjunk", nullptr},
      {"0001-01-01T00:00:00+01:00", nullptr},  // before year 1 in UTC
      {"", nullptr},
      {"hello", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = DateTimeOffset::TryParseIso8601(c.text);
    if (c.written == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->ToIso8601(), c.written) << c.text;
    }
  }
}

// Saves the current TZ value, if any, then sets the new one and calls tzset so the C library
// rereads the zone. The destructor puts back the saved value, or unsets TZ when there was none,
// and calls tzset again so later tests see the original zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a string before setenv runs, because setenv may change the
    // memory that getenv's pointer refers to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The POSIX zone string gives five hours behind UTC, with daylight time from the second Sunday of
// March to the first Sunday of November. So January text reads at -05:00, July text at -04:00, and
// a date alone reads as local midnight.
TEST(DateTimeOffset, TextWithoutAnOffsetIsLocalTime) {
  ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(DateTimeOffset::TryParseIso8601("2024-01-15T10:00:00")->ToIso8601(), "2024-01-15T10:00:00-05:00");
  EXPECT_EQ(DateTimeOffset::TryParseIso8601("2024-07-15T10:00:00.25")->ToIso8601(),
            "2024-07-15T10:00:00.25-04:00");
  EXPECT_EQ(DateTimeOffset::TryParseIso8601("2024-07-15")->ToIso8601(), "2024-07-15T00:00:00-04:00");
}

// 10:00 at +02:00 and 08:00Z are the same instant, so they compare equal, but SameValueAndOffset
// also needs the offsets to match. 09:00 at +02:00 is 07:00 UTC and so orders before b. Because
// b's offset is zero, its Ticks equal a's UtcTicks.
TEST(DateTimeOffset, ComparesInstants) {
  const auto a = *DateTimeOffset::TryParseIso8601("2024-05-01T10:00:00+02:00");
  const auto b = *DateTimeOffset::TryParseIso8601("2024-05-01T08:00:00Z");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.SameValueAndOffset(b));
  EXPECT_LT(*DateTimeOffset::TryParseIso8601("2024-05-01T09:00:00+02:00"), b);
  EXPECT_EQ(a.ToUniversalTime().ToIso8601(), "2024-05-01T08:00:00+00:00");
  EXPECT_EQ(a.UtcTicks(), b.Ticks());
}

TEST(DateTimeOffset, ConvertsToAndFromTheSystemClock) {
  using namespace std::chrono;
  const auto t = sys_days{2024y / May / 1} + 10h + 20min + 30s + 123456789ns;
  const DateTimeOffset d = DateTimeOffset::FromSysTime(
      system_clock::time_point(duration_cast<system_clock::duration>(t.time_since_epoch())));
  EXPECT_EQ(d.ToIso8601(), "2024-05-01T10:20:30.1234567+00:00");
  EXPECT_EQ(DateTimeOffset::FromSysTime(d.ToSysTime()), d);
  // A time one nanosecond before the epoch must map to the last day of 1969 with fraction
  // .9999999, not be rounded up to the epoch.
  const auto before = sys_days{1969y / December / 31} + 23h + 59min + 59s + 999999999ns;
  EXPECT_EQ(DateTimeOffset::FromSysTime(
                system_clock::time_point(duration_cast<system_clock::duration>(before.time_since_epoch())))
                .ToIso8601(),
            "1969-12-31T23:59:59.9999999+00:00");
  // UtcNow carries offset zero. AddSeconds(-30) moves the UTC ticks back by exactly 30 times
  // TicksPerSecond.
  const auto now = DateTimeOffset::UtcNow();
  EXPECT_EQ(now.OffsetMinutes(), 0);
  EXPECT_GE(now.Year(), 2024);
  EXPECT_EQ(now.AddSeconds(-30).UtcTicks(), now.UtcTicks() - 30 * DateTimeOffset::TicksPerSecond);
}

// Year 0, month 13, an offset of 15 hours, negative ticks, and a step of one tick before the
// default (earliest) value each throw std::out_of_range. The field getters report the value in its
// own offset: with offset 60 the hour is still 10.
TEST(DateTimeOffset, RejectsOutOfRangeConstruction) {
  EXPECT_THROW(DateTimeOffset::FromParts(0, 1, 1), std::out_of_range);
  EXPECT_THROW(DateTimeOffset::FromParts(2024, 13, 1), std::out_of_range);
  EXPECT_THROW(DateTimeOffset::FromParts(2024, 1, 1, 0, 0, 0, 0, 15 * 60), std::out_of_range);
  EXPECT_THROW(DateTimeOffset::FromTicks(-1), std::out_of_range);
  EXPECT_THROW(DateTimeOffset().AddTicks(-1), std::out_of_range);
  const DateTimeOffset d = DateTimeOffset::FromParts(2024, 5, 1, 10, 20, 30, 5, 60);
  EXPECT_EQ(d.Year(), 2024);
  EXPECT_EQ(d.Month(), 5);
  EXPECT_EQ(d.Day(), 1);
  EXPECT_EQ(d.Hour(), 10);
  EXPECT_EQ(d.Minute(), 20);
  EXPECT_EQ(d.Second(), 30);
  EXPECT_EQ(d.FractionTicks(), 5);
  EXPECT_EQ(d.OffsetMinutes(), 60);
}

}  // namespace
}  // namespace morvantel::platform::json

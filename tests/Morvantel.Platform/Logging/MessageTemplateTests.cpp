/*
 * Tests `RenderMessageTemplate` directly, with values built by `MakeLogValue` and no logger or
 * sink involved. The cases cover positional filling of named placeholders, brace escapes, missing
 * and extra values, the default form of each kind of value, .NET-style format specifiers,
 * alignment widths, escaping of control characters in values, and the list of named arguments.
 * `Render` packs its arguments and returns just the message. The four-argument overload appends to
 * an existing string and can also report each placeholder's name and rendered value.
 */
#include "Morvantel.Platform/Logging/MessageTemplate.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

namespace morvantel::platform::logging {
namespace {

enum class Color { Red = 1, Blue = 7 };
enum class Kind { Default, Review };
// This overload is used for `Kind`, so `Review` is shown by its name.
std::string_view ToLogString(Kind kind) {
  return kind == Kind::Default ? "Default" : "Review";
}

struct Point {
  int x, y;
};

template <typename... Args>
std::string Render(std::string_view t, const Args&... args) {
  const std::array<LogValue, sizeof...(Args)> values{MakeLogValue(args)...};
  return RenderMessageTemplate(t, values);
}

}  // namespace
}  // namespace morvantel::platform::logging

// Takes the string format specs ("{:>8}").
template <>
struct fmt::formatter<morvantel::platform::logging::Point> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const morvantel::platform::logging::Point& p, Context& ctx) const {
    // The point is formatted to text first and then handed to the string formatter, so width and
    // alignment specs such as >8 apply to the whole "(1, 2)".
    return fmt::formatter<std::string_view>::format(fmt::format("({}, {})", p.x, p.y), ctx);
  }
};

namespace morvantel::platform::logging {
namespace {

TEST(MessageTemplate, FillsNamedPlaceholdersByPosition) {
  EXPECT_EQ(Render("Agent {AgentId} exited with code {ExitCode}", "a1", 0), "Agent a1 exited with code 0");
  // Values are taken in order: the first fills the first placeholder whatever its name, and a
  // repeated name takes the next value each time.
  EXPECT_EQ(Render("{B} before {A}", 1, 2), "1 before 2");  // names are labels, order is position
  EXPECT_EQ(Render("{X} and {X}", "one", "two"), "one and two");
  EXPECT_EQ(Render("no placeholders"), "no placeholders");
  EXPECT_EQ(Render(""), "");
}

TEST(MessageTemplate, BracesEscapeAndStrayBracesStand) {
  EXPECT_EQ(Render("{{literal}} {Value}", 5), "{literal} 5");
  // {{ and }} collapse to single braces even right next to a placeholder.
  EXPECT_EQ(Render("json {{\"a\":{N}}}", 1), "json {\"a\":1}");
  // A lone } and an unclosed { are copied through unchanged.
  EXPECT_EQ(Render("lone } brace {Open", 1), "lone } brace {Open");
}

TEST(MessageTemplate, MissingValuesLeaveThePlaceholderAndExtraValuesAreIgnored) {
  EXPECT_EQ(Render("{A} {B}", 1), "1 {B}");
  // Surplus values are ignored; the integer 1 under F1 renders as 1.0.
  EXPECT_EQ(Render("{A:F1}", 1, 2, 3), "1.0");
  EXPECT_EQ(Render("{A}"), "{A}");
}

TEST(MessageTemplate, RendersValuesAsTheTemplatesExpect) {
  EXPECT_EQ(Render("{T} {F}", true, false), "True False");
  // Doubles print in their shortest form, so 1.0 shows as 1.
  EXPECT_EQ(Render("{D} {H} {Z}", 2.5, 1.0, 0.1), "2.5 1 0.1");
  EXPECT_EQ(Render("{Min} {Max}", LLONG_MIN, ULLONG_MAX), "-9223372036854775808 18446744073709551615");
  const char* none = nullptr;
  // A null `const char*` and, at 582, an empty optional both print "(null)".
  EXPECT_EQ(Render("{S} {V} {C} {P} {N}", std::string("str"), std::string_view("view"), 'c', "ptr", none),
            "str view c ptr (null)");
  EXPECT_EQ(Render("{Some} {None}", std::optional<int>(4), std::optional<int>()), "4 (null)");
  EXPECT_EQ(Render("{Path}", std::filesystem::path("/tmp/a b")), "/tmp/a b");
  EXPECT_EQ(Render("{Color} {Kind}", Color::Blue, Kind::Review), "7 Review");
  EXPECT_EQ(Render("{Point}", Point{1, 2}), "(1, 2)");
}

TEST(MessageTemplate, AppliesDotNetStyleFormats) {
  EXPECT_EQ(Render("{Seconds:F1}s", 2.04), "2.0s");
  EXPECT_EQ(Render("{Seconds:F1}s", 12.96), "13.0s");
  EXPECT_EQ(Render("{Seconds:F1}s", 3), "3.0s");
  EXPECT_EQ(Render("{V:F}", 1.0), "1.00");
  EXPECT_EQ(Render("{V:f3}", -0.5), "-0.500");
  // N0 inserts thousands separators: 1234567 becomes 1,234,567.
  EXPECT_EQ(Render("{Bytes:N0}", 1234567), "1,234,567");
  EXPECT_EQ(Render("{Bytes:N2}", -1234.5), "-1,234.50");
  EXPECT_EQ(Render("{Bytes:N0}", 999), "999");
  // D pads the digits after the sign: -7 under D3 gives -007.
  EXPECT_EQ(Render("{Id:D4} {Neg:D3}", 7, -7), "0007 -007");
  // X gives uppercase hex, x4 gives lowercase hex padded to four digits, and D with no width
  // prints `LLONG_MIN` unchanged.
  EXPECT_EQ(Render("{H:X} {h:x4} {Min:D}", 255, 10u, LLONG_MIN), "FF 000a -9223372036854775808");
  // An exact midpoint rounds away from zero (printf would give 2.2, 0.12, -0, 10, 100):
  EXPECT_EQ(Render("{A:F1} {B:F2} {C:F0} {D:F0} {E:F0} {F:F1}", 2.25, 0.125, -0.5, 9.5, 99.5, 0.35),
            "2.3 0.13 -1 10 100 0.3");  // 0.35 is a little below 0.35 in binary
  // NaN and negative infinity each have their own fixed text instead of a number.
  EXPECT_EQ(Render("{Nan} {Inf}", std::numeric_limits<double>::quiet_NaN(),
                   -std::numeric_limits<double>::infinity()),
            "NaN -\xE2\x88\x9E");
}

TEST(MessageTemplate, UnsuitableOrUnknownFormatsFallBackToTheDefaultForm) {
  // Each spec is unsuitable for its value or unknown (D4 and X on doubles, Q on an int, F on text,
  // F100 on a double), and each falls back to the default form.
  EXPECT_EQ(Render("{A:D4} {B:X} {C:Q} {D:F} {E:F100}", 2.5, 1.5, 3, "text", 1.25), "2.5 1.5 3 text 1.25");
  EXPECT_EQ(Render("{P:>8}", Point{1, 2}), "  (1, 2)");  // fmt spec on an fmt-formattable type
  EXPECT_EQ(Render("{P:F1}", Point{1, 2}), "(1, 2)");    // not an fmt spec: default form
}

TEST(MessageTemplate, AlignsToAWidth) {
  // A positive width right-aligns, a negative one left-aligns, and a width smaller than the text
  // never truncates.
  EXPECT_EQ(Render("[{A,5}] [{B,-5}] [{C,2}]", 42, "ab", "long"), "[   42] [ab   ] [long]");
  // The format is applied before the width: 2.25 under F1 becomes 2.3 and is then padded to six
  // characters.
  EXPECT_EQ(Render("[{A,6:F1}]", 2.25), "[   2.3]");
  // The value is two bytes long but counts as one character, so two spaces pad it to a width of 3.
  EXPECT_EQ(Render("[{A,3}]", "\xC3\xA9"), "[  \xC3\xA9]");   // width counts characters, not bytes
  // A width that is not a number, or is too large, is ignored and the value is printed bare.
  EXPECT_EQ(Render("[{A,x}] [{B,99999}]", 1, 2), "[1] [2]");  // bad or huge alignments are ignored
}

// A value is where text from outside enters a line: it must not start a line of its own, nor reach a terminal
// as a control. Every kind of value goes through the same rendering, so a formatted one is escaped too.
TEST(MessageTemplate, EscapesControlCharactersOfValuesButNotOfTheTemplate) {
  struct Case {
    std::string Value;
    std::string Shown;
  };
  const Case cases[] = {
      {"a1\n2026-12-16 07:00:00.000 info: FAKE", "a1\\n2026-12-16 07:00:00.000 info: FAKE"},
      {"cr\rtab\tend", "cr\\rtab\\tend"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x1b[2Jbell\x07"
       "del\x7f",
       "\\u001b[2Jbell\\u0007del\\u007f"},
      {"c1 \xC2\x85 and \xC2\x9b", "c1 \\u0085 and \\u009b"},  // NEL and CSI in UTF-8
      // Kept: printable text, other UTF-8 (U+00A0, U+2028), a backslash, and bytes that are not UTF-8.
      {"/tmp/\xC3\xA9 \xC2\xA0\xE2\x80\xA8 a\\nb \xC2", "/tmp/\xC3\xA9 \xC2\xA0\xE2\x80\xA8 a\\nb \xC2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render("id={Id}", c.Value), "id=" + c.Shown) << c.Value;
    // The same escaping applies through an optional and an alignment; a width of 3 is shorter than
    // every value, so nothing is padded.
    EXPECT_EQ(Render("[{Id,3}]", std::optional<std::string>(c.Value)), "[" + c.Shown + "]") << c.Value;
  }
  EXPECT_EQ(Render("{Path}", std::filesystem::path("/a\nb")), "/a\\nb");
  // A newline in the template itself is kept as a real line break.
  EXPECT_EQ(Render("two\nlines {A}", "x"), "two\nlines x");

  const std::array<LogValue, 1> values{MakeLogValue("a\nb")};
  std::string message;
  std::vector<LogArgument> arguments;
  // The recorded argument values are escaped the same way as the message.
  RenderMessageTemplate("{Id}", values, message, &arguments);
  ASSERT_EQ(arguments.size(), 1u);
  EXPECT_EQ(arguments[0].Value, "a\\nb");
}

TEST(MessageTemplate, ReportsEachPlaceholderAsANamedArgument) {
  const std::array<LogValue, 2> values{MakeLogValue(12.34), MakeLogValue("a1")};
  // The message already holds text, and rendering appends after it rather than replacing it.
  std::string message = "prefix: ";
  std::vector<LogArgument> arguments;
  RenderMessageTemplate("{Seconds:F1}s for {AgentId} then {Missing}", values, message, &arguments);
  EXPECT_EQ(message, "prefix: 12.3s for a1 then {Missing}");
  ASSERT_EQ(arguments.size(), 3u);
  EXPECT_EQ(arguments[0].Name, "Seconds");
  EXPECT_EQ(arguments[0].Value, "12.3");
  EXPECT_EQ(arguments[1].Name, "AgentId");
  EXPECT_EQ(arguments[1].Value, "a1");
  EXPECT_EQ(arguments[2].Name, "Missing");
  // A placeholder with no value is still reported, with an empty value, while the message keeps
  // its literal text.
  EXPECT_EQ(arguments[2].Value, "");
}

}  // namespace
}  // namespace morvantel::platform::logging

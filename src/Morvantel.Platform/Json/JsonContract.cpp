/*
 * Out-of-line helpers of the contract engine: ASCII case folding for name matching, the error text
 * built from the read path, the range-checked integer read shared by the integer and enumeration
 * codecs, and the date-time codec.
 */
#include "Morvantel.Platform/Json/JsonContract.h"

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::platform::json {

// Only A–Z fold; other bytes, non-ASCII included, must match exactly, and different lengths never
// match.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void ReadContext::Fail(std::string_view reason) const {
  std::string text = "Cannot read ";
  text += root_;
  text += " at $";
  // An empty path leaves the text at "$", the document root.
  for (const Segment& s : path_) {
    if (s.IsIndex) {
      text += '[';
      text += std::to_string(s.Index);
      text += ']';
    } else {
      text += '.';
      text += s.Name;
    }
  }
  text += ": ";
  text += reason;
  throw JsonError(text);
}

void ReadContext::FailKind(std::string_view expected, const JsonValue& found) const {
  std::string reason = "expected ";
  reason += expected;
  reason += ", found ";
  reason += DescribeKind(found.Kind());
  Fail(reason);
}

std::int64_t ReadInteger(const JsonValue& v, ReadContext& ctx, std::int64_t min, std::int64_t max,
                         std::string_view expected) {
  // A non-number fails with the kind found. A fraction, or a value outside min..max such as
  // 2147483648 for Int32, fails with the second text.
  if (!v.IsNumber()) ctx.FailKind(expected, v);
  const std::optional<std::int64_t> i = v.TryGetInt64();
  if (!i || *i < min || *i > max) {
    ctx.Fail("expected " + std::string(expected) + ", found a number that is not one");
  }
  return *i;
}

DateTimeOffset JsonCodec<DateTimeOffset>::Read(const JsonValue& v, ReadContext& ctx) {
  const std::string* s = v.IfString();
  // null fails here; std::optional<DateTimeOffset> handles null before this is reached.
  if (s == nullptr) ctx.FailKind("a date-time string", v);
  const auto parsed = DateTimeOffset::TryParseIso8601(*s);
  if (!parsed) ctx.Fail("expected an ISO 8601 date-time, found a string that is not one");
  return *parsed;
}

void AppendDiagnosticText(std::string& out, const DateTimeOffset& value) {
  out += value.ToIso8601();
}

}  // namespace morvantel::platform::json

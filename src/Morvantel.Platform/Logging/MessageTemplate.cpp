#include "Morvantel.Platform/Logging/MessageTemplate.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "Morvantel.Platform/Logging/LogFormatting.h"

namespace morvantel::platform::logging {
namespace {

constexpr int kMaxAlignment =
    1024;  // wider paddings are ignored: a template typo must not allocate megabytes
constexpr int kMaxPrecision = 99;

struct NumericFormat {
  char kind = 0;       // 'F', 'N', 'D', 'X', 'x', or 0 for the default form
  int precision = -1;  // -1: not given
};

// The standard numeric formats F, N, D and X; anything else is the default form.
NumericFormat ParseNumericFormat(std::string_view spec) {
  NumericFormat result;
  if (spec.empty()) return result;
  char kind = spec[0];
  if (kind == 'f') kind = 'F';
  if (kind == 'n') kind = 'N';
  if (kind == 'd') kind = 'D';
  if (kind != 'F' && kind != 'N' && kind != 'D' && kind != 'X' && kind != 'x') return result;
  const std::string_view digits = spec.substr(1);
  if (!digits.empty()) {
    int precision = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), precision);
    if (error != std::errc() || end != digits.data() + digits.size() || precision < 0 ||
        precision > kMaxPrecision) {
      return result;
    }
    result.precision = precision;
  }
  result.kind = kind;
  return result;
}

// Inserts "," every three digits into the integer part that starts at `begin` in `out` (after any sign).
void GroupThousands(std::string& out, std::size_t begin) {
  if (begin < out.size() && out[begin] == '-') ++begin;
  std::size_t end = out.find('.', begin);
  if (end == std::string::npos) end = out.size();
  for (std::size_t digits = end - begin; digits > 3; digits -= 3) {
    out.insert(begin + digits - 3, 1, ',');
  }
}

bool AppendSpecialDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-\xE2\x88\x9E" : "\xE2\x88\x9E");  // "∞"
  } else {
    return false;
  }
  return true;
}

// Fixed-point with `precision` decimals, rounding an exact midpoint away from zero (printf rounds
// it to even: 2.25 with one decimal is "2.3" here, "2.2" there).
void AppendFixed(std::string& out, double value, int precision) {
  // Enough extra digits to see whether the exact binary value sits on the midpoint: a double's spacing is far
  // coarser than 10^-40 of its magnitude, so "5" followed by zeros there means an exact tie.
  constexpr int kExtra = 40;
  const std::string exact = fmt::format("{:.{}f}", value, precision + kExtra);
  const std::size_t point = exact.find('.');
  const std::size_t cut = point + 1 + static_cast<std::size_t>(precision);  // first dropped digit
  const bool tie = exact[cut] == '5' && exact.find_first_not_of('0', cut + 1) == std::string::npos;
  if (!tie) {
    fmt::format_to(std::back_inserter(out), "{:.{}f}", value, precision);
    return;
  }
  std::string kept = exact.substr(0, precision == 0 ? point : cut);
  std::size_t i = kept.size();
  for (;;) {  // add one unit in the last kept place to the magnitude
    if (i == 0 || kept[i - 1] == '-') {
      kept.insert(i, 1, '1');
      break;
    }
    --i;
    if (kept[i] == '.') continue;
    if (kept[i] == '9') {
      kept[i] = '0';
      continue;
    }
    ++kept[i];
    break;
  }
  out.append(kept);
}

void AppendDouble(std::string& out, double value, NumericFormat format) {
  if (AppendSpecialDouble(out, value)) return;
  auto sink = std::back_inserter(out);
  const std::size_t begin = out.size();
  switch (format.kind) {
    case 'F':
    case 'N':
      AppendFixed(out, value, format.precision < 0 ? 2 : format.precision);
      if (format.kind == 'N') GroupThousands(out, begin);
      return;
    default:
      fmt::format_to(sink, "{}", value);
  }
}

template <typename Integer>
void AppendInteger(std::string& out, Integer value, NumericFormat format) {
  auto sink = std::back_inserter(out);
  const std::size_t begin = out.size();
  switch (format.kind) {
    case 'F':
    case 'N': {
      fmt::format_to(sink, "{}", value);
      if (format.kind == 'N') GroupThousands(out, begin);
      const int precision = format.precision < 0 ? 2 : format.precision;
      if (precision > 0) out.append(".").append(static_cast<std::size_t>(precision), '0');
      return;
    }
    case 'D': {
      const int width = format.precision < 0 ? 0 : format.precision;
      if constexpr (std::is_signed_v<Integer>) {
        if (value < 0) {
          // the magnitude of the most negative value does not fit in the signed type
          fmt::format_to(sink, "-{:0{}}",
                         static_cast<unsigned long long>(0) - static_cast<unsigned long long>(value), width);
          return;
        }
      }
      fmt::format_to(sink, "{:0{}}", value, width);
      return;
    }
    case 'X':
    case 'x': {
      const int width = format.precision < 0 ? 0 : format.precision;
      const auto bits =
          static_cast<unsigned long long>(value);  // negative numbers as 64-bit two's complement
      if (format.kind == 'X') {
        fmt::format_to(sink, "{:0{}X}", bits, width);
      } else {
        fmt::format_to(sink, "{:0{}x}", bits, width);
      }
      return;
    }
    default:
      fmt::format_to(sink, "{}", value);
  }
}

// Parses "[-]digits"; nothing for anything else.
std::optional<int> ParseAlignment(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < -kMaxAlignment ||
      value > kMaxAlignment) {
    return std::nullopt;
  }
  return value;
}

std::size_t CountCodePoints(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

void LogValue::AppendTo(std::string& out, std::string_view spec) const {
  switch (kind_) {
    case Kind::Null:
      out.append("(null)");
      return;
    case Kind::Bool:
      out.append(bool_ ? "True" : "False");
      return;
    case Kind::Signed:
      AppendInteger(out, signed_, ParseNumericFormat(spec));
      return;
    case Kind::Unsigned:
      AppendInteger(out, unsigned_, ParseNumericFormat(spec));
      return;
    case Kind::Double:
      AppendDouble(out, double_, ParseNumericFormat(spec));
      return;
    case Kind::Text:
      out.append(text_.data, text_.size);
      return;
    case Kind::Custom:
      custom_.format(custom_.object, spec, out);
      return;
  }
}

void RenderMessageTemplate(std::string_view messageTemplate, std::span<const LogValue> values,
                           std::string& message, std::vector<LogArgument>* arguments) {
  const std::string_view t = messageTemplate;
  message.reserve(message.size() + t.size() + 16 * values.size());
  std::size_t nextValue = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t brace = t.find_first_of("{}", i);
    if (brace == std::string_view::npos) {
      message.append(t.substr(i));
      break;
    }
    message.append(t.substr(i, brace - i));
    i = brace;
    if (t[i] == '}') {
      message.push_back('}');  // "}}" is one brace; a lone "}" stands as it is
      i += (i + 1 < t.size() && t[i + 1] == '}') ? 2 : 1;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '{') {
      message.push_back('{');
      i += 2;
      continue;
    }
    const std::size_t close = t.find('}', i + 1);
    if (close == std::string_view::npos) {
      message.append(t.substr(i));
      break;
    }
    const std::string_view placeholder = t.substr(i, close + 1 - i);
    const std::string_view body = t.substr(i + 1, close - i - 1);
    i = close + 1;

    const std::size_t colon = body.find(':');
    const std::string_view head = body.substr(0, colon);
    const std::string_view spec =
        colon == std::string_view::npos ? std::string_view() : body.substr(colon + 1);
    const std::size_t comma = head.find(',');
    const std::string_view name = head.substr(0, comma);
    // 0: no alignment (a bad one is ignored too)
    const int alignment =
        comma == std::string_view::npos ? 0 : ParseAlignment(head.substr(comma + 1)).value_or(0);

    const std::size_t start = message.size();
    bool rendered = false;
    if (nextValue < values.size()) {
      try {
        values[nextValue].AppendTo(message, spec);
        // Values are where outside text enters a line; the template is the code's own.
        if (NeedsLogEscaping(std::string_view(message).substr(start))) {
          const std::string raw = message.substr(start);
          message.resize(start);
          AppendLogEscaped(message, raw);
        }
        rendered = true;
      } catch (const std::bad_alloc&) {
        throw;
      } catch (...) {
        message.resize(start);  // a failing formatter: show the placeholder instead
      }
      ++nextValue;
    }
    if (!rendered) {
      message.append(placeholder);
    } else if (alignment != 0) {
      const std::size_t width = static_cast<std::size_t>(alignment < 0 ? -alignment : alignment);
      const std::size_t length = CountCodePoints(std::string_view(message).substr(start));
      if (length < width) {
        if (alignment > 0) {
          message.insert(start, width - length, ' ');
        } else {
          message.append(width - length, ' ');
        }
      }
    }
    if (arguments != nullptr) {
      arguments->push_back(LogArgument{name, rendered ? message.substr(start) : std::string()});
    }
  }
}

std::string RenderMessageTemplate(std::string_view messageTemplate, std::span<const LogValue> values) {
  std::string message;
  RenderMessageTemplate(messageTemplate, values, message, nullptr);
  return message;
}

}  // namespace morvantel::platform::logging

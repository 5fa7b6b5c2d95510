#include "Morvantel.Platform/Json/JsonReader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::platform::json {
namespace {

namespace bj = boost::json;

// Builds the ordered document from Boost.JSON's parse events. Containers under construction sit on a
// stack; each open object has one pending key while its next value is being read.
class DocumentBuilder {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  JsonValue TakeRoot() { return std::move(root_); }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    stack_.emplace_back(JsonObject{});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) { return PopContainer(); }
  bool on_array_begin(bj::error_code&) {
    stack_.emplace_back(JsonArray{});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) { return PopContainer(); }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    keys_.push_back(Complete(s));
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    Emit(JsonValue(Complete(s)));
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return Number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return Number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return Number(s); }
  bool on_bool(bool b, bj::error_code&) {
    Emit(JsonValue(b));
    return true;
  }
  bool on_null(bj::error_code&) {
    Emit(JsonValue());
    return true;
  }
  // Comments are disabled in the parse options; these are never called.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  std::string Complete(bj::string_view last) {
    if (part_.empty()) return std::string(last.data(), last.size());
    part_.append(last.data(), last.size());
    std::string whole = std::move(part_);
    part_.clear();
    return whole;
  }

  bool Number(bj::string_view last) {
    Emit(JsonValue(JsonNumber{Complete(last)}));
    return true;
  }

  bool PopContainer() {
    JsonValue done = std::move(stack_.back());
    stack_.pop_back();
    Emit(std::move(done));
    return true;
  }

  void Emit(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    JsonValue& top = stack_.back();
    if (JsonArray* a = top.IfArray()) {
      a->push_back(std::move(v));
    } else {
      top.IfObject()->Add(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
  }

  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
  std::string part_;
  JsonValue root_;
};

// The value of the four hex digits at `at`, or -1.
int HexUnit(std::string_view text, std::size_t at) noexcept {
  if (at + 4 > text.size()) return -1;
  unsigned unit = 0;
  const char* first = text.data() + at;
  const auto [end, ec] = std::from_chars(first, first + 4, unit, 16);
  return ec == std::errc() && end == first + 4 ? static_cast<int>(unit) : -1;
}

bool IsHighSurrogate(int unit) noexcept {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(int unit) noexcept {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// The text with every `\u` escape of a lone surrogate written as `\ufffd`, or nothing when it has none.
// The escape keeps its length, so offsets in errors stay true. A backslash outside a string makes the
// text invalid whatever is replaced, so escapes are simply taken in order from the start.
std::optional<std::string> WithLoneSurrogatesReplaced(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  std::size_t at = text.find('\\');
  while (at != std::string_view::npos && at + 1 < text.size()) {
    std::size_t next = at + 2;
    if (text[at + 1] == 'u') {
      const int unit = HexUnit(text, at + 2);
      next = at + 6;
      const bool paired =
          IsHighSurrogate(unit) && text.substr(at + 6, 2) == "\\u" && IsLowSurrogate(HexUnit(text, at + 8));
      if (paired) {
        next = at + 12;
      } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
        if (!out) out.emplace().reserve(text.size());
        out->append(text.substr(copied, at - copied)).append("\\ufffd");
        copied = at + 6;
      } else if (unit < 0) {
        next = at + 2;  // not an escape the parser accepts: it reports it
      }
    }
    at = text.find('\\', next);
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

std::string_view StripUtf8Bom(std::string_view text) noexcept {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

JsonValue ParseJson(std::string_view utf8, const JsonReadOptions& options) {
  std::optional<std::string> replaced;
  if (options.ReplaceLoneSurrogates) replaced = WithLoneSurrogatesReplaced(utf8);
  if (replaced) utf8 = *replaced;
  bj::parse_options po;
  po.max_depth = options.MaxDepth;
  po.allow_comments = false;
  po.allow_trailing_commas = false;
  po.allow_invalid_utf8 = false;
  bj::basic_parser<DocumentBuilder> parser(po);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, utf8.data(), utf8.size(), ec);
  if (ec) {
    // Boost's messages name the rule that failed ("syntax error", "expected comma", "too deep"); the
    // input itself is never quoted.
    throw JsonError("Invalid JSON at byte offset " + std::to_string(used) + ": " + ec.message());
  }
  if (used != utf8.size()) {
    throw JsonError("Invalid JSON at byte offset " + std::to_string(used) + ": data after the value");
  }
  return parser.handler().TakeRoot();
}

}  // namespace morvantel::platform::json

#include "Morvantel.Platform/Json/JsonReader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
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
  void Stream(StreamedArray* streamed) noexcept { streamed_ = streamed; }
  void Reset() noexcept {
    stack_.clear();
    keys_.clear();
    part_.clear();
    root_ = JsonValue();
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    stack_.emplace_back(JsonObject{});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) { return PopContainer(); }
  bool on_array_begin(bj::error_code&) {
    if (IsStreamedMember()) ++streamed_->Arrays;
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

  // The next value is that of the root object's streamed member.
  bool IsStreamedMember() const {
    return streamed_ != nullptr && stack_.size() == 1 && stack_[0].IfObject() != nullptr && !keys_.empty() &&
           keys_.back() == streamed_->Member;
  }

  void Emit(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    JsonValue& top = stack_.back();
    if (streamed_ != nullptr && stack_.size() == 2 && top.IfArray() != nullptr &&
        stack_[0].IfObject() != nullptr && !keys_.empty() && keys_.back() == streamed_->Member) {
      ++streamed_->Elements;
      streamed_->OnElement(std::move(v));
      return;
    }
    if (JsonArray* a = top.IfArray()) {
      // A long array grows in large steps: its room is only address space until written, while each
      // doubling copies it all into fresh pages, and a first touch costs more than the copy.
      if (a->size() == a->capacity() && a->size() >= LargeArray)
        a->reserve(a->size() + std::min(a->size() * 7, LargestArrayStep));
      a->push_back(std::move(v));
    } else {
      top.IfObject()->Add(std::move(keys_.back()), std::move(v));
      keys_.pop_back();
    }
  }

  static constexpr std::size_t LargeArray = 16 * 1024;
  static constexpr std::size_t LargestArrayStep = 1024 * 1024;  // elements: 40 MiB of address space

  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
  std::string part_;
  JsonValue root_;
  StreamedArray* streamed_ = nullptr;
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

// Rewrites every `\u` escape of a lone surrogate as `\ufffd` in a text given in pieces. The escape keeps its
// length, so offsets in errors stay true. A backslash outside a string makes the text invalid whatever is
// replaced, so escapes are simply taken in order from the start. An escape that the end of a piece may cut
// is held back until the next piece, so the text is rewritten as it would be whole.
class LoneSurrogateFilter {
 public:
  // Gives `emit` the text to read, in order, up to what is held back; `last`: nothing is.
  template <class Emit>
  void Write(std::string_view piece, bool last, Emit&& emit) {
    std::string_view text = piece;
    if (!held_.empty()) {
      joined_.assign(held_).append(piece);
      held_.clear();
      text = joined_;
    }
    std::size_t copied = 0;
    std::size_t at = text.find('\\');
    while (at != std::string_view::npos) {
      if (!last && text.size() - at < LongestEscape) {
        held_.assign(text.substr(at));
        text = text.substr(0, at);
        break;
      }
      if (at + 1 == text.size()) break;
      std::size_t next = at + 2;
      if (text[at + 1] == 'u') {
        const int unit = HexUnit(text, at + 2);
        next = at + 6;
        const bool paired =
            IsHighSurrogate(unit) && text.substr(at + 6, 2) == "\\u" && IsLowSurrogate(HexUnit(text, at + 8));
        if (paired) {
          next = at + 12;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
          emit(text.substr(copied, at - copied));
          emit(std::string_view("\\ufffd"));
          copied = at + 6;
        } else if (unit < 0) {
          next = at + 2;  // not an escape the parser accepts: it reports it
        }
      }
      at = text.find('\\', next);
    }
    emit(text.substr(copied));
  }

  void Reset() noexcept { held_.clear(); }

 private:
  static constexpr std::size_t LongestEscape = 12;  // a surrogate pair, `\ud83d\ude00`

  std::string held_;
  std::string joined_;
};

bj::parse_options ParseOptionsOf(const JsonReadOptions& options) {
  bj::parse_options po;
  po.max_depth = options.MaxDepth;
  po.allow_comments = false;
  po.allow_trailing_commas = false;
  po.allow_invalid_utf8 = false;
  return po;
}

}  // namespace

std::string_view StripUtf8Bom(std::string_view text) noexcept {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

struct JsonStreamReader::Impl {
  explicit Impl(const JsonReadOptions& options)
      : ReplaceLoneSurrogates(options.ReplaceLoneSurrogates), Parser(ParseOptionsOf(options)) {}

  void Write(std::string_view piece, bool last) {
    const auto read = [this](std::string_view text) { Read(text); };
    if (ReplaceLoneSurrogates) {
      Filter.Write(piece, last, read);
    } else {
      read(piece);
    }
  }

  void Read(std::string_view text) {
    if (text.empty()) return;
    bj::error_code ec;
    const std::size_t used = Parser.write_some(true, text.data(), text.size(), ec);
    Offset += used;
    // Boost's messages name the rule that failed ("syntax error", "expected comma", "too deep"); the input
    // itself is never quoted.
    if (ec) Fail(ec.message());
    if (used != text.size()) Fail("data after the value");
  }

  JsonValue Finish() {
    Write({}, true);
    static constexpr char None = 0;
    bj::error_code ec;
    Parser.write_some(false, &None, 0, ec);
    if (ec) Fail(ec.message());
    JsonValue root = Parser.handler().TakeRoot();
    Reset();
    return root;
  }

  [[noreturn]] void Fail(const std::string& reason) {
    std::string message = "Invalid JSON at byte offset " + std::to_string(Offset) + ": " + reason;
    Reset();
    throw JsonError(message);
  }

  void Reset() noexcept {
    Parser.reset();
    Parser.handler().Reset();
    Filter.Reset();
    Offset = 0;
  }

  bool ReplaceLoneSurrogates;
  LoneSurrogateFilter Filter;
  bj::basic_parser<DocumentBuilder> Parser;
  std::size_t Offset = 0;  // bytes of the current text read
};

JsonStreamReader::JsonStreamReader(const JsonReadOptions& options) : impl_(std::make_unique<Impl>(options)) {}
JsonStreamReader::~JsonStreamReader() = default;
JsonStreamReader::JsonStreamReader(JsonStreamReader&&) noexcept = default;
JsonStreamReader& JsonStreamReader::operator=(JsonStreamReader&&) noexcept = default;

void JsonStreamReader::Write(std::string_view piece) {
  impl_->Write(piece, false);
}

JsonValue JsonStreamReader::Finish() {
  return impl_->Finish();
}

JsonValue ParseJson(std::string_view utf8, const JsonReadOptions& options) {
  JsonStreamReader::Impl reader(options);
  reader.Write(utf8, true);
  return reader.Finish();
}

JsonValue ParseJson(std::string_view utf8, StreamedArray& streamed, const JsonReadOptions& options) {
  JsonStreamReader::Impl reader(options);
  reader.Parser.handler().Stream(&streamed);
  reader.Write(utf8, true);
  return reader.Finish();
}

}  // namespace morvantel::platform::json

/*
 * Turns a sequence of calls, or a whole JsonValue, into JSON text appended to a caller's string.
 * JsonWriter keeps a stack of open containers, inline for the first 64 levels and in a vector
 * beyond, each flagged with whether it has items yet, plus afterKey_. BeforeValue and BeforeKey
 * read that state to place commas and, in the indented layout, line breaks. Strings go through
 * AppendJsonString, which escapes in one pass and, on meeting invalid UTF-8, starts over from a
 * repaired copy. Value walks a JsonValue recursively through the same calls.
 */
#include "Morvantel.Platform/Json/JsonWriter.h"

#include <array>
#include <charconv>
#include <cstring>

#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Text/Base64.h"
#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::platform::json {
namespace {

// 0: copy as is; 1: needs an escape; 2: start of a multi-byte sequence (validated once per string).
constexpr std::array<std::uint8_t, 256> MakeClassTable() {
  // Class 1 is the control bytes below 0x20 plus '"' and '\\'; class 2 is every byte with the high
  // bit set; 0x20 to 0x7F otherwise stay 0 and are copied unchanged.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kClass = MakeClassTable();

void AppendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

// True when one of the eight bytes of `w` is below 0x20, is '"' or '\\', or has its high bit set: the
// bytes the escaping loop must look at. The usual SWAR tests; exact (no false negatives).
// Once the rest of a string is known to be valid UTF-8, bytes with the high bit no longer count.
constexpr bool WordNeedsAttention(std::uint64_t w, bool countHighBytes) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto hasZeroByte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // Subtracting 0x20 from every byte sets the high bit of bytes below 0x20; the final mask with ~w
  // drops bytes whose own high bit is set, which the last test covers. A false hit only sends one
  // byte through the byte-by-byte path, which copies it when plain.
  const std::uint64_t below20 = (w - kOnes * 0x20) & ~w & kHigh;
  // XOR with a repeated '"' or '\\' turns matching bytes into zero, which the zero-byte test then
  // finds.
  const std::uint64_t quote = hasZeroByte(w ^ (kOnes * '"'));
  const std::uint64_t backslash = hasZeroByte(w ^ (kOnes * '\\'));
  return ((below20 | quote | backslash) & ~w & kHigh) != 0 || (countHighBytes && (w & kHigh) != 0);
}

// Escapes valid-or-not UTF-8; answers false (having appended nothing useful) when the text turns out to
// hold invalid UTF-8, so the caller repairs it and starts again.
bool AppendEscapedBody(std::string& out, std::string_view s, std::size_t outStart) {
  // run marks the first byte not yet copied; plain bytes are copied in one append when an escape
  // or the end is reached.
  std::size_t run = 0;
  bool restChecked = false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Skip eight plain bytes at a time (Base64 and most terminal text are nothing but plain bytes).
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy reads the eight bytes at any alignment.
      std::memcpy(&w, p + i, 8);
      if (WordNeedsAttention(w, !restChecked)) break;
      i += 8;
    }
    if (i >= n) break;
    const std::uint8_t k = kClass[p[i]];
    // Once the remainder has been validated, high bytes are copied like plain ones.
    if (k == 0 || (k == 2 && restChecked)) {
      ++i;
      continue;
    }
    if (k == 2) {
      // The whole remainder is validated once, at its first high byte, rather than sequence by
      // sequence; on failure the output is cut back to outStart, dropping any escapes appended so
      // far.
      if (!text::IsValidUtf8(s.substr(i))) {
        out.resize(outStart);
        return false;
      }
      restChecked = true;
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    AppendEscape(out, p[i]);
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view utf8) {
  // The reservation is the text plus two quotes, exact when nothing needs escaping.
  const std::size_t start = out.size();
  out.reserve(start + utf8.size() + 2);
  out += '"';
  // outStart lies just after the opening quote, so a failed first pass leaves only the quote and
  // the repaired copy is escaped after it; "a\xFF" fails the first pass and is written from its
  // repaired copy.
  if (!AppendEscapedBody(out, utf8, start + 1)) {
    const std::string repaired = text::RepairUtf8(utf8);
    AppendEscapedBody(out, repaired, start + 1);
  }
  out += '"';
}

void JsonWriter::NewLine(std::size_t depth) {
  out_ += '\n';
  // Two spaces per level: a member at depth 3 starts after six spaces.
  out_.append(depth * 2, ' ');
}

void JsonWriter::Push(Level level) {
  // Levels 1 to 64 fill the fixed array; level 65 and deeper go to deeper_, so Top at depth 65 is
  // deeper_[0].
  if (depth_ < kInline) {
    inline_[depth_] = level;
  } else {
    deeper_.push_back(level);
  }
  ++depth_;
}

void JsonWriter::Pop() noexcept {
  // Only levels above 64 live in deeper_; an inline level is dropped just by lowering depth_.
  if (depth_ > kInline) deeper_.pop_back();
  --depth_;
}

void JsonWriter::BeforeValue() {
  // A value right after its key needs no comma or line break, since BeforeKey already wrote them.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A top-level value sits in no container, so nothing precedes it.
  if (depth_ == 0) return;
  Level& top = Top();
  MORVANTEL_INVARIANT(!top.IsObject);  // a member value needs its Key first
  if (top.HasItems) out_ += ',';
  top.HasItems = true;
  if (layout_ == JsonLayout::Indented) NewLine(depth_);
}

void JsonWriter::BeforeKey() {
  MORVANTEL_INVARIANT(depth_ > 0 && Top().IsObject && !afterKey_);
  Level& top = Top();
  if (top.HasItems) out_ += ',';
  top.HasItems = true;
  if (layout_ == JsonLayout::Indented) NewLine(depth_);
}

void JsonWriter::Close(char bracket) {
  MORVANTEL_INVARIANT(depth_ > 0 && !afterKey_);
  const bool hadItems = Top().HasItems;
  // Popping first makes the closing line break indent at the parent's depth; an empty container
  // writes no break, giving {} or [].
  Pop();
  if (hadItems && layout_ == JsonLayout::Indented) NewLine(depth_);
  out_ += bracket;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  Push({true, false});
}

void JsonWriter::EndObject() {
  MORVANTEL_INVARIANT(depth_ > 0 && Top().IsObject);
  Close('}');
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  Push({false, false});
}

void JsonWriter::EndArray() {
  MORVANTEL_INVARIANT(depth_ > 0 && !Top().IsObject);
  Close(']');
}

void JsonWriter::Key(std::string_view name) {
  BeforeKey();
  AppendJsonString(out_, name);
  out_ += layout_ == JsonLayout::Indented ? ": " : ":";
  // The flag makes the next value skip its comma and line break.
  afterKey_ = true;
}

void JsonWriter::EncodedKey(std::string_view quotedName) {
  BeforeKey();
  // Appended as given, with no escaping or checks.
  out_.append(quotedName);
  out_ += layout_ == JsonLayout::Indented ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void JsonWriter::Int64(std::int64_t i) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void JsonWriter::UInt64(std::uint64_t u) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void JsonWriter::NumberText(std::string_view text) {
  BeforeValue();
  out_.append(text);
}

void JsonWriter::String(std::string_view utf8) {
  BeforeValue();
  AppendJsonString(out_, utf8);
}

void JsonWriter::Base64String(std::string_view bytes) {
  BeforeValue();
  out_ += '"';
  // Base64 characters never need escaping, so the quotes can enclose the encoding directly.
  text::AppendBase64(out_, bytes);
  out_ += '"';
}

void JsonWriter::Value(const JsonValue& value) {
  switch (value.Kind()) {
    case JsonKind::Null:
      Null();
      return;
    case JsonKind::Bool:
      Bool(value.AsBool());
      return;
    case JsonKind::Number:
      NumberText(value.NumberText());
      return;
    case JsonKind::String:
      String(value.AsString());
      return;
    case JsonKind::Array:
      BeginArray();
      for (const JsonValue& e : value.AsArray()) Value(e);
      EndArray();
      return;
    case JsonKind::Object:
      BeginObject();
      // Members are written in stored order, duplicates included.
      for (const JsonMember& m : value.AsObject()) {
        Key(m.Name);
        Value(m.Value);
      }
      EndObject();
      return;
  }
}

std::string WriteJson(const JsonValue& value, JsonLayout layout) {
  // A fresh string makes the result exactly the value's text, since the writer only appends.
  std::string out;
  JsonWriter writer(out, layout);
  writer.Value(value);
  return out;
}

}  // namespace morvantel::platform::json

/*
 * Parses a Content-Disposition value in one pass. The text before the first ";" becomes the type,
 * and the parameters are split at ";" and "=". The first `filename` and the first `filename*` are
 * kept. `filename*` is decoded as RFC 5987 into UTF-8. `filename` is decoded as one RFC 2047 word,
 * or else passed through text::RepairUtf8. A decoded name holding a control character is dropped.
 */
#include "Morvantel.Platform/Http/ContentDisposition.h"

#include <algorithm>

#include "Morvantel.Platform/Http/HttpHeaders.h"
#include "Morvantel.Platform/Text/Base64.h"
#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::platform::http {

namespace {

bool IsWhiteSpace(char c) noexcept {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Folds ASCII letters only; other bytes stay as they are, so non-ASCII names never match a
// lower-case literal.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// -1 marks a byte that is not a hex digit, and callers refuse the whole value when they see it.
int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes 0x00–0x1F and 0x7F count; bytes 0x80 and above pass, so multi-byte UTF-8 letters are kept.
bool HasControlCharacter(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Each Latin-1 byte maps to one code point, so a byte at 0x80 or above becomes two UTF-8 bytes:
// 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Bytes in `charset` as UTF-8 text; none for a charset we do not know or bytes it does not allow.
std::optional<std::string> CharsetToUtf8(std::string_view charset, std::string bytes) {
  // Charset names are matched without regard to case, so "UTF-8" and "Latin1" are both recognised.
  auto name = Lower(charset);
  if (name == "utf-8" || name == "utf8") {
    if (!text::IsValidUtf8(bytes)) return std::nullopt;
    return bytes;
  }
  if (name == "iso-8859-1" || name == "latin1") return Latin1ToUtf8(bytes);
  if (name == "us-ascii") {
    if (std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      return std::nullopt;
    return bytes;
  }
  // Any other charset yields nothing rather than bytes of an unknown encoding.
  return std::nullopt;
}

// RFC 5987: charset "'" [language] "'" percent-encoded bytes.
std::optional<std::string> DecodeExtendedValue(std::string_view value) {
  // The language between the two quotes is skipped. For "UTF-8''na%C3%AFve.txt", first is 5 and
  // second is 6, so the charset is "UTF-8" and "na%C3%AFve.txt" is decoded.
  auto first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto charset = value.substr(0, first);
  auto encoded = value.substr(second + 1);
  std::string bytes;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      bytes += encoded[i];
      continue;
    }
    // A "%" near the end or before a non-hex character makes the whole value fail rather than pass
    // through raw.
    int high = i + 1 < encoded.size() ? HexValue(encoded[i + 1]) : -1;
    int low = i + 2 < encoded.size() ? HexValue(encoded[i + 2]) : -1;
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
    // Steps over the two hex digits just used; the loop's ++i then moves past the last of them.
    i += 2;
  }
  return CharsetToUtf8(charset, std::move(bytes));
}

// RFC 2047 "=?charset?B|Q?text?=" as the whole value; none when `value` is not one such word or cannot be
// decoded.
std::optional<std::string> DecodeEncodedWord(std::string_view value) {
  if (value.size() < 8 || !value.starts_with("=?") || !value.ends_with("?=")) return std::nullopt;
  auto inner = value.substr(2, value.size() - 4);
  auto q1 = inner.find('?');
  if (q1 == std::string_view::npos) return std::nullopt;
  auto q2 = inner.find('?', q1 + 1);
  // A third "?" means the value is more than a single encoded word (two joined words, say), and
  // such a value is refused.
  if (q2 == std::string_view::npos || inner.find('?', q2 + 1) != std::string_view::npos) return std::nullopt;
  auto charset = inner.substr(0, q1);
  auto encoding = Lower(inner.substr(q1 + 1, q2 - q1 - 1));
  auto text = inner.substr(q2 + 1);
  std::string bytes;
  if (encoding == "b") {
    auto decoded = text::TryDecodeBase64(text);
    if (!decoded) return std::nullopt;
    bytes = std::move(*decoded);
  } else if (encoding == "q") {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // In Q encoding "_" stands for a space, and "=XY" stands for a byte.
      if (text[i] == '_') {
        bytes += ' ';
      } else if (text[i] == '=') {
        int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
      } else {
        bytes += text[i];
      }
    }
  } else {
    return std::nullopt;
  }
  return CharsetToUtf8(charset, std::move(bytes));
}

// Applied after decoding, so a control character hidden in "%0A" or "=0A" is caught as well.
std::optional<std::string> Acceptable(std::optional<std::string> name) {
  if (!name || HasControlCharacter(*name)) return std::nullopt;
  return name;
}

// Reads one parameter value at `pos`: a quoted string (escapes undone) or everything up to the next ";".
std::string ReadValue(std::string_view text, std::size_t& pos) {
  std::string value;
  // Inside quotes a backslash makes the next character literal. A backslash at the very end is
  // kept, and a quote that never closes runs to the end of the text.
  if (pos < text.size() && text[pos] == '"') {
    ++pos;
    while (pos < text.size() && text[pos] != '"') {
      if (text[pos] == '\\' && pos + 1 < text.size()) ++pos;
      value += text[pos++];
    }
    if (pos < text.size()) ++pos;  // the closing quote
    while (pos < text.size() && text[pos] != ';') ++pos;
    return value;
  }
  auto end = text.find(';', pos);
  if (end == std::string_view::npos) end = text.size();
  // An unquoted value loses its surrounding blanks; inner blanks stay.
  value = std::string(Trim(text.substr(pos, end - pos)));
  pos = end;
  return value;
}

}  // namespace

ContentDisposition ContentDisposition::Parse(std::string_view headerValue) {
  ContentDisposition result;
  // Without a ";" the whole value is the type and the parameter loop below never runs.
  auto typeEnd = headerValue.find(';');
  if (typeEnd == std::string_view::npos) typeEnd = headerValue.size();
  auto type = Trim(headerValue.substr(0, typeEnd));
  // The type is kept only when it is a single token, checked with the header-name rule; otherwise
  // Type stays empty.
  if (IsValidHeaderName(type)) result.Type = std::string(type);

  std::optional<std::string> rawFileName;
  std::optional<std::string> rawFileNameStar;
  std::size_t pos = typeEnd;
  while (pos < headerValue.size()) {
    // At the top of each round pos is on a ";", because both ReadValue and the parameter-name scan
    // stop there or at the end.
    ++pos;  // the ";"
    while (pos < headerValue.size() && IsWhiteSpace(headerValue[pos])) ++pos;
    auto nameStart = pos;
    while (pos < headerValue.size() && headerValue[pos] != '=' && headerValue[pos] != ';') ++pos;
    // Lower-cased so that "FileName" and "FILENAME*" match the names below.
    auto name = Lower(Trim(headerValue.substr(nameStart, pos - nameStart)));
    // A parameter with no "=" is skipped; pos is already on the next ";".
    if (pos >= headerValue.size() || headerValue[pos] == ';') continue;  // a parameter without a value
    ++pos;                                                               // the "="
    while (pos < headerValue.size() && IsWhiteSpace(headerValue[pos])) ++pos;
    auto value = ReadValue(headerValue, pos);
    // A duplicated parameter keeps its first value and later ones are ignored.
    if (name == "filename" && !rawFileName) rawFileName = std::move(value);
    if (name == "filename*" && !rawFileNameStar) rawFileNameStar = std::move(value);
  }

  // A `filename*` that cannot be decoded leaves FileNameStar empty and does not fall back to the
  // raw text.
  if (rawFileNameStar) result.FileNameStar = Acceptable(DecodeExtendedValue(*rawFileNameStar));
  if (rawFileName) {
    auto decoded = DecodeEncodedWord(*rawFileName);
    // When the value is not one decodable encoded word, the raw text is used after
    // text::RepairUtf8. Either way a control character drops the name.
    result.FileName = Acceptable(decoded ? std::move(decoded) : text::RepairUtf8(*rawFileName));
  }
  return result;
}

std::optional<std::string> ContentDisposition::PreferredFileName() const {
  // `filename*` is preferred even when `filename` is also present.
  if (FileNameStar) return FileNameStar;
  if (!FileName) return std::nullopt;
  std::string_view name = *FileName;
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace morvantel::platform::http

#pragma once
// The strict JSON reader: UTF-8 text in, an ordered `JsonValue` out. What it promises:
// - Exactly one JSON value (RFC 8259), optionally surrounded by whitespace; anything after it fails.
// - Rejected: comments, trailing commas, invalid UTF-8 (in strings and elsewhere), lone surrogate
//   escapes (unless `ReplaceLoneSurrogates`), a byte-order mark, and nesting deeper than `MaxDepth` (64 by
//   default: 64 nested arrays or objects read, 65 fail).
// - Member order, duplicate members and the exact text of every number are kept (see JsonValue.h).
// - Failures throw `JsonError` whose text gives the reason and the byte offset only: it never quotes
//   the input, because token files and hub frames pass through here and errors reach the log.
// ParseJson is thread-safe: every call is independent. Built on Boost.JSON's tokenizer (basic_parser).

#include <cstddef>
#include <memory>
#include <string_view>

#include "Morvantel.Platform/Json/JsonValue.h"

namespace morvantel::platform::json {

struct JsonReadOptions {
  std::size_t MaxDepth = 64;
  // A `\u` escape of a surrogate that is not half of a pair reads as U+FFFD instead of failing, as a
  // JavaScript peer reads it (its JSON.stringify writes such escapes).
  bool ReplaceLoneSurrogates = false;
};

JsonValue ParseJson(std::string_view utf8, const JsonReadOptions& options = {});

// The same reading for a text given in pieces, one text after another: a large text is read as it
// arrives, never held whole. A failure (JsonError, offsets counted from the text's start) leaves the
// reader ready for the next text. Not thread-safe.
class JsonStreamReader {
 public:
  explicit JsonStreamReader(const JsonReadOptions& options = {});
  ~JsonStreamReader();
  JsonStreamReader(JsonStreamReader&&) noexcept;
  JsonStreamReader& operator=(JsonStreamReader&&) noexcept;

  // The next piece of the current text; throws as soon as what was given cannot begin a JSON value.
  void Write(std::string_view piece);
  // The current text is complete: its value.
  JsonValue Finish();

 private:
  friend JsonValue ParseJson(std::string_view utf8, const JsonReadOptions& options);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text without a leading UTF-8 byte-order mark (for files that other programs may have written).
std::string_view StripUtf8Bom(std::string_view text) noexcept;

}  // namespace morvantel::platform::json

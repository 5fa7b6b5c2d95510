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
#include <functional>
#include <memory>
#include <string>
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

// For a document whose root object holds one long array that the caller only checks element by element:
// each element of the array that is the value of the root's member `Member` goes to `OnElement` as soon as
// it has been read and is not kept, so the array reads as empty in the document ParseJson gives. Memory
// then stays that of one element, not of the whole list. Everything else reads exactly as ParseJson reads
// it; an error that `OnElement` throws ends the reading and reaches the caller.
struct StreamedArray {
  std::string Member;
  std::function<void(JsonValue&& element)> OnElement;
  // Filled by the reading: how many arrays were streamed (more than one when the member is given twice)
  // and how many elements they held.
  std::size_t Arrays = 0;
  std::size_t Elements = 0;
};
JsonValue ParseJson(std::string_view utf8, StreamedArray& streamed, const JsonReadOptions& options = {});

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
  friend JsonValue ParseJson(std::string_view utf8, struct StreamedArray& streamed,
                             const JsonReadOptions& options);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The text without a leading UTF-8 byte-order mark (for files that other programs may have written).
std::string_view StripUtf8Bom(std::string_view text) noexcept;

}  // namespace morvantel::platform::json

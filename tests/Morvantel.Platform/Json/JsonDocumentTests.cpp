/*
 * Checks the JSON document layer: ParseJson's strict rules and depth limit, and error texts that
 * give a byte offset but quote no input. It also covers JsonValue and JsonObject keeping member
 * order, duplicates and number text as read, and the lenient lone-surrogate option. Further tests
 * feed JsonStreamReader the same text in pieces, and use StreamedArray to hand one named array's
 * elements to a callback. The writer's escaping, UTF-8 repair and indented layout are compared
 * against ReferenceJsonString, a byte-by-byte escaper.
 */
#include "Morvantel.Platform/Json/JsonReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Json/JsonValue.h"
#include "Morvantel.Platform/Json/JsonWriter.h"
#include "Morvantel.Platform/Text/Utf8.h"

namespace morvantel::platform::json {
namespace {

// Nested(3) is "[[[]]]", three levels deep.
std::string Nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// NestedObjects(2) is {"a":{"a":1}}: each level opens an object keyed "a", and the innermost value
// is 1.
std::string NestedObjects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// Every case must throw JsonError. The list includes comments, trailing commas, a second value,
// empty or blank text, single quotes, unquoted keys, leading zeros, bare fractions, NaN, invalid
// UTF-8, lone surrogate escapes, a byte-order mark, a raw control character, and nesting 65 deep.
TEST(JsonReader, RejectsWhatTheStrictRulesForbid) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"line comment", "{\"a\":1 // x\n}"},
      {"block comment", "/* x */ 1"},
      {"trailing comma in object", "{\"a\":1,}"},
      {"trailing comma in array", "[1,2,]"},
      {"two values", "1 2"},
      {"data after value", "{} x"},
      {"empty text", ""},
      {"only whitespace", "  "},
      {"single quotes", "{'a':1}"},
      {"unquoted key", "{a:1}"},
      {"leading zero", "01"},
      {"bare fraction", ".5"},
      {"NaN", "NaN"},
      {"invalid UTF-8 in string", "\"a\xC0\xAFz\""},
      {"lone surrogate escape", "\"\\ud800\""},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"control character in string", "\"a\nb\""},
      {"depth 65 arrays", Nested(65)},
      {"depth 65 objects", NestedObjects(65)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(ParseJson(c.text), JsonError) << c.name;
  }
}

// 64 levels, arrays or objects, is the deepest the default options accept.
TEST(JsonReader, AcceptsDepth64) {
  EXPECT_NO_THROW(ParseJson(Nested(64)));
  EXPECT_NO_THROW(ParseJson(NestedObjects(64)));
}

// Each text fails after the secret has been read. The message must give a byte offset and must not
// contain any of the secret.
TEST(JsonReader, ErrorTextNeverQuotesTheInput) {
  const std::string secret = "eyJhbGciOiJIUzI1NiJ9.secret-token-value";
  const std::string texts[] = {
      "{\"access_token\":\"" + secret + "\",}",
      "{\"access_token\":\"" + secret + "\" \"x\":1}",
      "{\"access_token\":" + secret + "}",
      "[\"" + secret + "\"] " + secret,
  };
  for (const auto& t : texts) {
    try {
      ParseJson(t);
      ADD_FAILURE() << "parsed";
    } catch (const JsonError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.find("secret"), std::string::npos) << what;
      EXPECT_NE(what.find("byte offset"), std::string::npos) << what;
    }
  }
}

// Both "z" members are kept, so Size is 6, and Find returns the later one. Numbers keep their
// exact text, even 1E400, which is beyond double range, so writing reproduces the input.
TEST(JsonReader, KeepsMemberOrderDuplicatesAndNumberText) {
  const JsonValue v =
      ParseJson(R"({"z":0.1,"a":1.10,"big":123456789012345678901234567890,"e":1E400,"z":-0,"n":null})");
  const JsonObject& o = v.AsObject();
  ASSERT_EQ(o.Size(), 6u);
  EXPECT_EQ(o.Members()[0].Name, "z");
  EXPECT_EQ(o.Members()[1].Name, "a");
  EXPECT_EQ(o.Members()[0].Value.NumberText(), "0.1");
  EXPECT_EQ(o.Find("a")->NumberText(), "1.10");
  EXPECT_EQ(o.Find("big")->NumberText(), "123456789012345678901234567890");
  EXPECT_EQ(o.Find("z")->NumberText(), "-0");  // the last occurrence
  EXPECT_TRUE(o.Find("n")->IsNull());
  EXPECT_EQ(WriteJson(v),
            R"({"z":0.1,"a":1.10,"big":123456789012345678901234567890,"e":1E400,"z":-0,"n":null})");
}

TEST(JsonReader, ReadsStringsWithEscapesAndUnicode) {
  const JsonValue v = ParseJson(R"(["a\"b\\c\/d\u00e9\ud83d\ude00\n", "caf)"
                                "\xC3\xA9"
                                R"("])");
  EXPECT_EQ(v.AsArray()[0].AsString(), "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(v.AsArray()[1].AsString(), "caf\xC3\xA9");
}

// A JavaScript peer writes a lone surrogate as an escape (JSON.stringify does); such text reads as U+FFFD
// where the reader is asked to, and strict reading still refuses it.
TEST(JsonReader, ReadsLoneSurrogateEscapesAsReplacementCharactersWhenAsked) {
  // The UTF-8 bytes of U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string json;
    std::string text;
  } cases[] = {
      {"high", R"("a\ud800b")", "a" + fffd + "b"},
      {"high at the end", R"("\uDBFF")", fffd},
      {"low", R"("\udc00")", fffd},
      {"high then another escape", R"("\ud800\u0041")", fffd + "A"},
      {"high then a high and its low", R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {"low then high", R"("\udc00\ud800")", fffd + fffd},
      {"pair kept", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"escaped backslash before u", R"("\\ud800")", "\\ud800"},
      {"in a key", R"({"\ud800":1})", ""},
  };
  const JsonReadOptions lenient{.ReplaceLoneSurrogates = true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonValue v = ParseJson(c.json, lenient);
    if (v.IsObject()) {
      EXPECT_EQ(WriteJson(v), "{\"" + fffd + "\":1}");
    } else {
      EXPECT_EQ(v.AsString(), c.text);
    }
    // Whatever was replaced, the written output is valid UTF-8.
    EXPECT_TRUE(text::IsValidUtf8(WriteJson(v)));
  }
  EXPECT_THROW(ParseJson(R"("\ud800")"), JsonError);
  // What stays invalid is still refused.
  for (const std::string bad : {R"(["\ud800",])", R"("\ud80")", R"("\ud800\u12")", R"(\ud800)"}) {
    EXPECT_THROW(ParseJson(bad, lenient), JsonError) << bad;
  }
}

// The insert makes big 200001 bytes, with a \n escape at offset 1000. It reads back as 200000
// bytes with a newline there, and the 5000 digits keep their exact text.
TEST(JsonReader, LongStringsAndNumbersSplitIntoPartsComeBackWhole) {
  std::string big(200000, 'x');
  big[1000] = '\\';
  big.insert(1001, "n");
  const std::string digits(5000, '7');
  const JsonValue v = ParseJson("[\"" + big + "\"," + digits + "]");
  std::string expected(200000, 'x');
  expected[1000] = '\n';
  EXPECT_EQ(v.AsArray()[0].AsString(), expected);
  EXPECT_EQ(v.AsArray()[1].NumberText(), digits);
}

// What a text read whole gives, a value or the error's text.
std::string Outcome(const std::function<JsonValue()>& read) {
  try {
    return "value " + WriteJson(read());
  } catch (const JsonError& error) {
    return std::string("error ") + error.what();
  }
}

// A text cut into pieces anywhere (in an escape, a surrogate pair, a number, a UTF-8 sequence) reads as it
// reads whole, the same value or the same error at the same offset, and a failed text leaves the reader
// ready for the next.
TEST(JsonStreamReader, ATextInPiecesOfEverySizeReadsAsItDoesWhole) {
  const std::string texts[] = {
      R"({"a":[1,2.5e3,-0,true,false,null],"b":{"c":"d"}})",
      R"(["a\"b\\c\/d\u00e9\ud83d\ude00\n", "caf)"
      "\xC3\xA9"
      R"("])",
      R"(["\ud800", "\ud800\u0041", "\ud800\ud83d\ude00", "\udc00\ud800", "\\ud800", "x\ud83d"])",
      R"({"\ud800":1})",
      "12345678901234567890",
      "  [1]  ",
      "{} x",
      "[1,2,]",
      "\"a\xC0\xAFz\"",
      R"(["\ud800\u12"])",
      R"("\ud80")",
      "[1",
      Nested(65),
  };
  // Every text is checked in both strict and lenient mode, with one reader reused for all texts
  // and sizes within a mode.
  for (const bool lenient : {false, true}) {
    const JsonReadOptions options{.ReplaceLoneSurrogates = lenient};
    JsonStreamReader reader(options);
    for (const std::string& text : texts) {
      const std::string whole = Outcome([&] { return ParseJson(text, options); });
      // Tries every piece size from one byte up to the whole text; substr clips the final piece
      // when the size does not divide the length.
      for (std::size_t size = 1; size <= text.size(); ++size) {
        const std::string pieces = Outcome([&] {
          for (std::size_t at = 0; at < text.size(); at += size)
            reader.Write(std::string_view(text).substr(at, size));
          return reader.Finish();
        });
        ASSERT_EQ(pieces, whole) << text << " in pieces of " << size << (lenient ? ", lenient" : "");
      }
    }
  }
}

// Only a member named "list" of the root object is streamed. Each element goes to the callback
// instead of staying in the document, which is left holding an empty array. A nested "list", a
// non-array "list" and a root that is an array are left alone. Arrays counts the arrays streamed,
// and Elements counts the elements handed over.
TEST(JsonReader, AStreamedArrayHandsOverItsElementsAndReadsAsEmptyButNothingElseChanges) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> elements;
    std::string document;
    std::size_t arrays;
  };
  const Case cases[] = {
      {"the root's member",
       R"({"a":1,"list":[{"k":[1]},null,"s"],"b":{"list":[2]}})",
       {R"({"k":[1]})", "null", R"("s")"},
       R"({"a":1,"list":[],"b":{"list":[2]}})",
       1},
      {"named twice", R"({"list":[1],"list":[2,3]})", {"1", "2", "3"}, R"({"list":[],"list":[]})", 2},
      {"not an array", R"({"list":{"x":[1]},"y":null})", {}, R"({"list":{"x":[1]},"y":null})", 0},
      {"a root that is an array", R"([{"list":[1]}])", {}, R"([{"list":[1]}])", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> seen;
    StreamedArray streamed{"list", [&](JsonValue&& element) { seen.push_back(WriteJson(element)); }};
    EXPECT_EQ(WriteJson(ParseJson(c.text, streamed)), c.document);
    EXPECT_EQ(seen, c.elements);
    EXPECT_EQ(streamed.Arrays, c.arrays);
    EXPECT_EQ(streamed.Elements, c.elements.size());
  }
  // The same strict rules, and an element's own error ends the reading.
  StreamedArray streamed{"list", [](JsonValue&&) {}};
  // A trailing comma inside a streamed array is still refused. An exception thrown by the callback
  // ends the read as a JsonError.
  EXPECT_THROW(ParseJson(R"({"list":[1,]})", streamed), JsonError);
  StreamedArray refusing{"list", [](JsonValue&&) { throw JsonError("refused"); }};
  EXPECT_THROW(ParseJson(R"({"list":[1]})", refusing), JsonError);
}

// StripUtf8Bom removes a leading byte-order mark and leaves other text as it is; ParseJson itself
// refuses the mark.
TEST(JsonReader, StripsByteOrderMarkOnlyWhenAsked) {
  EXPECT_EQ(StripUtf8Bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(StripUtf8Bom("{}"), "{}");
  EXPECT_TRUE(ParseJson(StripUtf8Bom("\xEF\xBB\xBF{}")).IsObject());
}

// TryGetInt64 accepts only integer text within int64 range, with -0 giving 0. A fraction or
// exponent gives nullopt even when the value is whole.
TEST(JsonValue, IntegerTextRules) {
  const struct {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"2.0", std::nullopt},
      {"1e2", std::nullopt},
      {"1E2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseJson(c.text).TryGetInt64(), c.expected) << c.text;
  }
  // A string value gives nullopt even when its text is digits.
  EXPECT_EQ(JsonValue("2").TryGetInt64(), std::nullopt);
}

// Set replaces an existing member in its position, or appends when the key is new. Remove returns
// how many members it took out.
TEST(JsonValue, ObjectSetReplacesInPlaceAndAddAppends) {
  JsonObject o;
  o.Add("a", JsonValue::Integer(1));
  o.Add("b", JsonValue::Integer(2));
  o.Set("a", JsonValue("x"));
  o.Set("c", JsonValue(true));
  EXPECT_EQ(WriteJson(JsonValue(o)), R"({"a":"x","b":2,"c":true})");
  EXPECT_EQ(o.Remove("b"), 1u);
  EXPECT_EQ(WriteJson(JsonValue(o)), R"({"a":"x","c":true})");
  // FromNumberText checks JSON number syntax and keeps the text as given; Double(0.1) writes as
  // "0.1".
  EXPECT_THROW(JsonValue::FromNumberText("1."), JsonError);
  EXPECT_EQ(JsonValue::FromNumberText("-1.5e+3").NumberText(), "-1.5e+3");
  EXPECT_EQ(WriteJson(JsonValue::Double(0.1)), "0.1");
  EXPECT_THROW(JsonValue(true).AsString(), JsonError);
}

TEST(JsonWriter, EscapesAndRepairs) {
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"escape character of terminals", "\x1b[0m", R"("\u001b[0m")"},
      {"slash and DEL kept", "/\x7f", "\"/\x7f\""},
      {"valid UTF-8 kept", "caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"invalid UTF-8 repaired", "a\xFFz\"", "\"a\xEF\xBF\xBDz\\\"\""},
      {"truncated sequence at end", "ok\xE2\x82", "\"ok\xEF\xBF\xBD\""},
      {"invalid after valid", "\xC3\xA9\x80", "\"\xC3\xA9\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.input);
    EXPECT_EQ(out, c.expected) << c.name;
    // Whatever went in, the text reads back as JSON.
    EXPECT_NO_THROW(ParseJson(out)) << c.name;
  }
}

// A byte-by-byte escaper to check the word-at-a-time one against.
std::string ReferenceJsonString(std::string_view in) {
  // Repairs UTF-8 first, so invalid bytes never reach the escape rules below.
  const std::string s = text::RepairUtf8(in);
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += c == '\b' ? "\\b" : c == '\f' ? "\\f" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Every pair of specials is tried with the first at each offset of a 24-byte run and the second 9
// bytes later, or at the end. Multi-byte and invalid sequences thus fall at every alignment, and
// next to each other.
TEST(JsonWriter, EscapingAgreesWithAByteByByteEscaperAtEveryOffset) {
  const std::string specials[] = {"\"",       "\\",   "\n",       "\x01", "\x1f",
                                  "\xC3\xA9", "\xFF", "\xE2\x82", "\x7f", "\xF0\x9F\x98\x80"};
  for (const auto& a : specials) {
    for (const auto& b : specials) {
      for (std::size_t pos = 0; pos <= 24; ++pos) {
        std::string s(24, 'x');
        s.insert(pos, a);
        s.insert(std::min(s.size(), pos + 9), b);
        std::string out;
        AppendJsonString(out, s);
        ASSERT_EQ(out, ReferenceJsonString(s)) << pos;
      }
    }
  }
}

// Each level indents two spaces, and each member or element sits on its own line. Empty containers
// stay as {} or [], and a scalar root writes on one line.
TEST(JsonWriter, IndentedLayoutUsesTwoSpaces) {
  const JsonValue v = ParseJson(R"({"a":1,"b":[true,null,{}],"c":{"d":"x","e":[]},"f":{}})");
  EXPECT_EQ(WriteJson(v, JsonLayout::Indented),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": \"x\",\n"
            "    \"e\": []\n"
            "  },\n"
            "  \"f\": {}\n"
            "}");
  EXPECT_EQ(WriteJson(ParseJson("[]"), JsonLayout::Indented), "[]");
  EXPECT_EQ(WriteJson(ParseJson("5"), JsonLayout::Indented), "5");
  // The indented text parses back to a value equal to the original.
  EXPECT_EQ(ParseJson(WriteJson(v, JsonLayout::Indented)), v);
}

// The writer has no depth limit. The innermost member of 100 nested objects is indented 200
// spaces, 2 per level, and reading the result back needs MaxDepth raised to 200.
TEST(JsonWriter, WritesDocumentsDeeperThanTheReaderAccepts) {
  JsonValue v = JsonValue::Integer(1);
  for (int i = 0; i < 100; ++i) {
    JsonObject o;
    o.Add("a", std::move(v));
    v = JsonValue(std::move(o));
  }
  EXPECT_EQ(WriteJson(v), NestedObjects(100));
  const std::string indented = WriteJson(v, JsonLayout::Indented);
  EXPECT_NE(indented.find(std::string(200, ' ') + "\"a\": 1"), std::string::npos);
  EXPECT_EQ(ParseJson(indented, JsonReadOptions{.MaxDepth = 200}), v);
}

TEST(JsonWriter, CompactRoundTripIsByteIdentical) {
  const std::string texts[] = {
      R"({"a":[1,2.50,-0.0,1e-7],"b":{"c":null,"d":false},"e":"\u001b"})",
      R"([[],{},"",0])",
      R"("only a string")",
  };
  for (const auto& t : texts) EXPECT_EQ(WriteJson(ParseJson(t)), t);
}

}  // namespace
}  // namespace morvantel::platform::json

/*
 * Checks the contract-driven mapping between records and JSON. Each test record (Inner, Outer,
 * Point) keeps its fields in a Values struct, and a JsonContract specialization lists those fields
 * in order with their wire names and flags; Color gets a JsonEnumNames table. Tests write records
 * with Serialize and read them with Deserialize or FromDocument. They cover snake-case naming,
 * member order, null and integer rules, enum reading, name matching, error texts that quote no
 * values, masked diagnostic text, ordered maps, options bound in JsonTypeInfo, and the depth
 * limit.
 */
#include "Morvantel.Platform/Json/JsonContract.h"

#include <gtest/gtest.h>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Json/JsonTypeInfo.h"

// Records made for these tests only: the engine knows no record of the system.
namespace morvantel::platform::json::testing {

enum class Color : std::int32_t { Red = 0, Green = 1 };

// The contract maps members of Values, so Inner is built from a Values and read back through
// ToValues.
class Inner {
 public:
  struct Values {
    std::optional<std::string> Name;
    std::int32_t Count = 7;  // a value when built in code, never when read
    bool operator==(const Values&) const = default;
  };
  explicit Inner(Values v) : v_(std::move(v)) {}
  const Values& ToValues() const noexcept { return v_; }
  const std::optional<std::string>& Name() const noexcept { return v_.Name; }
  std::int32_t Count() const noexcept { return v_.Count; }
  bool operator==(const Inner&) const = default;

 private:
  Values v_;
};

// Outer has one member of each kind the contract handles: optional string, 64-bit integer, bool,
// date, list of optional strings, nested record, list of optional records, enum, raw JSON value,
// and two flagged strings. HasTools is derived from Tools.
class Outer {
 public:
  struct Values {
    std::optional<std::string> AgentId;
    std::int64_t BigNumber = 0;
    bool IsOn = false;
    DateTimeOffset LastUsed;
    std::optional<std::vector<std::optional<std::string>>> Tools;
    std::optional<Inner> Child;
    std::optional<std::vector<std::optional<Inner>>> Children;
    Color Kind = Color::Red;
    std::optional<JsonValue> Raw;
    std::optional<std::string> AccessToken;
    std::optional<std::string> Vendor;
    bool operator==(const Values&) const = default;
  };
  explicit Outer(Values v) : v_(std::move(v)) {}
  const Values& ToValues() const noexcept { return v_; }
  bool HasTools() const noexcept { return v_.Tools.has_value(); }
  bool operator==(const Outer&) const = default;

 private:
  Values v_;
};

// Point is a RecordKind::Value record. NullRules shows that a bare Point refuses null, while
// std::optional<Point> reads null as no value.
class Point {
 public:
  struct Values {
    std::int32_t X = 0;
    std::int32_t Y = 0;
    bool operator==(const Values&) const = default;
  };
  explicit Point(Values v) : v_(v) {}
  const Values& ToValues() const noexcept { return v_; }
  bool operator==(const Point&) const = default;

 private:
  Values v_;
};

}  // namespace morvantel::platform::json::testing

namespace morvantel::platform::json {

// Each pair links a JSON name to its enumerator. Writing uses the name, and reading matches the
// name in any letter case.
template <>
struct JsonEnumNames<testing::Color> {
  static constexpr std::string_view TypeName = "Color";
  static constexpr std::array Names = {std::pair{std::string_view("Red"), testing::Color::Red},
                                       std::pair{std::string_view("Green"), testing::Color::Green}};
};

// Name is Required: the key must appear in the object, though a null value satisfies the rule.
template <>
struct JsonContract<testing::Inner> : RecordContractBase<testing::Inner, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "Inner";
  static constexpr auto Members = std::tuple{
      Field<&Values::Name>("Name", {.Required = true}),
      Field<&Values::Count>("Count"),
  };
};

// The member order here is the write order. AccessToken goes on the wire as "token" and is masked
// in diagnostic text. HasTools is written but ignored on reading. Vendor is the one member left
// out when it holds no value.
template <>
struct JsonContract<testing::Outer> : RecordContractBase<testing::Outer, RecordKind::Reference> {
  static constexpr std::string_view TypeName = "Outer";
  static constexpr auto Members = std::tuple{
      Field<&Values::AgentId>("AgentId"),
      Field<&Values::BigNumber>("BigNumber"),
      Field<&Values::IsOn>("IsOn"),
      Field<&Values::LastUsed>("LastUsed"),
      Field<&Values::Tools>("Tools"),
      Field<&Values::Child>("Child"),
      Field<&Values::Children>("Children"),
      Field<&Values::Kind>("Kind"),
      Field<&Values::Raw>("Raw"),
      Field<&Values::AccessToken>("AccessToken", {.Secret = true, .FixedName = "token"}),
      Computed<&testing::Outer::HasTools>("HasTools"),
      Field<&Values::Vendor>("Vendor", {.OmitWhenNull = true}),
  };
};

template <>
struct JsonContract<testing::Point> : RecordContractBase<testing::Point, RecordKind::Value> {
  static constexpr std::string_view TypeName = "Point";
  static constexpr auto Members = std::tuple{Field<&Values::X>("X"), Field<&Values::Y>("Y")};
};

namespace {

using testing::Color;
using testing::Inner;
using testing::Outer;
using testing::Point;

// Default options match member names exactly; kIgnoreCase matches them without regard to letter
// case.
const JsonSerializerOptions kExact{};
const JsonSerializerOptions kIgnoreCase{.Names = NameMatching::IgnoreCase};

// Returns the JsonError message, or "(no error)" when the read threw nothing, so a test can both
// search the text and confirm that a failure happened. Other exception types pass through.
std::string ReadError(auto&& read) {
  try {
    read();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "(no error)";
}

// A word break goes before a capital that follows a lowercase letter or digit, and before the last
// capital of a run when a lowercase letter follows it. So "IOStream" becomes "io_stream" and
// "HTTPServer2Go" becomes "http_server2_go". Outer spaces are trimmed, inner runs of spaces become
// one underscore, and dashes stay as they are.
TEST(JsonNaming, FollowsTheSnakeCaseRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"AgentId", "agent_id"},
      {"Auth0Domain", "auth0_domain"},
      {"Base64Data", "base64_data"},
      {"PrHeadRef", "pr_head_ref"},
      {"GitHubUsername", "git_hub_username"},
      {"IOStream", "io_stream"},
      {"ABC", "abc"},
      {"already_snake", "already_snake"},
      {"Id", "id"},
      {"X", "x"},
      {"  Leading And  Trailing ", "leading_and_trailing"},
      {"With-Dash", "with-dash"},
      {"A1B", "a1_b"},
      {"HTTPServer2Go", "http_server2_go"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SnakeCaseLower(in), out) << in;
  // MemberName works in constant expressions. A non-empty second argument replaces the derived
  // name, and QuotedJson adds the quotes.
  static_assert(MemberName("RepoPath", {}).Json() == "repo_path");
  static_assert(MemberName("OverallSummary", "overall").QuotedJson() == "\"overall\"");
}

// Reading "{}" gives every member its empty value. Each of these members is then written even when
// null, except Vendor, whose OmitWhenNull flag drops it.
TEST(JsonContract, WritesMembersInOrderWithNullsAndOmitsOnlyTheFlaggedOne) {
  const Outer empty = FromDocument<std::optional<Outer>>(ParseJson("{}")).value();
  EXPECT_EQ(
      Serialize(empty),
      R"({"agent_id":null,"big_number":0,"is_on":false,"last_used":"0001-01-01T00:00:00+00:00",)"
      R"("tools":null,"child":null,"children":null,"kind":"Red","raw":null,"token":null,"has_tools":false})");
  Outer::Values v;
  v.AgentId = "a1";
  // This is 2^53 + 1, which a double cannot hold, so the expected text shows 64-bit integers are
  // written exactly.
  v.BigNumber = 9007199254740993;
  v.IsOn = true;
  v.LastUsed = DateTimeOffset::FromParts(2024, 5, 1, 10, 20, 30, 5'000'000);
  v.Tools = std::vector<std::optional<std::string>>{"Read", std::nullopt};
  v.Child = Inner({.Name = "n", .Count = 3});
  // The second child is built in code, so its Count keeps the initializer 7, and its null name is
  // still written.
  v.Children = std::vector<std::optional<Inner>>{std::nullopt, Inner({.Name = std::nullopt})};
  v.Kind = Color::Green;
  v.Raw = ParseJson(R"([{"a":1.10,"b":123456789012345678901234567890}])");
  v.AccessToken = "secret";
  // An empty string counts as a value, so Vendor appears as "" rather than being omitted.
  v.Vendor = "";
  const Outer full(v);
  const std::string text = Serialize(full);
  EXPECT_EQ(
      text,
      R"({"agent_id":"a1","big_number":9007199254740993,"is_on":true,"last_used":"2024-05-01T10:20:30.5+00:00",)"
      R"("tools":["Read",null],"child":{"name":"n","count":3},"children":[null,{"name":null,"count":7}],)"
      R"("kind":"Green","raw":[{"a":1.10,"b":123456789012345678901234567890}],"token":"secret",)"
      R"("has_tools":true,"vendor":""})");
  // Round trip: read back equal, written back byte-identical.
  const auto back = Deserialize<std::optional<Outer>>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, full);
  EXPECT_EQ(Serialize(*back), text);
}

// Indented output puts each member on its own line with two spaces of indent and a space after the
// colon.
TEST(JsonContract, IndentedLayout) {
  const Point p({.X = 1, .Y = -2});
  EXPECT_EQ(Serialize(p, {.Layout = JsonLayout::Indented}), "{\n  \"x\": 1,\n  \"y\": -2\n}");
}

// Reading fills an absent member with its type's empty value; it does not start from the
// initializers in Values.
TEST(JsonContract, AbsentMembersReadAsEmptyValuesNotCodeDefaults) {
  const Inner in = Deserialize<std::optional<Inner>>(R"({"name":"x"})").value();
  EXPECT_EQ(in.Count(), 0);  // 7 applies only to records built in code
  EXPECT_EQ(Inner({.Name = "x"}).Count(), 7);
}

// A message for a missing required member names the type and the member's JSON name. For nested
// records it also gives the path, here index 1, because the null at index 0 is allowed for an
// optional element.
TEST(JsonContract, RequiredMeansPresentAndNullSatisfiesIt) {
  EXPECT_EQ(Deserialize<std::optional<Inner>>(R"({"name":null})").value().Name(), std::nullopt);
  const std::string error = ReadError([] { Deserialize<std::optional<Inner>>(R"({"count":1})"); });
  EXPECT_NE(error.find("Inner is missing required members: name"), std::string::npos) << error;
  // Nested: the path names where.
  const std::string nested =
      ReadError([] { Deserialize<std::optional<Outer>>(R"({"children":[null,{}]})"); });
  EXPECT_NE(nested.find("$.children[1]"), std::string::npos) << nested;
}

// With exact matching neither key equals "agent_id", so AgentId stays empty. Ignoring case, both
// keys match and the later one sets the value.
TEST(JsonContract, NamesExactOrIgnoringCase) {
  const char* text = R"({"AGENT_ID":"a","Agent_Id":"b"})";
  EXPECT_EQ(Deserialize<std::optional<Outer>>(text, kExact)->ToValues().AgentId, std::nullopt);
  EXPECT_EQ(Deserialize<std::optional<Outer>>(text, kIgnoreCase)->ToValues().AgentId, "b");  // last wins
  // Nested records follow the same options.
  EXPECT_EQ(
      Deserialize<std::optional<Outer>>(R"({"CHILD":{"NAME":"x"}})", kIgnoreCase)->ToValues().Child->Name(),
      "x");
  // Exact matching does not apply "NAME" to the child's "name", so the required member counts as
  // missing and the read throws.
  EXPECT_THROW(Deserialize<std::optional<Outer>>(R"({"child":{"NAME":"x"}})", kExact), JsonError);
  // camelCase is another name, not another letter case.
  EXPECT_EQ(Deserialize<std::optional<Outer>>(R"({"agentId":"a"})", kIgnoreCase)->ToValues().AgentId,
            std::nullopt);
}

// The unknown key "x" is skipped along with all its nested content. "has_tools": true is ignored,
// and since Tools is absent, HasTools stays false.
TEST(JsonContract, UnknownMembersAreSkippedWhateverTheirDepthAndComputedOnesAreIgnored) {
  const auto o = Deserialize<std::optional<Outer>>(
      R"({"x":{"a":[1,{"b":{"c":[[],{}]}}]},"agent_id":"a","has_tools":true,"y":[null]})");
  EXPECT_EQ(o->ToValues().AgentId, "a");
  EXPECT_FALSE(o->HasTools());
}

// A document given up is read into the same value as one that is kept, duplicates and raw values included;
// only its strings are taken.
TEST(JsonContract, ADocumentGivenUpReadsAsOneKept) {
  const JsonValue document = ParseJson(
      R"({"agent_id":"first","tools":["a",null,"b"],"child":{"name":"c"},"children":[null,{"name":"d"}],)"
      R"("raw":{"k":["v",1]},"token":"t","agent_id":"last","kind":"Green"})");
  const auto kept = FromDocument<std::optional<Outer>>(document);
  JsonValue given = document;
  const auto taken = FromDocument<std::optional<Outer>>(std::move(given));
  ASSERT_TRUE(kept);
  EXPECT_EQ(taken, kept);
  EXPECT_EQ(kept->ToValues().AgentId, "last");
  // After the move the given document is still usable: its tools array keeps its length and nulls,
  // and each taken string is left empty.
  EXPECT_EQ(WriteJson(*given.AsObject().Find("tools")), R"(["",null,""])");
}

// Point's int32 members take only integer text within range. -0 reads, but 2147483648 overflows.
// 2.0 and 1e2 are refused even though their values are whole, and 4294967296 is refused rather
// than wrapped. Quoted numbers, null and booleans are refused too.
TEST(JsonContract, IntegerRules) {
  const struct {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"x":2})", true},           {R"({"x":-0})", true},          {R"({"x":2147483647})", true},
      {R"({"x":-2147483648})", true}, {R"({"x":2147483648})", false}, {R"({"x":-2147483649})", false},
      {R"({"x":2.0})", false},        {R"({"x":1e2})", false},        {R"({"x":"2"})", false},
      {R"({"x":null})", false},       {R"({"x":true})", false},       {R"({"x":4294967296})", false},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(Deserialize<Point>(c.json)) << c.json;
    } else {
      EXPECT_THROW(Deserialize<Point>(c.json), JsonError) << c.json;
    }
  }
  // The int64 member accepts INT64_MAX and refuses one past it. A vector of non-optional integers
  // refuses a null element.
  EXPECT_EQ(Deserialize<std::optional<Outer>>(R"({"big_number":9223372036854775807})")->ToValues().BigNumber,
            INT64_MAX);
  EXPECT_THROW(Deserialize<std::optional<Outer>>(R"({"big_number":9223372036854775808})"), JsonError);
  EXPECT_EQ(Deserialize<std::vector<std::int32_t>>("[1,2]"), (std::vector<std::int32_t>{1, 2}));
  EXPECT_THROW(Deserialize<std::vector<std::int32_t>>("[1,null]"), JsonError);
}

// A non-optional bool, date or enum member refuses null, while optional lists, records and raw
// values read null as no value. An empty array is a present, empty list. A value of the wrong JSON
// type throws.
TEST(JsonContract, NullRules) {
  EXPECT_THROW(Deserialize<Point>("null"), JsonError);  // a value record
  EXPECT_EQ(Deserialize<std::optional<Inner>>("null"), std::nullopt);
  EXPECT_EQ(Deserialize<std::optional<Point>>("null"), std::nullopt);
  EXPECT_THROW(Deserialize<std::optional<Outer>>(R"({"is_on":null})"), JsonError);
  EXPECT_THROW(Deserialize<std::optional<Outer>>(R"({"last_used":null})"), JsonError);
  EXPECT_THROW(Deserialize<std::optional<Outer>>(R"({"kind":null})"), JsonError);
  const auto o = Deserialize<std::optional<Outer>>(R"({"tools":null,"raw":null,"child":null})");
  EXPECT_FALSE(o->ToValues().Tools.has_value());
  EXPECT_FALSE(o->ToValues().Raw.has_value());
  EXPECT_EQ(Deserialize<JsonValue>("null"), JsonValue());  // a non-optional raw value holds the null
  EXPECT_EQ(Deserialize<std::optional<Outer>>(R"({"tools":[]})")->ToValues().Tools->size(), 0u);
  EXPECT_THROW(Deserialize<Point>("[]"), JsonError);
  EXPECT_THROW(Deserialize<std::optional<Outer>>(R"({"tools":"Read"})"), JsonError);
  EXPECT_THROW(Deserialize<std::optional<Outer>>(R"({"tools":[1]})"), JsonError);
  EXPECT_THROW(Deserialize<std::optional<Outer>>(R"({"agent_id":5})"), JsonError);
}

// Names match in any letter case. An integer, or integer text in quotes, reads as the enumerator
// with that number, even one with no name such as 7. Fractional numbers, null, booleans, unknown
// names and the empty string are refused.
TEST(JsonContract, EnumerationsReadNamesInAnyCaseOrIntegers) {
  const struct {
    const char* json;
    std::optional<Color> expected;
  } cases[] = {
      {R"("green")", Color::Green},
      {R"("Green")", Color::Green},
      {R"("GREEN")", Color::Green},
      {"1", Color::Green},
      {"0", Color::Red},
      {R"("1")", Color::Green},
      {"7", static_cast<Color>(7)},
      {R"("Blue")", std::nullopt},
      {"1.0", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {R"("")", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(Deserialize<Color>(c.json), *c.expected) << c.json;
    } else {
      EXPECT_THROW(Deserialize<Color>(c.json), JsonError) << c.json;
    }
  }
  // Writing uses the name when the enumerator has one, and the bare number otherwise.
  EXPECT_EQ(Serialize(Color::Green), R"("Green")");
  EXPECT_EQ(Serialize(static_cast<Color>(7)), "7");
}

// Each text fails at a different place: trailing data, an unknown enum name, an unreadable date, a
// string given for an integer, and a list member given an object after an unknown key. In every
// case the message must quote neither the value nor the unknown member's name, and a failure must
// actually occur.
TEST(JsonContract, ErrorsNeverQuoteValues) {
  const std::string texts[] = {
      R"({"agent_id":"hunter2-secret"} x)", R"({"x":"hunter2-secret","kind":"hunter2-secret"})",
      R"({"last_used":"hunter2-secret"})",  R"({"big_number":"hunter2-secret"})",
      R"({"hunter2-secret":1,"tools":{}})",
  };
  for (const auto& t : texts) {
    const std::string error = ReadError([&] { Deserialize<std::optional<Outer>>(t); });
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_NE(error, "(no error)") << t;
  }
}

// Diagnostic text uses the C++ member names, not JSON names, and writes strings unquoted. A Secret
// member shows as *** when set and as null when empty.
TEST(JsonContract, DiagnosticTextMasksSecrets) {
  Outer::Values v;
  v.AgentId = "a";
  v.AccessToken = "hunter2";
  const std::string text = ToDiagnosticString(Outer(v));
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("AccessToken = ***"), std::string::npos) << text;
  EXPECT_NE(text.find("Outer { AgentId = a, "), std::string::npos) << text;
  EXPECT_NE(ToDiagnosticString(Outer(Outer::Values{})).find("AccessToken = null"), std::string::npos);
}

// Keys keep the order in which they first appear. A repeated key replaces the earlier entry in
// place, so "b" stays first but holds the second value. Count is absent from the text and so
// writes as 0.
TEST(JsonContract, OrderedMapKeepsOrderAndLastWins) {
  const auto m =
      Deserialize<OrderedMap<std::optional<Inner>>>(R"({"b":null,"a":{"name":"1"},"b":{"name":"2"}})");
  ASSERT_EQ(m.Entries.size(), 2u);
  EXPECT_EQ(m.Entries[0].first, "b");
  EXPECT_EQ(m.Entries[0].second->Name(), "2");
  EXPECT_EQ(Serialize(m), R"({"b":{"name":"2","count":0},"a":{"name":"1","count":0}})");
}

TEST(JsonContract, TypeInfoBindsOptions) {
  const JsonSerializerOptions hub{.Names = NameMatching::IgnoreCase};
  const JsonTypeInfo<std::optional<Inner>> info("Inner", hub);
  EXPECT_EQ(info.Deserialize(R"({"NAME":"x"})")->Name(), "x");
  EXPECT_EQ(info.Serialize(Inner({.Name = "x"})), R"({"name":"x","count":7})");
  EXPECT_EQ(info.Serialize(std::nullopt), "null");
  EXPECT_EQ(WriteJson(info.ToDocument(Inner({.Name = "y"}))), R"({"name":"y","count":7})");
}

// "raw" sits one level inside the root object. So 63 nested arrays reach depth 64 and read, while
// 64 reach depth 65 and throw, the same limit ParseJson applies.
TEST(JsonContract, DepthLimitAppliesToContractReads) {
  std::string deep = R"({"raw":)" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_NO_THROW(Deserialize<std::optional<Outer>>(deep));
  deep = R"({"raw":)" + std::string(64, '[') + std::string(64, ']') + "}";
  EXPECT_THROW(Deserialize<std::optional<Outer>>(deep), JsonError);
}

}  // namespace
}  // namespace morvantel::platform::json

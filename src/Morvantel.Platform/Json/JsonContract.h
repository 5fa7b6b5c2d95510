#pragma once
// The contract engine: JSON writing and reading of C++ values driven by descriptors fixed at build time.
// Nothing here knows a record of the system; Core describes its records with `JsonContract`
// specializations and this engine does the rest. What it promises:
//
// Value kinds and their C++ types
//   true/false            bool                        null fails
//   32/64-bit integer     std::int32_t, std::int64_t  only a JSON integer literal in range: `2.0`, `1e2`,
//                                                      `"2"`, 2147483648 (for 32 bits) fail; `-0` is 0
//   text                  std::optional<std::string>  (a plain std::string member fails on null)
//   date-time             DateTimeOffset              a JSON string (DateTimeOffset.h); null fails
//   raw JSON value        JsonValue                   any value, kept as read (null included)
//   optional value        std::optional<T>            null ⇄ nullopt
//   array/list            std::vector<T>              elements by their kind; wrap in std::optional for
//                                                      a collection that may be null
//   enumeration           enum with JsonEnumNames<E>  written as its declared name (an undefined value as
//                                                      its number); read from a name in any letter case
//                                                      or from an integer (a JSON integer or digits in a
//                                                      string); other text fails
//   record                T with JsonContract<T>      a JSON object (below); a value record given null fails
//   ordered map           OrderedMap<V>               a JSON object, keys exact, order kept, last wins
//
// Records (JsonContract<T>): members in declaration order with a declared name, a JSON name (the fixed
// one if given, else the naming rule of JsonNaming.h, computed at build time), required, omit-when-null
// and secret flags; computed members (a getter, written, skipped when read).
// - Writing: `{`, every member in order as `"name":value`, null members written as `null` except an
//   omit-when-null member while it is null, `}`. Compact or indented by the options' layout.
// - Reading: the value must be an object. Names are matched exactly or ignoring ASCII letter case by the
//   options (`NameMatching`), at every depth. Unknown names are skipped with their whole value, and so
//   are computed members. For duplicate names the last occurrence wins. After the object, a required
//   member whose name did not occur fails the read (null satisfies it); the error names the record type
//   and every missing member. Every member that did not occur holds the empty value of its kind (null,
//   0, false, the zero date-time, the enumeration's 0), never the value a record has when built in code.
//   The record is then built once from all values (`Create`).
// - A failed read throws JsonError and returns nothing partial. Error texts name the type, the member
//   path and the rule, never a value from the input.
//
// Thread-safety: everything here is stateless or constexpr; values may be written and read from any
// thread.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Morvantel.Platform/Json/DateTimeOffset.h"
#include "Morvantel.Platform/Json/JsonNaming.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonValue.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace morvantel::platform::json {

enum class NameMatching : std::uint8_t { Exact, IgnoreCase };

// The settings that affect writing and reading. The registry's own options are the default value.
struct JsonSerializerOptions {
  NameMatching Names = NameMatching::Exact;
  JsonLayout Layout = JsonLayout::Compact;
  std::size_t MaxDepth = 64;
  bool operator==(const JsonSerializerOptions&) const = default;
};

enum class RecordKind : std::uint8_t {
  Value,      // never null: a JSON null for it fails the read
  Reference,  // may be null: held as std::optional<T> wherever it may be absent
};

// Per-member flags of a descriptor. `FixedName` wins over the naming rule.
struct MemberOptions {
  bool Required = false;
  bool OmitWhenNull = false;
  bool Secret = false;  // the diagnostic text prints a mask instead of the value
  std::string_view FixedName{};
};

// A member's names, computed at build time: the declared name and the JSON name quoted for output.
struct MemberName {
  static constexpr std::size_t Capacity = 62;
  char Quoted[Capacity + 2]{};
  std::uint8_t QuotedSize = 0;
  std::string_view Declared;

  constexpr MemberName() = default;
  constexpr MemberName(std::string_view declared, std::string_view fixed) : Declared(declared) {
    std::size_t n = 0;
    if (!fixed.empty()) {
      if (fixed.size() > Capacity) throw "JSON name too long";
      for (char c : fixed) Quoted[1 + n++] = c;
    } else {
      n = SnakeCaseLowerInto(declared, Quoted + 1, Capacity);
      if (n > Capacity) throw "JSON name too long";
    }
    Quoted[0] = '"';
    Quoted[n + 1] = '"';
    QuotedSize = static_cast<std::uint8_t>(n + 2);
  }
  // The JSON name without quotes.
  constexpr std::string_view Json() const { return std::string_view(Quoted + 1, QuotedSize - 2u); }
  // `"name"`, ready for output (the registry's names contain nothing that needs escaping).
  constexpr std::string_view QuotedJson() const { return std::string_view(Quoted, QuotedSize); }
};

// A stored member of a record: `Ptr` points into the record's `Values` aggregate.
template <auto Ptr>
struct Field;
template <class V, class M, M V::*Ptr>
struct Field<Ptr> {
  using Values = V;
  using Type = M;
  static constexpr bool IsComputed = false;
  MemberName Name;
  MemberOptions Options;
  constexpr Field(std::string_view declared, MemberOptions options = {})
      : Name(declared, options.FixedName), Options(options) {}
  static const M& Get(const V& values) noexcept { return values.*Ptr; }
  static M& Slot(V& values) noexcept { return values.*Ptr; }
};

// A computed member: written from a getter of the record (`M (R::*)() const`), never read.
namespace detail {
template <class G>
struct GetterTraits;
template <class R, class M>
struct GetterTraits<M (R::*)() const> {
  using Record = R;
  using Type = M;
};
template <class R, class M>
struct GetterTraits<M (R::*)() const noexcept> {
  using Record = R;
  using Type = M;
};
}  // namespace detail

template <auto Getter>
struct Computed {
  using Record = typename detail::GetterTraits<decltype(Getter)>::Record;
  using Type = std::remove_cvref_t<typename detail::GetterTraits<decltype(Getter)>::Type>;
  static constexpr bool IsComputed = true;
  MemberName Name;
  MemberOptions Options;
  constexpr Computed(std::string_view declared, MemberOptions options = {})
      : Name(declared, options.FixedName), Options(options) {}
  static Type Get(const Record& record) { return (record.*Getter)(); }
};

// The descriptor of a record type. A specialization provides:
//   static constexpr std::string_view TypeName;   the type's name ("RepoEntry")
//   static constexpr RecordKind Kind;
//   using Values = ...;                           the aggregate of the stored members, in order
//   static const Values& GetValues(const T&);
//   static T Create(Values&&);                    builds the record once from every value
//   static constexpr auto Members = std::tuple{Field<&Values::A>("A"), Computed<&T::B>("B"), ...};
// `RecordContractBase<T, Kind>` supplies the middle three for records that hold a `Values` member
// exposed by `ToValues()` and are constructible from `Values`.
template <class T>
struct JsonContract;

template <class T, RecordKind K>
struct RecordContractBase {
  static constexpr RecordKind Kind = K;
  using Values = typename T::Values;
  static const Values& GetValues(const T& record) noexcept { return record.ToValues(); }
  static T Create(Values&& values) { return T(std::move(values)); }
};

template <class T>
concept JsonRecord = requires {
  { JsonContract<T>::TypeName } -> std::convertible_to<std::string_view>;
  JsonContract<T>::Members;
  JsonContract<T>::Kind;
};

// Names of an enumeration's members: specialize with
//   static constexpr std::string_view TypeName;
//   static constexpr std::array<std::pair<std::string_view, E>, N> Names;
template <class E>
struct JsonEnumNames;

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
  JsonEnumNames<E>::Names;
  JsonEnumNames<E>::TypeName;
};

// A JSON object held as ordered (name, value) entries: the dictionary kind of the profiles file.
template <class V>
struct OrderedMap {
  std::vector<std::pair<std::string, V>> Entries;
  bool operator==(const OrderedMap&) const = default;
};

// The state of one read: options and the member path for error texts.
class ReadContext {
 public:
  ReadContext(const JsonSerializerOptions& options, std::string_view rootType)
      : options_(options), root_(rootType) {}

  const JsonSerializerOptions& Options() const noexcept { return options_; }
  // The document is the reader's to give up (FromDocument of an rvalue): strings and raw values are moved
  // out of it instead of copied. Each node of a document is read at most once, so nothing is read after
  // it was taken.
  bool TakesFromDocument() const noexcept { return takes_; }
  void TakeFromDocument() noexcept { takes_ = true; }
  void PushMember(std::string_view jsonName) { path_.push_back({jsonName, 0, false}); }
  void PushIndex(std::size_t index) { path_.push_back({{}, index, true}); }
  void Pop() noexcept { path_.pop_back(); }

  // Throws JsonError: "Cannot read <root type> at $.a.b[2]: <reason>".
  [[noreturn]] void Fail(std::string_view reason) const;
  [[noreturn]] void FailKind(std::string_view expected, const JsonValue& found) const;

 private:
  struct Segment {
    std::string_view Name;
    std::size_t Index;
    bool IsIndex;
  };
  const JsonSerializerOptions& options_;
  std::string_view root_;
  std::vector<Segment> path_;
  bool takes_ = false;
};

// ASCII letter case folded; the registry's names are ASCII, so a key matches only through ASCII folding.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) noexcept;

// Appends a value's diagnostic text.
void AppendDiagnosticText(std::string& out, const DateTimeOffset& value);

template <class T>
struct JsonCodec;

// ---- value kinds -------------------------------------------------------------------------------------

template <>
struct JsonCodec<bool> {
  static constexpr std::string_view Name = "Boolean";
  static void Write(JsonWriter& w, bool v, const JsonSerializerOptions&) { w.Bool(v); }
  static bool Read(const JsonValue& v, ReadContext& ctx) {
    if (!v.IsBool()) ctx.FailKind("true or false", v);
    return v.AsBool();
  }
  static std::size_t SizeHint(bool) noexcept { return 5; }
  static void Describe(std::string& out, bool v) { out += v ? "True" : "False"; }
};

std::int64_t ReadInteger(const JsonValue& v, ReadContext& ctx, std::int64_t min, std::int64_t max,
                         std::string_view expected);

template <class I>
requires(std::same_as<I, std::int32_t> || std::same_as<I, std::int64_t>) struct JsonCodec<I> {
  static constexpr std::string_view Name = sizeof(I) == 4 ? "Int32" : "Int64";
  static void Write(JsonWriter& w, I v, const JsonSerializerOptions&) { w.Int64(v); }
  static I Read(const JsonValue& v, ReadContext& ctx) {
    return static_cast<I>(
        ReadInteger(v, ctx, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                    sizeof(I) == 4 ? "an integer in the 32-bit range" : "an integer in the 64-bit range"));
  }
  static std::size_t SizeHint(I) noexcept { return 20; }
  static void Describe(std::string& out, I v) { out += std::to_string(v); }
};

template <>
struct JsonCodec<std::string> {
  static constexpr std::string_view Name = "String";
  static void Write(JsonWriter& w, const std::string& v, const JsonSerializerOptions&) { w.String(v); }
  static std::string Read(const JsonValue& v, ReadContext& ctx) {
    if (!v.IsString()) ctx.FailKind("a string", v);
    if (ctx.TakesFromDocument()) return std::move(const_cast<JsonValue&>(v).AsString());
    return v.AsString();
  }
  static std::size_t SizeHint(const std::string& v) noexcept { return JsonStringSizeHint(v); }
  static void Describe(std::string& out, const std::string& v) { out += v; }
};

template <>
struct JsonCodec<DateTimeOffset> {
  static constexpr std::string_view Name = "DateTimeOffset";
  static void Write(JsonWriter& w, const DateTimeOffset& v, const JsonSerializerOptions&) {
    w.String(v.ToIso8601());
  }
  static DateTimeOffset Read(const JsonValue& v, ReadContext& ctx);
  static std::size_t SizeHint(const DateTimeOffset&) noexcept { return 35; }
  static void Describe(std::string& out, const DateTimeOffset& v) { AppendDiagnosticText(out, v); }
};

template <>
struct JsonCodec<JsonValue> {
  static constexpr std::string_view Name = "JsonElement";
  static void Write(JsonWriter& w, const JsonValue& v, const JsonSerializerOptions&) { w.Value(v); }
  static JsonValue Read(const JsonValue& v, ReadContext& ctx) {
    if (ctx.TakesFromDocument()) return std::move(const_cast<JsonValue&>(v));
    return v;
  }
  static std::size_t SizeHint(const JsonValue&) noexcept { return 64; }
  static void Describe(std::string& out, const JsonValue& v) { out += WriteJson(v); }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static constexpr std::string_view Name = JsonCodec<T>::Name;
  static void Write(JsonWriter& w, const std::optional<T>& v, const JsonSerializerOptions& o) {
    if (v) {
      JsonCodec<T>::Write(w, *v, o);
    } else {
      w.Null();
    }
  }
  static std::optional<T> Read(const JsonValue& v, ReadContext& ctx) {
    if (v.IsNull()) return std::nullopt;
    return JsonCodec<T>::Read(v, ctx);
  }
  static std::size_t SizeHint(const std::optional<T>& v) { return v ? JsonCodec<T>::SizeHint(*v) : 4; }
  static void Describe(std::string& out, const std::optional<T>& v) {
    if (v) {
      JsonCodec<T>::Describe(out, *v);
    } else {
      out += "null";
    }
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static constexpr std::string_view Name = "List";
  static void Write(JsonWriter& w, const std::vector<T>& v, const JsonSerializerOptions& o) {
    w.BeginArray();
    for (const T& e : v) JsonCodec<T>::Write(w, e, o);
    w.EndArray();
  }
  static std::vector<T> Read(const JsonValue& v, ReadContext& ctx) {
    const JsonArray* a = v.IfArray();
    if (a == nullptr) ctx.FailKind("an array", v);
    std::vector<T> out;
    out.reserve(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      ctx.PushIndex(i);
      out.push_back(JsonCodec<T>::Read((*a)[i], ctx));
      ctx.Pop();
    }
    return out;
  }
  static std::size_t SizeHint(const std::vector<T>& v) {
    std::size_t n = 2;
    for (const T& e : v) n += JsonCodec<T>::SizeHint(e) + 1;
    return n;
  }
  static void Describe(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      JsonCodec<T>::Describe(out, v[i]);
    }
    out += ']';
  }
};

template <class V>
struct JsonCodec<OrderedMap<V>> {
  static constexpr std::string_view Name = "Dictionary";
  static void Write(JsonWriter& w, const OrderedMap<V>& m, const JsonSerializerOptions& o) {
    w.BeginObject();
    for (const auto& [k, v] : m.Entries) {
      w.Key(k);
      JsonCodec<V>::Write(w, v, o);
    }
    w.EndObject();
  }
  static OrderedMap<V> Read(const JsonValue& v, ReadContext& ctx) {
    const JsonObject* obj = v.IfObject();
    if (obj == nullptr) ctx.FailKind("an object", v);
    OrderedMap<V> out;
    for (const JsonMember& m : *obj) {
      ctx.PushMember("<key>");
      V value = JsonCodec<V>::Read(m.Value, ctx);
      ctx.Pop();
      bool replaced = false;
      for (auto& e : out.Entries) {
        if (e.first == m.Name) {
          e.second = std::move(value);
          replaced = true;
          break;
        }
      }
      if (!replaced) out.Entries.emplace_back(m.Name, std::move(value));
    }
    return out;
  }
  static std::size_t SizeHint(const OrderedMap<V>& m) {
    std::size_t n = 2;
    for (const auto& [k, v] : m.Entries) n += k.size() + 4 + JsonCodec<V>::SizeHint(v);
    return n;
  }
  static void Describe(std::string& out, const OrderedMap<V>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : m.Entries) {
      if (!first) out += ", ";
      first = false;
      out += k;
      out += " = ";
      JsonCodec<V>::Describe(out, v);
    }
    out += '}';
  }
};

// ---- enumerations ------------------------------------------------------------------------------------

template <JsonEnum E>
struct JsonCodec<E> {
  using Names = JsonEnumNames<E>;
  using Underlying = std::underlying_type_t<E>;
  static constexpr std::string_view Name = Names::TypeName;

  static void Write(JsonWriter& w, E v, const JsonSerializerOptions&) {
    for (const auto& [name, value] : Names::Names) {
      if (value == v) {
        w.String(name);
        return;
      }
    }
    w.Int64(static_cast<std::int64_t>(static_cast<Underlying>(v)));
  }
  static E Read(const JsonValue& v, ReadContext& ctx) {
    if (v.IsNumber()) {
      return static_cast<E>(ReadInteger(v, ctx, std::numeric_limits<Underlying>::min(),
                                        std::numeric_limits<Underlying>::max(),
                                        "a member name or an integer"));
    }
    if (!v.IsString()) ctx.FailKind("a member name or an integer", v);
    std::string_view text = v.AsString();
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    for (const auto& [name, value] : Names::Names) {
      if (EqualsIgnoreAsciiCase(name, text)) return value;
    }
    if (IsJsonIntegerText(text)) {
      return static_cast<E>(
          ReadInteger(JsonValue(JsonNumber{std::string(text)}), ctx, std::numeric_limits<Underlying>::min(),
                      std::numeric_limits<Underlying>::max(), "a member name or an integer"));
    }
    ctx.Fail("the text names no member of " + std::string(Names::TypeName));
  }
  static std::size_t SizeHint(E) noexcept { return 16; }
  static void Describe(std::string& out, E v) {
    for (const auto& [name, value] : Names::Names) {
      if (value == v) {
        out += name;
        return;
      }
    }
    out += std::to_string(static_cast<std::int64_t>(static_cast<Underlying>(v)));
  }
};

// ---- records -----------------------------------------------------------------------------------------

namespace detail {

template <class M>
bool IsNullValue(const M& v) {
  if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (std::same_as<M, JsonValue>) {
    return v.IsNull();
  } else {
    return false;
  }
}

template <class M>
M EmptyValue();

template <class T>
struct RecordEngine {
  using C = JsonContract<T>;
  using Values = typename C::Values;
  static constexpr std::size_t Count = std::tuple_size_v<std::remove_cvref_t<decltype(C::Members)>>;
  static_assert(Count <= 64, "a record may have at most 64 members");

  template <std::size_t I>
  using MemberAt = std::remove_cvref_t<std::tuple_element_t<I, std::remove_cvref_t<decltype(C::Members)>>>;

  template <std::size_t I>
  static decltype(auto) GetMember(const T& record) {
    using F = MemberAt<I>;
    if constexpr (F::IsComputed) {
      return F::Get(record);
    } else {
      return F::Get(C::GetValues(record));
    }
  }

  static constexpr std::array<std::string_view, Count> JsonNames =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, Count>{std::get<I>(C::Members).Name.Json()...};
  }
  (std::make_index_sequence<Count>{});

  static constexpr std::uint64_t RequiredMask = []<std::size_t... I>(std::index_sequence<I...>) {
    std::uint64_t mask = 0;
    ((mask |= (std::get<I>(C::Members).Options.Required ? (std::uint64_t{1} << I) : 0)), ...);
    return mask;
  }
  (std::make_index_sequence<Count>{});

  using SlotReader = void (*)(Values&, const JsonValue&, ReadContext&);

  template <std::size_t I>
  static void ReadSlot(Values& values, const JsonValue& v, ReadContext& ctx) {
    using F = MemberAt<I>;
    F::Slot(values) = JsonCodec<typename F::Type>::Read(v, ctx);
  }

  static constexpr std::array<SlotReader, Count> Readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<SlotReader, Count>{[]() -> SlotReader {
      if constexpr (MemberAt<I>::IsComputed) {
        return nullptr;
      } else {
        return &ReadSlot<I>;
      }
    }()...};
  }
  (std::make_index_sequence<Count>{});

  static int FindMember(std::string_view name, NameMatching matching) noexcept {
    for (std::size_t i = 0; i < Count; ++i) {
      if (matching == NameMatching::Exact ? JsonNames[i] == name
                                          : EqualsIgnoreAsciiCase(JsonNames[i], name)) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  static void Write(JsonWriter& w, const T& record, const JsonSerializerOptions& o) {
    w.BeginObject();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (WriteMember<I>(w, record, o), ...);
    }
    (std::make_index_sequence<Count>{});
    w.EndObject();
  }

  template <std::size_t I>
  static void WriteMember(JsonWriter& w, const T& record, const JsonSerializerOptions& o) {
    constexpr const auto& field = std::get<I>(C::Members);
    using F = MemberAt<I>;
    decltype(auto) value = GetMember<I>(record);
    if constexpr (field.Options.OmitWhenNull) {
      if (IsNullValue(value)) return;
    }
    w.EncodedKey(field.Name.QuotedJson());
    JsonCodec<typename F::Type>::Write(w, value, o);
  }

  static void ResetToEmpty(Values& values) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            using F = MemberAt<I>;
            if constexpr (!F::IsComputed) F::Slot(values) = EmptyValue<typename F::Type>();
          }(),
          ...);
    }
    (std::make_index_sequence<Count>{});
  }

  static T Read(const JsonValue& v, ReadContext& ctx) {
    const JsonObject* obj = v.IfObject();
    if (obj == nullptr) {
      if (v.IsNull()) ctx.Fail(std::string(C::TypeName) + " is a value record and cannot be null");
      ctx.FailKind("an object", v);
    }
    Values values{};
    ResetToEmpty(values);
    std::uint64_t seen = 0;
    const NameMatching matching = ctx.Options().Names;
    for (const JsonMember& m : *obj) {
      const int index = FindMember(m.Name, matching);
      if (index < 0) continue;
      seen |= std::uint64_t{1} << index;
      const SlotReader reader = Readers[static_cast<std::size_t>(index)];
      if (reader == nullptr) continue;
      ctx.PushMember(JsonNames[static_cast<std::size_t>(index)]);
      reader(values, m.Value, ctx);
      ctx.Pop();
    }
    if (const std::uint64_t missing = RequiredMask & ~seen; missing != 0) {
      std::string text = std::string(C::TypeName) + " is missing required members:";
      bool first = true;
      for (std::size_t i = 0; i < Count; ++i) {
        if (missing & (std::uint64_t{1} << i)) {
          text += first ? " " : ", ";
          text += JsonNames[i];
          first = false;
        }
      }
      ctx.Fail(text);
    }
    return C::Create(std::move(values));
  }

  static T Empty() {
    Values values{};
    ResetToEmpty(values);
    return C::Create(std::move(values));
  }

  static std::size_t SizeHint(const T& record) {
    std::size_t n = 2;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((n += std::get<I>(C::Members).Name.QuotedSize + 2 +
             JsonCodec<typename MemberAt<I>::Type>::SizeHint(GetMember<I>(record))),
       ...);
    }
    (std::make_index_sequence<Count>{});
    return n;
  }

  static void Describe(std::string& out, const T& record) {
    out += C::TypeName;
    out += " { ";
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            constexpr const auto& field = std::get<I>(C::Members);
            if (I != 0) out += ", ";
            out += field.Name.Declared;
            out += " = ";
            decltype(auto) value = GetMember<I>(record);
            if (field.Options.Secret && !IsNullValue(value)) {
              out += "***";
            } else {
              JsonCodec<typename MemberAt<I>::Type>::Describe(out, value);
            }
          }(),
          ...);
    }
    (std::make_index_sequence<Count>{});
    out += " }";
  }
};

template <class M>
M EmptyValue() {
  if constexpr (JsonRecord<M>) {
    return RecordEngine<M>::Empty();
  } else {
    return M{};
  }
}

}  // namespace detail

template <JsonRecord T>
struct JsonCodec<T> {
  static constexpr std::string_view Name = JsonContract<T>::TypeName;
  static void Write(JsonWriter& w, const T& v, const JsonSerializerOptions& o) {
    detail::RecordEngine<T>::Write(w, v, o);
  }
  static T Read(const JsonValue& v, ReadContext& ctx) { return detail::RecordEngine<T>::Read(v, ctx); }
  static std::size_t SizeHint(const T& v) { return detail::RecordEngine<T>::SizeHint(v); }
  static void Describe(std::string& out, const T& v) { detail::RecordEngine<T>::Describe(out, v); }
};

// ---- the serializer's operations ---------------------------------------------------------------------

template <class T>
concept JsonSerializable = requires {
  JsonCodec<T>::Name;
};

// A value record, or anything that is not a bare reference record (those are read as std::optional<T>,
// since null is one of their values).
template <class T>
concept JsonReadable = JsonSerializable<T> &&(!JsonRecord<T> || JsonContract<T>::Kind == RecordKind::Value);

// The JSON members of a record type, in declaration order.
template <JsonRecord T>
constexpr const std::array<std::string_view, detail::RecordEngine<T>::Count>& JsonMemberNames() {
  return detail::RecordEngine<T>::JsonNames;
}

template <JsonSerializable T>
void Serialize(const T& value, JsonWriter& writer, const JsonSerializerOptions& options = {}) {
  JsonCodec<T>::Write(writer, value, options);
}

template <JsonSerializable T>
std::string Serialize(const T& value, const JsonSerializerOptions& options = {}) {
  std::string out;
  out.reserve(JsonCodec<T>::SizeHint(value));
  JsonWriter writer(out, options.Layout);
  JsonCodec<T>::Write(writer, value, options);
  return out;
}

template <JsonSerializable T>
JsonValue ToDocument(const T& value, const JsonSerializerOptions& options = {}) {
  return ParseJson(
      Serialize(value, JsonSerializerOptions{options.Names, JsonLayout::Compact, options.MaxDepth}),
      JsonReadOptions{options.MaxDepth});
}

template <JsonReadable T>
T FromDocument(const JsonValue& document, const JsonSerializerOptions& options = {}) {
  ReadContext ctx(options, JsonCodec<T>::Name);
  return JsonCodec<T>::Read(document, ctx);
}

// The same from a document given up: its strings move into the value instead of being copied, which for a
// long list is most of the reading's time and memory. `document` is left with emptied strings.
template <JsonReadable T>
T FromDocument(JsonValue&& document, const JsonSerializerOptions& options = {}) {
  ReadContext ctx(options, JsonCodec<T>::Name);
  ctx.TakeFromDocument();
  return JsonCodec<T>::Read(document, ctx);
}

template <JsonReadable T>
T Deserialize(std::string_view utf8, const JsonSerializerOptions& options = {}) {
  return FromDocument<T>(ParseJson(utf8, JsonReadOptions{options.MaxDepth}), options);
}

// The diagnostic text: "TypeName { Member = value, ... }"; members flagged secret print `***`.
template <JsonSerializable T>
std::string ToDiagnosticString(const T& value) {
  std::string out;
  JsonCodec<T>::Describe(out, value);
  return out;
}

}  // namespace morvantel::platform::json

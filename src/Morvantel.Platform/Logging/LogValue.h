#pragma once
// A log argument captured without copying or allocating: numbers by value, text as a view, anything else as a
// pointer plus a formatting function. It refers to the caller's argument and lives only during the log call.
//
// How values render:
//   bool -> "True" / "False"; integers and floating-point numbers -> shortest form ("1", "2.5");
//   text (std::string, std::string_view, const char*, char arrays, char) -> as is; a null const char* ->
//   "(null)"; std::optional<T> -> its value, or "(null)" when empty; std::filesystem::path (anything with
//   native() and string()) -> string(); a type with an ADL-found `ToLogString(const T&)` returning text ->
//   that text; other types -> their fmt formatter; enums without either -> the underlying number.
// Anything else fails to compile.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/core.h>

namespace morvantel::platform::logging {

class LogValue {
 public:
  // Appends the value's text to `out`, honouring `spec` where it knows how (may throw; the facade catches).
  using FormatFunction = void (*)(const void* object, std::string_view spec, std::string& out);

  enum class Kind : std::uint8_t { Null, Bool, Signed, Unsigned, Double, Text, Custom };

  constexpr LogValue() noexcept : kind_(Kind::Null), signed_(0) {}
  static constexpr LogValue FromBool(bool v) noexcept {
    LogValue r;
    r.kind_ = Kind::Bool;
    r.bool_ = v;
    return r;
  }
  static constexpr LogValue FromSigned(long long v) noexcept {
    LogValue r;
    r.kind_ = Kind::Signed;
    r.signed_ = v;
    return r;
  }
  static constexpr LogValue FromUnsigned(unsigned long long v) noexcept {
    LogValue r;
    r.kind_ = Kind::Unsigned;
    r.unsigned_ = v;
    return r;
  }
  static constexpr LogValue FromDouble(double v) noexcept {
    LogValue r;
    r.kind_ = Kind::Double;
    r.double_ = v;
    return r;
  }
  static constexpr LogValue FromText(std::string_view v) noexcept {
    LogValue r;
    r.kind_ = Kind::Text;
    r.text_ = {v.data(), v.size()};
    return r;
  }
  static constexpr LogValue FromCustom(const void* object, FormatFunction format) noexcept {
    LogValue r;
    r.kind_ = Kind::Custom;
    r.custom_ = {object, format};
    return r;
  }

  Kind GetKind() const noexcept { return kind_; }
  bool AsBool() const noexcept { return bool_; }
  long long AsSigned() const noexcept { return signed_; }
  unsigned long long AsUnsigned() const noexcept { return unsigned_; }
  double AsDouble() const noexcept { return double_; }
  std::string_view AsText() const noexcept { return {text_.data, text_.size}; }

  // Appends the rendered value; `spec` is the part after ':' of a placeholder ("F1"), see MessageTemplate.h.
  // An unknown or unsuitable spec falls back to the default rendering. May throw std::bad_alloc.
  void AppendTo(std::string& out, std::string_view spec = {}) const;

 private:
  struct Text {
    const char* data;
    std::size_t size;
  };
  struct Custom {
    const void* object;
    FormatFunction format;
  };
  Kind kind_;
  union {
    bool bool_;
    long long signed_;
    unsigned long long unsigned_;
    double double_;
    Text text_;
    Custom custom_;
  };
};

template <typename T>
constexpr LogValue MakeLogValue(const T& value) noexcept;

namespace detail {

template <typename>
inline constexpr bool kAlwaysFalse = false;

template <typename T>
void AppendToLogString(std::string& out, const T& text) {
  out.append(std::string_view(text));
}

template <typename U>
void FormatCustom(const void* object, std::string_view spec, std::string& out) {
  const U& value = *static_cast<const U*>(object);
  if constexpr (requires { ToLogString(value); }) {
    AppendToLogString(out, ToLogString(value));
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    if (value.has_value()) {
      MakeLogValue(*value).AppendTo(out, spec);
    } else {
      out.append("(null)");
    }
  } else if constexpr (requires {
                         value.native();
                         value.string();
                       }) {
    out.append(value.string());
  } else if constexpr (fmt::is_formattable<U>::value) {
    if (!spec.empty()) {
      const std::size_t start = out.size();
      try {
        std::string format = "{:";
        format.append(spec).append("}");
        fmt::format_to(std::back_inserter(out), fmt::runtime(format), value);
        return;
      } catch (const std::runtime_error&) {  // fmt::format_error
        // a template format fmt does not know ("F1" on a custom type): render the default form below
        out.resize(start);
      }
    }
    fmt::format_to(std::back_inserter(out), "{}", value);
  } else if constexpr (std::is_enum_v<U>) {
    MakeLogValue(static_cast<std::underlying_type_t<U>>(value)).AppendTo(out, spec);
  } else {
    static_assert(
        kAlwaysFalse<U>,
        "this type cannot be a log argument: give it an ADL ToLogString(const T&) or an fmt formatter");
  }
}

}  // namespace detail

template <typename T>
constexpr LogValue MakeLogValue(const T& value) noexcept {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return LogValue::FromBool(value);
  } else if constexpr (std::is_same_v<U, char>) {
    return LogValue::FromText(std::string_view(&value, 1));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return LogValue::FromSigned(value);
  } else if constexpr (std::is_integral_v<U>) {
    return LogValue::FromUnsigned(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    return LogValue::FromDouble(static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return LogValue();
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return value == nullptr ? LogValue() : LogValue::FromText(std::string_view(value));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return LogValue::FromText(std::string_view(value));
  } else {
    return LogValue::FromCustom(&value, &detail::FormatCustom<U>);
  }
}

}  // namespace morvantel::platform::logging

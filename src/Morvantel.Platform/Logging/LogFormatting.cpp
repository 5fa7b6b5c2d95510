/*
 * Builds the pieces of log text that every sink shares: escaped values, local timestamps and error
 * descriptions. AppendLogEscaped does the escaping in one pass, and NeedsLogEscaping uses the same
 * byte tests. FormatErrorText walks an exception and its nested chain through AppendError, which
 * names each type through Demangle and escapes each what().
 */
#include "Morvantel.Platform/Logging/LogFormatting.h"

#include <cxxabi.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>
#include <typeinfo>

#include <fmt/format.h>

namespace morvantel::platform::logging {
namespace {

// Turns a typeid name into readable text, keeping the raw name when demangling fails. The buffer
// comes from malloc inside __cxa_demangle, hence std::free as the deleter.
std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                              std::free);
  std::string text = status == 0 && name ? std::string(name.get()) : std::string(mangled);
  // std::throw_with_nested throws libstdc++'s wrapper type; name the exception the code threw.
  constexpr std::string_view kWrapper = "std::_Nested_exception<";
  // For example "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error".
  if (text.starts_with(kWrapper) && text.ends_with('>'))
    text = text.substr(kWrapper.size(), text.size() - kWrapper.size() - 1);
  return text;
}

// The second byte of a C1 control in UTF-8, after 0xC2.
bool IsC1Tail(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  // Bytes C2 80 to C2 9F encode U+0080 to U+009F, so this tail byte equals the code point.
  return byte >= 0x80 && byte <= 0x9F;
}

bool IsC0OrDelete(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

void AppendError(std::string& out, const std::exception& error, int depth) {
  out.append(Demangle(typeid(error).name())).append(": ");
  AppendLogEscaped(out, error.what());
  if (depth >= 16) return;  // a nesting this deep is a loop in the making; stop
  try {
    // This throws only when error also derives from std::nested_exception; otherwise nothing is
    // thrown and the chain ends here.
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    out.append("\n ---> ");
    AppendError(out, inner, depth + 1);
  } catch (...) {
    out.append("\n ---> unknown exception");
  }
}

}  // namespace

bool NeedsLogEscaping(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsC0OrDelete(text[i])) return true;
    // A lone 0xC2 as the last byte is not a C1 control and is left alone, as in AppendLogEscaped.
    if (text[i] == '\xC2' && i + 1 < text.size() && IsC1Tail(text[i + 1])) return true;
  }
  return false;
}

void AppendLogEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto appendUnicode = [&out](unsigned char code) {
    const char escape[] = {'\\', 'u', '0', '0', kHex[code >> 4], kHex[code & 0xF]};
    out.append(escape, sizeof escape);
  };
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool c1 = c == '\xC2' && i + 1 < text.size() && IsC1Tail(text[i + 1]);
    if (!c1 && !IsC0OrDelete(c)) continue;
    out.append(text.substr(plain, i - plain));
    if (c1) {
      appendUnicode(static_cast<unsigned char>(text[++i]));
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else {
      appendUnicode(static_cast<unsigned char>(c));
    }
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

std::string LogEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendLogEscaped(out, text);
  return out;
}

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Flooring rather than truncating keeps the milliseconds in 0..999 for times before the epoch;
  // 12.345 s gives 12 s and 345.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto millis = duration_cast<milliseconds>(time - seconds).count();
  const std::time_t whole = system_clock::to_time_t(seconds);
  std::tm local{};
  if (localtime_r(&whole, &local) == nullptr) return "0000-00-00 00:00:00.000";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
}

std::string FormatErrorText(const std::exception& error) {
  std::string out;
  AppendError(out, error, 0);
  return out;
}

std::string FormatErrorText(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    // Rethrowing recovers the object's dynamic type for the std::exception overload.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return FormatErrorText(e);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace morvantel::platform::logging

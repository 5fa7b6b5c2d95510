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

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                              std::free);
  std::string text = status == 0 && name ? std::string(name.get()) : std::string(mangled);
  // std::throw_with_nested throws libstdc++'s wrapper type; name the exception the code threw.
  constexpr std::string_view kWrapper = "std::_Nested_exception<";
  if (text.starts_with(kWrapper) && text.ends_with('>'))
    text = text.substr(kWrapper.size(), text.size() - kWrapper.size() - 1);
  return text;
}

void AppendError(std::string& out, const std::exception& error, int depth) {
  out.append(Demangle(typeid(error).name())).append(": ").append(error.what());
  if (depth >= 16) return;  // a nesting this deep is a loop in the making; stop
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    out.append("\n ---> ");
    AppendError(out, inner, depth + 1);
  } catch (...) {
    out.append("\n ---> unknown exception");
  }
}

}  // namespace

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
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
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return FormatErrorText(e);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace morvantel::platform::logging

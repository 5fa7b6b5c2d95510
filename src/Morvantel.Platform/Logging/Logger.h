#pragma once
// A logger of one category, handed out by `LoggerFactory::CreateLogger`. Cheap to copy (one shared pointer);
// every copy keeps the factory's sinks alive. A default-constructed Logger is disabled for every level.
//
//   logger.Log(LogLevel::Warning, "Attempt {Attempt} failed, retrying in {Delay}s", attempt, delay);
//   logger.Log(LogLevel::Error, "Failed to launch agent {AgentId}", std::current_exception(), agentId);
//   logger.Warning("Failed to clean up {Path}", error, path);   // the same, through a per-level shorthand
//
// An error to attach goes first among the arguments: a std::exception_ptr, any std::exception, or an
// `AttachedError` (which can also carry a ready text). It fills no placeholder.
//
// Logging methods (named Log...) are declared once, in one line each:
//
//   MORVANTEL_LOG_METHOD(LogDaemonStarting, Information,
//                        "morvantel daemon '{Name}' starting, connecting to {ServerUrl}",
//                        std::string_view, std::string_view);
//   ...
//   LogDaemonStarting(logger, name, serverUrl);        // event "LogDaemonStarting", id 493241027
//   LogAgentFailed(logger, std::current_exception(), agentId);   // optional error before the arguments
//
// Declare text parameters as std::string_view (not std::string) so that a disabled call converts nothing.
//
// Promises: a call whose level is disabled only loads one atomic and returns: it neither formats nor
// allocates (the arguments are taken by reference). A log call never throws: formatting and sink failures are
// caught and the entry (or that sink's copy of it) is dropped. Thread-safe: any thread may log through any
// copy.

#include <array>
#include <atomic>
#include <concepts>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "Morvantel.Platform/Logging/LogEvent.h"
#include "Morvantel.Platform/Logging/LogLevel.h"
#include "Morvantel.Platform/Logging/LogValue.h"

namespace morvantel::platform::logging {

// An error attached to an entry. Refers to (does not copy) a std::exception or a text; copies an
// exception_ptr.
class AttachedError {
 public:
  AttachedError(std::exception_ptr error) noexcept
      : pointer_(std::move(error)) {}                                          // NOLINT: implicit on purpose
  AttachedError(const std::exception& error) noexcept : exception_(&error) {}  // NOLINT
  // An error already turned into text (for example one received from a child process); its control
  // characters are escaped as a value's are, so it stays on one line.
  static AttachedError FromText(std::string_view text) noexcept {
    AttachedError e;
    e.text_ = text;
    return e;
  }

  // The full text as sinks receive it (see FormatErrorText); "" when nothing is attached.
  std::string Text() const;

 private:
  AttachedError() noexcept = default;
  std::exception_ptr pointer_;
  const std::exception* exception_ = nullptr;
  std::string_view text_;
};

namespace detail {

struct LoggerShared;  // the factory's state: minimum level and sinks (LoggerFactory.cpp)

struct LoggerCore {
  const std::atomic<int>* Threshold;  // lowest enabled level; points into *Shared
  std::shared_ptr<LoggerShared> Shared;
  std::string Category;
};

template <typename T>
concept ErrorArgument = std::same_as<std::remove_cvref_t<T>, std::exception_ptr> ||
    std::same_as<std::remove_cvref_t<T>, AttachedError> ||
    std::derived_from<std::remove_cvref_t<T>, std::exception>;

}  // namespace detail

class Logger {
 public:
  Logger() noexcept = default;  // disabled for every level, writes nowhere

  // True when an entry of `level` would reach at least one sink. One relaxed atomic load.
  bool IsEnabled(LogLevel level) const noexcept {
    return core_ != nullptr && static_cast<int>(level) >= core_->Threshold->load(std::memory_order_relaxed);
  }

  // The category ("morvantel.Daemon"); empty for a default-constructed logger.
  std::string_view Category() const noexcept;

  // A declared event; `args` may start with an error (see above).
  template <typename... Args>
  void Log(const LogEvent& event, const Args&... args) const noexcept {
    if (!IsEnabled(event.Level)) return;
    Dispatch(event, args...);
  }

  // A plain template without an event name (event id 0).
  template <typename... Args>
  void Log(LogLevel level, std::string_view messageTemplate, const Args&... args) const noexcept {
    if (!IsEnabled(level)) return;
    Dispatch(LogEvent(level, {}, messageTemplate), args...);
  }

  template <typename... Args>
  void Trace(std::string_view messageTemplate, const Args&... args) const noexcept {
    Log(LogLevel::Trace, messageTemplate, args...);
  }
  template <typename... Args>
  void Debug(std::string_view messageTemplate, const Args&... args) const noexcept {
    Log(LogLevel::Debug, messageTemplate, args...);
  }
  template <typename... Args>
  void Information(std::string_view messageTemplate, const Args&... args) const noexcept {
    Log(LogLevel::Information, messageTemplate, args...);
  }
  template <typename... Args>
  void Warning(std::string_view messageTemplate, const Args&... args) const noexcept {
    Log(LogLevel::Warning, messageTemplate, args...);
  }
  template <typename... Args>
  void Error(std::string_view messageTemplate, const Args&... args) const noexcept {
    Log(LogLevel::Error, messageTemplate, args...);
  }
  template <typename... Args>
  void Critical(std::string_view messageTemplate, const Args&... args) const noexcept {
    Log(LogLevel::Critical, messageTemplate, args...);
  }

 private:
  friend class LoggerFactory;
  explicit Logger(std::shared_ptr<const detail::LoggerCore> core) noexcept : core_(std::move(core)) {}

  template <typename... Args>
  void Dispatch(const LogEvent& event, const Args&... args) const noexcept {
    const std::array<LogValue, sizeof...(Args)> values{MakeLogValue(args)...};
    Write(event, nullptr, values);
  }
  template <detail::ErrorArgument E, typename... Args>
  void Dispatch(const LogEvent& event, const E& error, const Args&... args) const noexcept {
    const AttachedError attached(error);
    const std::array<LogValue, sizeof...(Args)> values{MakeLogValue(args)...};
    Write(event, &attached, values);
  }

  // Renders and fans out; catches everything.
  void Write(const LogEvent& event, const AttachedError* error,
             std::span<const LogValue> values) const noexcept;

  std::shared_ptr<const detail::LoggerCore> core_;
};

// A logging method: a LogEvent whose call operator takes the logger and exactly the declared parameters
// (optionally preceded by an error). See MORVANTEL_LOG_METHOD.
template <typename... Params>
struct LogMethod : LogEvent {
  using LogEvent::LogEvent;

  void operator()(const Logger& logger, const Params&... args) const noexcept { logger.Log(*this, args...); }

  template <detail::ErrorArgument E>
  void operator()(const Logger& logger, const E& error, const Params&... args) const noexcept {
    logger.Log(*this, error, args...);
  }
};

}  // namespace morvantel::platform::logging

// Declares, at namespace scope, the logging method `name` (also its event name) at `level` (a LogLevel
// member name) with its template and parameter types. Inside a class write the same by hand:
//   static constexpr LogMethod<std::string_view> LogStopping{LogLevel::Information, "LogStopping", "..."};
#define MORVANTEL_LOG_METHOD(name, level, messageTemplate, ...)                  \
  inline constexpr ::morvantel::platform::logging::LogMethod<__VA_ARGS__> name { \
    ::morvantel::platform::logging::LogLevel::level, #name, messageTemplate      \
  }

/*
 * Records log entries for tests and lets them query what was logged. Write turns each platform
 * entry into an owned CapturedLogEntry, appends it to entries_ under mutex_ and wakes anyone in
 * WaitFor. Every query takes the same mutex and returns copies, so results stay valid while other
 * threads keep logging. CapturedLogs wires one sink into its own LoggerFactory. The level passed
 * to CapturedLogs goes to the factory, while the sink keeps its default of Trace.
 */
#include "Support/CapturingLogSink.h"

#include <algorithm>

namespace morvantel::testing {

using platform::logging::LogLevel;

// Scans linearly and returns the first match, so with duplicate names the earliest argument wins.
std::optional<std::string> CapturedLogEntry::Argument(std::string_view name) const {
  for (const auto& [argumentName, value] : Arguments) {
    if (argumentName == name) return value;
  }
  return std::nullopt;
}

CapturingLogSink::CapturingLogSink(LogLevel minimumLevel) : minimumLevel_(minimumLevel) {}

void CapturingLogSink::Write(const platform::logging::LogEntry& entry) {
  // The copy is built before locking, so the lock is held only for the push.
  CapturedLogEntry copy;
  copy.Timestamp = entry.Timestamp;
  copy.Level = entry.Level;
  copy.Category = std::string(entry.Category);
  copy.EventId = entry.EventId;
  copy.EventName = std::string(entry.EventName);
  copy.Template = std::string(entry.Template);
  copy.Message = entry.Message;
  for (const auto& argument : entry.Arguments)
    copy.Arguments.emplace_back(std::string(argument.Name), argument.Value);
  copy.Exception = entry.Exception;
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(copy));
  }
  // Notifies after the lock is released, so woken waiters can take the mutex at once.
  changed_.notify_all();
}

std::vector<CapturedLogEntry> CapturingLogSink::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t CapturingLogSink::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::string> CapturingLogSink::Messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> messages;
  for (const auto& entry : entries_) messages.push_back(entry.Message);
  return messages;
}

bool CapturingLogSink::ContainsMessage(std::string_view part) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const CapturedLogEntry& e) { return e.Message.find(part) != std::string::npos; });
}

std::vector<CapturedLogEntry> CapturingLogSink::WithEvent(std::string_view eventName) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedLogEntry> found;
  for (const auto& entry : entries_) {
    if (entry.EventName == eventName) found.push_back(entry);
  }
  return found;
}

std::vector<CapturedLogEntry> CapturingLogSink::AtLevel(LogLevel level) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedLogEntry> found;
  for (const auto& entry : entries_) {
    if (entry.Level == level) found.push_back(entry);
  }
  return found;
}

std::optional<CapturedLogEntry> CapturingLogSink::WaitFor(
    const std::function<bool(const CapturedLogEntry&)>& predicate, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::size_t checked = 0;
  std::optional<CapturedLogEntry> found;
  // The predicate runs before any waiting, so entries already recorded are found without blocking.
  // checked keeps its place across wake-ups, so each entry is tested once.
  changed_.wait_for(lock, timeout, [&] {
    // Clear can shrink entries_ below checked, and the scan then restarts at 0.
    if (checked > entries_.size()) checked = 0;  // cleared meanwhile
    for (; checked < entries_.size(); ++checked) {
      if (predicate(entries_[checked])) {
        found = entries_[checked];
        return true;
      }
    }
    return false;
  });
  // On time-out found is still empty, so the caller gets nothing.
  return found;
}

void CapturingLogSink::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

CapturedLogs::CapturedLogs(LogLevel minimumLevel)
    : sink_(std::make_shared<CapturingLogSink>()), factory_(minimumLevel) {
  factory_.AddSink(sink_);
}

}  // namespace morvantel::testing

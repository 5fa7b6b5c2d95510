#include "Morvantel.Platform/Logging/Logger.h"

#include <chrono>

#include "Morvantel.Platform/Logging/LogEntry.h"
#include "Morvantel.Platform/Logging/LogFormatting.h"
#include "Morvantel.Platform/Logging/LoggerShared.h"
#include "Morvantel.Platform/Logging/MessageTemplate.h"

namespace morvantel::platform::logging {

std::string AttachedError::Text() const {
  if (pointer_) return FormatErrorText(pointer_);
  if (exception_ != nullptr) return FormatErrorText(*exception_);
  return LogEscaped(text_);
}

std::string_view Logger::Category() const noexcept {
  return core_ == nullptr ? std::string_view() : std::string_view(core_->Category);
}

void Logger::Write(const LogEvent& event, const AttachedError* error,
                   std::span<const LogValue> values) const noexcept {
  try {
    const std::shared_ptr<const detail::SinkList> sinks = core_->Shared->Snapshot();
    LogEntry entry;
    entry.Timestamp = std::chrono::system_clock::now();
    entry.Level = event.Level;
    entry.Category = core_->Category;
    entry.EventId = event.Id;
    entry.EventName = event.Name;
    entry.Template = event.Template;
    RenderMessageTemplate(event.Template, values, entry.Message, &entry.Arguments);
    if (error != nullptr) entry.Exception = error->Text();
    for (const auto& slot : *sinks) {
      if (static_cast<int>(entry.Level) < static_cast<int>(slot.Minimum)) continue;
      try {
        slot.Sink->Write(entry);
      } catch (...) {
        // A failing sink loses this entry; the other sinks still get it and the caller never sees the
        // failure.
      }
    }
  } catch (...) {
    // Out of memory while building the entry: the entry is lost, the caller goes on.
  }
}

}  // namespace morvantel::platform::logging

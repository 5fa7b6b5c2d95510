/*
 * Owns the LoggerShared state that every created Logger also holds. It keeps Threshold at the
 * higher of the factory minimum and the lowest sink minimum, so loggers can test a level with one
 * atomic load.
 */
#include "Morvantel.Platform/Logging/LoggerFactory.h"

#include <string>

#include "Morvantel.Platform/Logging/LoggerShared.h"

namespace morvantel::platform::logging {

LoggerFactory::LoggerFactory(LogLevel minimumLevel) : shared_(std::make_shared<detail::LoggerShared>()) {
  SetMinimumLevel(minimumLevel);
}

LoggerFactory::~LoggerFactory() = default;

void LoggerFactory::SetMinimumLevel(LogLevel level) {
  std::lock_guard lock(shared_->Mutex);
  shared_->Minimum = level;
  shared_->RecomputeThreshold();
}

LogLevel LoggerFactory::MinimumLevel() const noexcept {
  std::lock_guard lock(shared_->Mutex);
  return shared_->Minimum;
}

void LoggerFactory::AddSink(std::shared_ptr<ILogSink> sink) {
  if (sink == nullptr) return;
  const LogLevel sinkMinimum = sink->MinimumLevel();
  std::lock_guard lock(shared_->Mutex);
  // Copy-on-write: Write calls holding an earlier snapshot keep iterating the old list untouched.
  auto sinks = std::make_shared<detail::SinkList>(*shared_->Sinks);
  sinks->push_back(detail::SinkSlot{std::move(sink), sinkMinimum});
  shared_->Sinks = std::move(sinks);
  // A factory minimum of Information and a Debug sink give max(1, 2) = 2.
  shared_->RecomputeThreshold();
}

void LoggerFactory::ClearSinks() {
  std::lock_guard lock(shared_->Mutex);
  shared_->Sinks = std::make_shared<const detail::SinkList>();
  shared_->RecomputeThreshold();
}

Logger LoggerFactory::CreateLogger(std::string_view category) const {
  auto core = std::make_shared<detail::LoggerCore>();
  // The pointer stays valid because the core also holds shared_.
  core->Threshold = &shared_->Threshold;
  core->Shared = shared_;
  core->Category = std::string(category);
  return Logger(std::move(core));
}

}  // namespace morvantel::platform::logging

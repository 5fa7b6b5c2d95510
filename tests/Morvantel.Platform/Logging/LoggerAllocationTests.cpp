// Proves that a disabled log call allocates nothing. This file replaces the global operator new of the
// Logging test program with one that counts the allocations made on the current thread while counting is
// switched on.
#include "Morvantel.Platform/Logging/Logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "Morvantel.Platform/Logging/LoggerFactory.h"
#include "Support/CapturingLogSink.h"

namespace {
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
}  // namespace

// GCC sees malloc inside operator new and free inside operator delete and calls them mismatched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (tCounting) ++tAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (tCounting) ++tAllocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace morvantel::platform::logging {

MORVANTEL_LOG_METHOD(LogAgentSpawned, Debug, "Agent {AgentId} spawned (PID={Pid}, worktree={Worktree})",
                     std::string_view, int, std::string_view);

namespace {

long AllocationsOf(const auto& action) {
  tAllocations = 0;
  tCounting = true;
  action();
  tCounting = false;
  return tAllocations;
}

TEST(LoggerAllocation, DisabledCallsAllocateNothing) {
  testing::CapturedLogs logs(LogLevel::Information);
  const Logger logger = logs.CreateLogger("morvantel.Daemon");
  const std::string longText(1000, 'x');  // would not fit any small-string buffer
  const std::exception_ptr error = std::make_exception_ptr(std::runtime_error("boom"));

  const long disabled = AllocationsOf([&] {
    for (int i = 0; i < 100; ++i) {
      logger.Debug("Agent {AgentId} output {Text} {Seconds:F1}", longText, longText, 1.5);
      logger.Trace("Failed {Path}", error, longText);
      LogAgentSpawned(logger, longText, 42, longText);
      LogAgentSpawned(logger, error, longText, 42, longText);
    }
  });
  EXPECT_EQ(disabled, 0);

  // The counter does count: an enabled call allocates (message, entry, the sink's copy).
  const long enabled = AllocationsOf([&] { logger.Information("Agent {AgentId}", longText); });
  EXPECT_GT(enabled, 0);
  EXPECT_EQ(logs.Sink().Count(), 1u);
}

}  // namespace
}  // namespace morvantel::platform::logging

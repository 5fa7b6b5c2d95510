#pragma once
// Time as the daemon's logic sees it, injectable so tests control what "now" is. Every delay of the
// system's own rules lives in a per-component `Timings` struct whose defaults are the real values;
// tests pass shorter ones.

#include <chrono>

namespace morvantel::platform {

class IClock {
 public:
  virtual ~IClock() = default;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  virtual std::chrono::system_clock::time_point UtcNow() const = 0;
};

class SystemClock final : public IClock {
 public:
  static const SystemClock& Instance();
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point UtcNow() const override { return std::chrono::system_clock::now(); }
};

// A clock that moves only when told to.
class ManualClock final : public IClock {
 public:
  ManualClock() : steady_(std::chrono::steady_clock::now()), utc_(std::chrono::system_clock::now()) {}
  std::chrono::steady_clock::time_point SteadyNow() const override { return steady_; }
  std::chrono::system_clock::time_point UtcNow() const override { return utc_; }
  void Advance(std::chrono::nanoseconds by) {
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  void SetUtc(std::chrono::system_clock::time_point utc) { utc_ = utc; }

 private:
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point utc_;
};

}  // namespace morvantel::platform

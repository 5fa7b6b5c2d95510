#pragma once
// Sets or unsets one environment variable for the life of the guard, then puts back what was there.

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace morvantel::core::testing {

class EnvironmentGuard {
 public:
  EnvironmentGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Apply(value);
  }
  ~EnvironmentGuard() { Apply(old_); }
  EnvironmentGuard(const EnvironmentGuard&) = delete;
  EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

  void Set(const std::optional<std::string>& value) { Apply(value); }

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace morvantel::core::testing

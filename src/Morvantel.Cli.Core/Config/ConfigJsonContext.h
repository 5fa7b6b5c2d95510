#pragma once
// The JSON contracts that read a version-1 profiles file: names fixed per member and matched exactly, nulls
// written, compact. Only these types are listed; asking for any other does not compile.

#include <cstdint>
#include <optional>
#include <string>

#include "Morvantel.Cli.Core/Config/DaemonSettings.h"
#include "Morvantel.Cli.Core/Config/MorvantelConfig.h"
#include "Morvantel.Cli.Core/Config/Profile.h"
#include "Morvantel.Platform/Json/JsonTypeInfo.h"

namespace morvantel::core {

class ConfigJsonContext {
 public:
  // The shared instance, made on first use (thread-safe); its options never change afterwards.
  static const ConfigJsonContext& Default();

  const platform::json::JsonSerializerOptions& Options() const noexcept { return options_; }

  platform::json::JsonTypeInfo<std::optional<core::MorvantelConfig>> MorvantelConfig() const noexcept {
    return {"MorvantelConfig", options_};
  }
  platform::json::JsonTypeInfo<std::optional<core::DaemonSettings>> DaemonSettings() const noexcept {
    return {"DaemonSettings", options_};
  }
  platform::json::JsonTypeInfo<bool> Boolean() const noexcept { return {"Boolean", options_}; }
  platform::json::JsonTypeInfo<std::int32_t> Int32() const noexcept { return {"Int32", options_}; }
  platform::json::JsonTypeInfo<std::optional<std::string>> String() const noexcept {
    return {"String", options_};
  }
  platform::json::JsonTypeInfo<TextList> ListString() const noexcept { return {"ListString", options_}; }

 private:
  ConfigJsonContext() = default;
  const platform::json::JsonSerializerOptions options_{};
};

}  // namespace morvantel::core

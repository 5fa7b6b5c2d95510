// Any bytes through the strict JSON reader. Beyond not crashing: whatever it accepts must read back the
// same after the writer has written it, in both layouts, because the daemon writes back documents it
// has read (token files, records) and must not change them on the way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace json = morvantel::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::JsonValue value;
  try {
    value = json::ParseJson(text);
  } catch (const morvantel::platform::JsonError&) {
    return 0;
  }
  // A JsonError from here on is a fault: the writer wrote something its own reader refuses.
  for (const json::JsonLayout layout : {json::JsonLayout::Compact, json::JsonLayout::Indented}) {
    const std::string written = json::WriteJson(value, layout);
    MORVANTEL_INVARIANT(json::ParseJson(written) == value);
  }
  return 0;
}

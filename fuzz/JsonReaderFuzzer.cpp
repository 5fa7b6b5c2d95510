// Any bytes through the strict JSON reader. Beyond not crashing: whatever it accepts must read back the
// same after the writer has written it, in both layouts, because the daemon writes back documents it
// has read (token files, records) and must not change them on the way. The reading that takes lone
// surrogate escapes as U+FFFD (hub records) must agree with the strict one wherever that one accepts, and
// what it reads must be written as text the strict reader accepts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"

namespace json = morvantel::platform::json;

namespace {

void CheckLenientReading(std::string_view text, const json::JsonValue* strict) {
  json::JsonValue value;
  try {
    value = json::ParseJson(text, json::JsonReadOptions{.ReplaceLoneSurrogates = true});
  } catch (const morvantel::platform::JsonError&) {
    MORVANTEL_INVARIANT(strict == nullptr);
    return;
  }
  if (strict != nullptr) MORVANTEL_INVARIANT(value == *strict);
  MORVANTEL_INVARIANT(json::ParseJson(json::WriteJson(value)) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::JsonValue value;
  try {
    value = json::ParseJson(text);
  } catch (const morvantel::platform::JsonError&) {
    CheckLenientReading(text, nullptr);
    return 0;
  }
  CheckLenientReading(text, &value);
  // A JsonError from here on is a fault: the writer wrote something its own reader refuses.
  for (const json::JsonLayout layout : {json::JsonLayout::Compact, json::JsonLayout::Indented}) {
    const std::string written = json::WriteJson(value, layout);
    MORVANTEL_INVARIANT(json::ParseJson(written) == value);
  }
  return 0;
}

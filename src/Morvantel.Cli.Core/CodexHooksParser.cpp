/*
 * Walks a hooks document event by event, then each event's entries and their hook objects,
 * stopping at the first hook whose command holds the tool's hook command. A JsonError raised by
 * the entry check for a malformed entry or hook passes out through HasMorvantelHooksFor unchanged.
 */
#include "Morvantel.Cli.Core/CodexHooksParser.h"

#include <string_view>

#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::core {
namespace {

using platform::json::JsonValue;

constexpr std::string_view kHookCommand = "morvantel codex-hook";

}  // namespace

bool CodexHooksParser::HasMorvantelHooksFor(const platform::json::JsonObject& root,
                                            std::span<const std::string> events) {
  const JsonValue* hooks = root.Find("hooks");
  // Without a "hooks" object nothing is installed; with one, an empty `events` gives true because
  // the loop never runs.
  if (hooks == nullptr || !hooks->IsObject()) return false;
  for (const std::string& event : events) {
    const JsonValue* entries = hooks->AsObject().Find(event);
    // A single event with no entry array fails the whole check at once, whatever the other events
    // hold.
    if (entries == nullptr || !entries->IsArray()) return false;
    bool found = false;
    for (const JsonValue& entry : entries->AsArray()) {
      if (EntryReferencesMorvantelCodexHook(entry)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool CodexHooksParser::EntryReferencesMorvantelCodexHook(const JsonValue& entry) {
  if (entry.IsNull()) return false;
  if (!entry.IsObject()) throw platform::JsonError("A hooks entry is not an object.");
  const JsonValue* hooks = entry.AsObject().Find("hooks");
  if (hooks == nullptr || !hooks->IsArray()) return false;
  for (const JsonValue& hook : hooks->AsArray()) {
    if (hook.IsNull()) continue;
    if (!hook.IsObject()) throw platform::JsonError("A hook is not an object.");
    const JsonValue* command = hook.AsObject().Find("command");
    // A substring match, so "/usr/bin/morvantel codex-hook --quiet" counts as well.
    if (command != nullptr && command->IsString() &&
        command->AsString().find(kHookCommand) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace morvantel::core

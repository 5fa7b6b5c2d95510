#pragma once
// Whether a Codex hooks document carries the tool's own hook command for given events, so that a Codex
// agent reports its sessions and asks the permission bridge before it may start.
//
// The document's shape, as far as it is read: {"hooks": {"<Event>": [{"hooks": [{"command": "..."}]}]}}. An
// entry counts when one of its hook objects has a text `command` containing "morvantel codex-hook" (exact,
// case-sensitive). Null entries and null hooks are passed over; an entry or hook of any other non-object kind
// makes the document unusable: JsonError, which callers read as "not installed".

#include <span>
#include <string>

#include "Morvantel.Platform/Json/JsonValue.h"

namespace morvantel::core {

class CodexHooksParser {
 public:
  CodexHooksParser() = delete;

  // True when every event of `events` has at least one entry that runs the tool's hook command.
  static bool HasMorvantelHooksFor(const platform::json::JsonObject& root,
                                   std::span<const std::string> events);

  // True when one of the entry's hook objects runs the tool's `codex-hook` command.
  static bool EntryReferencesMorvantelCodexHook(const platform::json::JsonValue& entry);
};

}  // namespace morvantel::core

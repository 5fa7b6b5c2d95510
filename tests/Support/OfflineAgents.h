#pragma once
// The real agent programs in tests: where scripts/agents installed them, and a network with nothing but
// loopback for them to run in.

#include <filesystem>
#include <optional>
#include <string>

namespace morvantel::testing {

// The installed program `name` ("claude", "codex"), or a test failure that says how to install it.
std::optional<std::filesystem::path> AgentProgram(const std::string& name);

// Moves this process into a network namespace of its own with only loopback up, so that nothing the programs
// try can leave the machine. Each test runs in a process of its own (ctest), so this lasts for one test.
// False, with a test failure, when that cannot be done.
bool EnterOfflineNamespace();

}  // namespace morvantel::testing

#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Morvantel.Platform/Hub/HubConnection.h"
#include "Morvantel.Platform/Hub/HubProtocol.h"
#include "Morvantel.Platform/Text/Base64.h"

namespace morvantel::daemon {
namespace {

// What the contract engine writes for the record, through the general send path.
std::string ThroughTheContract(const std::string& agentId, const std::string& bytes) {
  core::TerminalOutput record({.AgentId = agentId, .Base64Data = platform::text::EncodeBase64(bytes)});
  std::string out;
  platform::hub::AppendInvocationRecord(out, std::nullopt, "SendTerminalOutput",
                                        platform::hub::HubArguments::Of(record).Json());
  return out;
}

TEST(ServerConnectionTerminalOutputTest, TheDirectRecordIsTheContractsRecordByteForByte) {
  std::string binary(4096, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  struct Case {
    std::string agentId;
    std::string bytes;
  };
  // Lengths 0 to 3 cover each padding of the Base64; ids that need escaping or repair take the string path.
  const std::vector<Case> cases{
      {"agent-1", ""},     {"agent-1", "a"},        {"agent-1", "ab"},      {"agent-1", "abc"},
      {"agent-1", binary}, {"q\"uote\\d", "x\r\n"}, {"\xC3\xA9t\xFF", "y"}, {"", "\x1B[31m"},
  };
  for (const Case& c : cases) {
    const std::span<const std::byte> bytes{reinterpret_cast<const std::byte*>(c.bytes.data()),
                                           c.bytes.size()};
    EXPECT_EQ(ServerConnection::TerminalOutputRecord(c.agentId, bytes),
              ThroughTheContract(c.agentId, c.bytes))
        << c.agentId << " / " << c.bytes.size();
  }
}

}  // namespace
}  // namespace morvantel::daemon

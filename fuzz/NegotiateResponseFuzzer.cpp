// Any bytes as the body of a negotiate answer: either a HubError (the server's own error), a
// HubProtocolError, or an answer the connection can use. Any other exception is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Morvantel.Platform/Core/Errors.h"
#include "Morvantel.Platform/Core/Invariant.h"
#include "Morvantel.Platform/Hub/HubProtocol.h"

namespace hub = morvantel::platform::hub;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    const hub::NegotiateResponse response = hub::ParseNegotiateResponse(body);
    // Without a redirect the token goes into the WebSocket URL: an empty one would connect anonymously.
    MORVANTEL_INVARIANT(response.RedirectUrl.has_value() || !response.ConnectionToken.empty());
  } catch (const hub::HubProtocolError&) {
  } catch (const morvantel::platform::HubError&) {
  }
  return 0;
}

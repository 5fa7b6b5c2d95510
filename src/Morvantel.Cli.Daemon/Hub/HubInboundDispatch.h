#pragma once
// How the server's inbound commands reach the handlers attached to the hub link (ServerConnection's
// header gives the rules: which are dropped, which answered "no handler", which run one at a time).
//
// Threading: the commands arrive on the hub link's loop; so do the handlers' calls. The target is the hub
// link's own state: each command holds it while it runs, and finds no handlers once the public face is gone.
#include <memory>

#include "Morvantel.Platform/Hub/HubConnection.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

class ServerConnection;

// What an inbound command reads of the hub link.
struct HubInboundTarget {
  // The public face holding the handlers; cleared by its destructor. Loop only.
  ServerConnection* Owner = nullptr;
  platform::logging::Logger Log;
};

class HubInboundDispatch {
 public:
  // Registers every inbound method on `hub`; each command locks `target` for as long as it runs.
  static void Register(platform::hub::HubConnection& hub, std::weak_ptr<HubInboundTarget> target);
};

}  // namespace morvantel::daemon

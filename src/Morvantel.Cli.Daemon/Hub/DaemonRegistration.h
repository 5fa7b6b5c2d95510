#pragma once
// The daemon's registration with the hub ("DaemonConnect"): the record it sends (name, platform, merged
// repository paths, maximum agents, live agent ids, instance id, version, supported vendors) and the lines
// a registration that fails leaves in the log.
//
// Promises: a failure is rethrown as it came; a close right after the message is logged first with the
// message's size. What a failure means (a name rejection) and what a registration changes in the link's
// state (its back-off, its session) are the hub link's to tell and do.
//
// Threading: on the hub link's loop. Owned by the hub link; the settings and the repository store it reads
// are the hub link's and outlive it. It keeps no state of its own.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Morvantel.Cli.Core/Config/RepoPathStore.h"
#include "Morvantel.Cli.Core/Records/HubRecords.h"
#include "Morvantel.Cli.Daemon/DaemonConfig.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Hub/HubConnection.h"
#include "Morvantel.Platform/Logging/Logger.h"

namespace morvantel::daemon {

class DaemonRegistration {
 public:
  DaemonRegistration(const DaemonConfig& settings, core::RepoPathStore& repoPaths,
                     platform::logging::Logger log);

  // The recently used paths, newest first, then each allowed pattern without trailing "/" and "*" that is not
  // yet present.
  boost::asio::awaitable<std::vector<std::string>> MergeRepoPathsAsync() const;

  // The record with the merged paths; `liveAgentIds` is asked once the paths are read.
  boost::asio::awaitable<core::DaemonConnect> BuildAsync(
      std::function<std::vector<std::string>()> liveAgentIds) const;

  // Sends `record` and awaits the server's completion; yields the hub session it went out on.
  boost::asio::awaitable<std::uint64_t> SendAsync(platform::hub::HubConnection& hub,
                                                  core::DaemonConnect record,
                                                  platform::CancellationToken stopping) const;

 private:
  const DaemonConfig& settings_;
  core::RepoPathStore& repoPaths_;
  platform::logging::Logger log_;
};

}  // namespace morvantel::daemon

/*
 * Builds and sends the daemon's DaemonConnect registration. BuildAsync first merges the stored
 * repository paths with the configured allowed patterns. It then asks for the live agent ids and
 * fills the rest of the record from the settings. SendAsync invokes the hub method and yields the
 * session the message left on. The only state read is the settings and the repository store, both
 * held by reference.
 */
#include "Morvantel.Cli.Daemon/Hub/DaemonRegistration.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Morvantel.Cli.Core/PlatformFacts.h"
#include "Morvantel.Cli.Daemon/Hub/HubOutbound.h"
#include "Morvantel.Platform/Core/Errors.h"

namespace morvantel::daemon {

namespace asio = boost::asio;
using platform::CancellationToken;
using platform::hub::HubArguments;

namespace {

// Converts each string to core::Text in the same order; an empty input gives an empty list.
core::TextList ToTextList(const std::vector<std::string>& items) {
  return std::vector<core::Text>(items.begin(), items.end());
}

}  // namespace

DaemonRegistration::DaemonRegistration(const DaemonConfig& settings, core::RepoPathStore& repoPaths,
                                       platform::logging::Logger log)
    : settings_(settings), repoPaths_(repoPaths), log_(std::move(log)) {}

asio::awaitable<std::vector<std::string>> DaemonRegistration::MergeRepoPathsAsync() const {
  std::vector<std::string> paths = co_await repoPaths_.GetSortedPathsAsync();
  // Each check scans the list including folders appended earlier, so two patterns that trim to the
  // same folder add it once. Matches use PathComparison rather than ==.
  for (const auto& pattern : settings_.AllowedRepos) {
    const std::string trimmed = DaemonConfig::PatternFolder(pattern);
    const bool present = std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
      return core::RepoPathStore::PathComparison::Equals(path, trimmed);
    });
    if (!present) paths.emplace_back(trimmed);
  }
  co_return paths;
}

asio::awaitable<core::DaemonConnect> DaemonRegistration::BuildAsync(
    std::function<std::vector<std::string>()> liveAgentIds) const {
  std::vector<std::string> repoPaths = co_await MergeRepoPathsAsync();
  core::DaemonConnect::Values values;
  values.Name = settings_.Name;
  values.Platform = core::PlatformDescription();
  values.RepoPaths = ToTextList(repoPaths);
  values.MaxAgents = settings_.MaxConcurrentAgents;
  // Called only after the path read has been awaited, so the ids are those of the moment the
  // record is assembled.
  values.LiveAgentIds = ToTextList(liveAgentIds());
  values.InstanceId = settings_.InstanceId;
  values.Version = settings_.Version;
  values.SupportedVendors = ToTextList(settings_.SupportedVendors);
  co_return core::DaemonConnect(std::move(values));
}

asio::awaitable<std::uint64_t> DaemonRegistration::SendAsync(platform::hub::HubConnection& hub,
                                                             core::DaemonConnect record,
                                                             CancellationToken stopping) const {
  auto arguments = HubArguments::Of(record);
  // Measured before the arguments are moved into the call, so the closed-link warning can still
  // report the size.
  const auto messageBytes =
      static_cast<std::int64_t>(HubOutbound::InvocationBytes("DaemonConnect", arguments));
  // Read before the invoke's co_await, so the number names the session the message went out on
  // even if the link reconnects while the call is pending.
  const std::uint64_t session = hub.SessionNumber();
  std::exception_ptr failure;
  try {
    co_await hub.InvokeAsync("DaemonConnect", std::move(arguments), stopping);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return session;
  // Rethrown once only to test its type. A closed connection adds the size warning and any other
  // failure adds nothing; in both cases the original exception is then rethrown unchanged.
  try {
    std::rethrow_exception(failure);
  } catch (const platform::ConnectionClosedError&) {
    HubOutbound::TellClosedAfterMessage(log_, "DaemonConnect", messageBytes);
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

}  // namespace morvantel::daemon

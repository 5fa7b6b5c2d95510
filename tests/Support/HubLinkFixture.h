#pragma once
// What a hub link needs around it in a test: a real loop, HOME, the configuration folder, repos.json and
// the token files in a temporary folder, and the test hub server to connect to. The settings point at the
// server and the timings are short; a fixture adds its own and builds the link.

#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "Morvantel.Cli.Core/Auth/TokenStore.h"
#include "Morvantel.Cli.Core/Config/RepoPathStore.h"
#include "Morvantel.Cli.Daemon/DaemonConfig.h"
#include "Morvantel.Cli.Daemon/Hub/ServerConnection.h"
#include "Morvantel.Platform/Async/CancellationToken.h"
#include "Morvantel.Platform/Async/WorkerPool.h"
#include "Morvantel.Platform/Http/HttpTransport.h"
#include "Support/CapturingLogSink.h"
#include "Support/ScopedEnvironment.h"
#include "Support/TempDir.h"
#include "Support/TestHubServer.h"

namespace morvantel::testing {

class HubLinkFixture : public ::testing::Test {
 protected:
  HubLinkFixture()
      : home_("HOME", (temp_ / "home").string()),
        configDir_("MORVANTEL_CONFIG_DIR", (temp_ / "config").string()),
        tokens_(io_.get_executor(), http_, {.ConfigDir = temp_ / "config"}),
        repoPaths_(io_.get_executor(), workers_, (temp_ / "config" / "repos.json").string()) {
    using namespace std::chrono_literals;
    settings_.ServerUrl = server_.BaseUrl();
    settings_.InstanceId = "0123456789abcdef0123456789abcdef";
    settings_.Version = "1.2.3";
    timings_.RetryDelays = {10ms, 10ms, 10ms, 10ms, 10ms};
    timings_.Hub.CloseTimeout = 500ms;
  }

  daemon::ServerConnectionServices Services() { return {tokens_, repoPaths_, http_, logs_.Factory()}; }

  TempDir temp_;
  ScopedEnvironment home_;
  ScopedEnvironment configDir_;
  boost::asio::io_context io_;
  platform::WorkerPool workers_{1};
  platform::http::HttpTransport http_;
  core::TokenStore tokens_;
  core::RepoPathStore repoPaths_;
  CapturedLogs logs_;
  TestHubServer server_;
  platform::StopSource stop_;
  daemon::DaemonConfig settings_;
  daemon::ServerConnectionTimings timings_;
};

}  // namespace morvantel::testing

/*
 * Checks that ResolveDaemonVersion turns an empty or blank build version into "unknown", passes
 * any other text through unchanged, and gives a non-empty default when called without an argument.
 */
#include "Morvantel.Cli.Daemon/DaemonVersion.h"

#include <gtest/gtest.h>

namespace morvantel::daemon {
namespace {

TEST(DaemonVersionTest, BuildVersionOrUnknown) {
  EXPECT_EQ(ResolveDaemonVersion(""), "unknown");
  EXPECT_EQ(ResolveDaemonVersion("  "), "unknown");
  EXPECT_EQ(ResolveDaemonVersion("1.4.0"), "1.4.0");
  EXPECT_EQ(ResolveDaemonVersion("1.4.0+3f2a9c1"), "1.4.0+3f2a9c1");
  EXPECT_FALSE(ResolveDaemonVersion().empty());
}

}  // namespace
}  // namespace morvantel::daemon

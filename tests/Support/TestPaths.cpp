/*
 * Turns each path macro from TestPathsConfig.h into a std::string, one function per macro, so
 * callers include only TestPaths.h and never those macros.
 */
#include "Support/TestPaths.h"

#include "TestPathsConfig.h"

namespace morvantel::testing {

std::string TestHelpersDir() {
  return MORVANTEL_TEST_HELPERS_DIR;
}
std::string DaemonExe() {
  return MORVANTEL_DAEMON_EXE;
}
std::string TestHubServerExe() {
  return MORVANTEL_TEST_HUB_SERVER_EXE;
}
std::string TestsSourceDir() {
  return MORVANTEL_TESTS_SOURCE_DIR;
}
std::string TestsBinaryDir() {
  return MORVANTEL_TESTS_BINARY_DIR;
}

}  // namespace morvantel::testing

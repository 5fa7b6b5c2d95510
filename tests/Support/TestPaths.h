#pragma once
// Where this build put the programs that tests start, and where the tests' own files lie: absolute paths of
// this clone and its build folder. Only TestPaths.cpp sees them as text, so no other unit's compilation
// depends on where the clone is (ccache hits from another clone).

#include <string>

namespace morvantel::testing {

// The folder of the small helper programs (pty_helper, fuse_helper, ...).
std::string TestHelpersDir();
// The daemon program of this build.
std::string DaemonExe();
// The test hub server as a program (test-hub-server).
std::string TestHubServerExe();
// The tests' source folder (tests/) and its build folder.
std::string TestsSourceDir();
std::string TestsBinaryDir();

// The stand-in agent program that tests run under a pseudo terminal.
inline const std::string kPtyHelper = TestHelpersDir() + "/pty_helper";

}  // namespace morvantel::testing

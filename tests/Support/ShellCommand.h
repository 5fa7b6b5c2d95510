#pragma once
// A shell command run by a test for its set-up or its checks (git mostly), which must succeed.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace morvantel::testing {

// The command's standard output, trailing line breaks and blanks removed; a failure of the command fails
// the test.
inline std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace morvantel::testing

/*
 * Starts a test's child with posix_spawn and tracks it until it is reaped. Standard input comes
 * from /dev/null, standard output goes to a file or a given descriptor, and standard error goes to
 * a file. HasExited reaps without blocking and caches the decoded status. WaitForExit polls
 * HasExited through PollUntil. The destructor kills and reaps a child that still runs. Output is
 * read back from the files on demand.
 */
#include "Support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace morvantel::testing {

namespace {

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by signal 9 gives 128 + 9 = 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment,
                           const std::filesystem::path& outputDirectory, const std::string& label,
                           int standardOutput)
    : stdoutPath_(outputDirectory / (label + ".stdout")), stderrPath_(outputDirectory / (label + ".stderr")) {
  // posix_spawn wants mutable char*, so the strings are copied into vectors that outlive the call.
  // argv[0] is the program path.
  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = environment;
  std::vector<char*> envp;
  for (auto& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (standardOutput >= 0) {
    // Truncates any file left under this label, so StandardOutput then answers empty.
    std::ofstream(stdoutPath_).close();
    posix_spawn_file_actions_adddup2(&actions, standardOutput, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own group, so a Ctrl-C meant for the test run does not reach it first.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // posix_spawn returns an error number rather than setting errno. If it fails, the constructor
  // throws and the destructor never runs.
  const int error = ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + program.string());
}

// After SIGKILL it still waits, up to 10 s, so the child is reaped rather than left a zombie.
ChildProcess::~ChildProcess() {
  if (!HasExited()) {
    ::kill(pid_, SIGKILL);
    WaitForExit(std::chrono::seconds(10));
  }
}

void ChildProcess::Signal(int signal) const {
  ::kill(pid_, signal);
}

bool ChildProcess::HasExited() {
  // A child can be reaped only once, so the cached code answers every later call.
  if (exitCode_) return true;
  int status = 0;
  // With WNOHANG, waitpid answers 0 while the child runs and exitCode_ stays empty.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) exitCode_ = DecodeStatus(status);
  return exitCode_.has_value();
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  PollUntil([this] { return HasExited(); }, timeout);
  return exitCode_;
}

std::string ChildProcess::StandardOutput() const {
  return ReadWhole(stdoutPath_);
}
std::string ChildProcess::StandardError() const {
  return ReadWhole(stderrPath_);
}

// The condition is tested before the deadline check, so a zero timeout still tests it once.
bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace morvantel::testing

// The test hub server as a program, to try the daemon by hand. It answers the daemon's liveness ping with yes
// and every other invocation with success, and prints what the daemon sends: each invocation as its method
// and arguments on a line (the ping left out), terminal output decoded as the agent wrote it, and the answer
// to each invocation of ours that asks for one.
//
// What is typed on standard input goes to the newest connected daemon, one invocation a line:
//   Target ARGUMENTS
// ARGUMENTS is JSON: an array is the argument list as it stands, any other value the one argument, nothing
// no argument. For example:
//   LaunchAgent {"agent_id":"a1","vendor":"claude","repo_path":"/home/me/src/app"}
//   SendInput {"agent_id":"a1","text":"echo hi"}
//   SendSpecialKey ["a1","Tab"]
//   StopAgent "a1"
// Blank lines and lines that begin with "#" are skipped. A line that cannot be read is reported on standard
// error and nothing is sent for it. The end of standard input ends the reading, not the server.
//
//   test-hub-server [--url-file FILE]
// With --url-file the server's base URL is written to FILE once it listens. Ctrl-C (or SIGTERM, SIGHUP)
// ends it.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "Morvantel.Platform/Json/JsonReader.h"
#include "Morvantel.Platform/Json/JsonWriter.h"
#include "Morvantel.Platform/Text/Base64.h"
#include "Support/TestHubServer.h"

namespace {

namespace json = morvantel::platform::json;
using morvantel::testing::TestHubRecord;
using morvantel::testing::TestHubReply;
using morvantel::testing::TestHubServer;

// Longer lines are dropped whole, read to their end but never held.
constexpr std::size_t MaxLineBytes = 1024 * 1024;

// The daemon's methods that answer: they are sent with an invocation id, and the answer is printed.
const std::set<std::string, std::less<>> AnsweringMethods = {"FindRepoForRemote", "PrepareEval",
                                                             "RunQuestion", "FinalizeEval"};

// Standard output and standard error are written from the server's thread and from the reader.
class Console {
 public:
  void Line(std::FILE* stream, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!atLineStart_) std::fputc('\n', stdout);
    atLineStart_ = true;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
  }
  // Bytes as the agent wrote them; a line printed next starts on a line of its own.
  void Terminal(std::string_view bytes) {
    if (bytes.empty()) return;
    std::lock_guard lock(mutex_);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
    atLineStart_ = bytes.back() == '\n';
  }

 private:
  std::mutex mutex_;
  bool atLineStart_ = true;
};

struct Invocation {
  std::string Target;
  std::string ArgumentsJson;
};

bool IsMethodName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return !(name[0] >= '0' && name[0] <= '9');
}

// One typed line as an invocation; nothing for a line to skip. Throws std::runtime_error with the reason.
std::optional<Invocation> ReadLine(std::string_view line) {
  constexpr std::string_view Blanks = " \t";
  const std::size_t start = line.find_first_not_of(Blanks);
  if (start == std::string_view::npos || line[start] == '#') return std::nullopt;
  line.remove_prefix(start);
  const std::size_t nameEnd = std::min(line.find_first_of(Blanks), line.size());
  const std::string_view name = line.substr(0, nameEnd);
  if (!IsMethodName(name))
    throw std::runtime_error("it does not begin with a method name (letters, digits and _)");
  const std::string_view rest = line.substr(nameEnd);
  if (rest.find_first_not_of(Blanks) == std::string_view::npos) return Invocation{std::string(name), "[]"};
  json::JsonValue arguments;
  try {
    arguments = json::ParseJson(rest);
  } catch (const std::exception& error) {
    throw std::runtime_error("its arguments are not JSON (" + std::string(error.what()) + ")");
  }
  if (!arguments.IsArray()) {
    json::JsonArray one;
    one.push_back(std::move(arguments));
    arguments = json::JsonValue(std::move(one));
  }
  return Invocation{std::string(name), json::WriteJson(arguments)};
}

class Hub {
 public:
  Hub() {
    server_.SetInvocationHandler([](const TestHubRecord& record) {
      if (record.Target() == "DaemonPing") return TestHubReply::Result("true");
      return TestHubReply::Void();
    });
    server_.SetRecordObserver([this](const TestHubRecord& record) { Print(record); });
  }

  TestHubServer& Server() { return server_; }
  Console& Out() { return console_; }

  void Send(std::size_t lineNumber, std::string_view line) {
    std::optional<Invocation> invocation;
    try {
      invocation = ReadLine(line);
    } catch (const std::runtime_error& error) {
      Refuse(lineNumber, error.what());
      return;
    }
    if (!invocation) return;
    if (server_.OpenConnectionCount() == 0) {
      Refuse(lineNumber, "no daemon is connected");
      return;
    }
    std::optional<std::string> id;
    if (AnsweringMethods.contains(invocation->Target)) {
      std::lock_guard lock(mutex_);
      id = "typed-" + std::to_string(++invocations_);
      awaited_[*id] = invocation->Target;
    }
    server_.SendInvocation(invocation->Target, invocation->ArgumentsJson, id);
  }

  void Refuse(std::size_t lineNumber, std::string_view reason) {
    console_.Line(stderr, "test-hub-server: line " + std::to_string(lineNumber) + " not sent: " +
                              std::string(reason) + ". Type one invocation a line: Target {json arguments}");
  }

 private:
  void Print(const TestHubRecord& record) {
    if (record.Type() == 3) {
      const auto id = record.InvocationId();
      std::string target;
      {
        std::lock_guard lock(mutex_);
        const auto it = id ? awaited_.find(*id) : awaited_.end();
        if (it == awaited_.end()) return;
        target = it->second;
        awaited_.erase(it);
      }
      const auto* object = record.Value.IfObject();
      const auto* error = object ? object->Find("error") : nullptr;
      const auto* result = object ? object->Find("result") : nullptr;
      console_.Line(stdout,
                    target + (error ? " failed: " + json::WriteJson(*error)
                                    : " answered: " + (result ? json::WriteJson(*result) : "nothing")));
      return;
    }
    if (record.Type() != 1 || record.Target() == "DaemonPing") return;
    if (record.Target() == "SendTerminalOutput") {
      if (const auto bytes = TerminalBytes(record)) {
        console_.Terminal(*bytes);
        return;
      }
    }
    console_.Line(stdout, record.Target() + " " + record.ArgumentsJson());
  }

  static std::optional<std::string> TerminalBytes(const TestHubRecord& record) {
    const auto* object = record.Value.IfObject();
    const auto* arguments = object ? object->Find("arguments") : nullptr;
    if (arguments == nullptr || !arguments->IsArray() || arguments->AsArray().empty()) return std::nullopt;
    const auto* output = arguments->AsArray().front().IfObject();
    const auto* data = output ? output->Find("base64_data") : nullptr;
    if (data == nullptr || !data->IsString()) return std::nullopt;
    return morvantel::platform::text::TryDecodeBase64(data->AsString());
  }

  Console console_;
  std::mutex mutex_;  // guards the two below
  std::size_t invocations_ = 0;
  std::map<std::string, std::string> awaited_;  // invocation id → method
  TestHubServer server_;                        // last: its thread stops before the rest goes
};

// Reads standard input until its end or until `stop` becomes readable, and hands each line to the hub.
void ReadInvocations(Hub& hub, int stop) {
  std::string line;
  bool tooLong = false;
  std::size_t lineNumber = 1;
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view piece(buffer, static_cast<std::size_t>(n));
    while (!piece.empty()) {
      const std::size_t end = piece.find('\n');
      const std::string_view part = piece.substr(0, end);
      if (!tooLong && line.size() + part.size() > MaxLineBytes) {
        tooLong = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (!tooLong) line.append(part);
      if (end == std::string_view::npos) break;
      piece.remove_prefix(end + 1);
      if (tooLong) {
        hub.Refuse(lineNumber, "it is longer than " + std::to_string(MaxLineBytes) + " bytes");
      } else {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        hub.Send(lineNumber, line);
      }
      line.clear();
      tooLong = false;
      ++lineNumber;
    }
  }
  if (tooLong) {
    hub.Refuse(lineNumber, "it is longer than " + std::to_string(MaxLineBytes) + " bytes");
  } else if (!line.empty()) {
    hub.Send(lineNumber, line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> urlFile;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--url-file" && i + 1 < argc) {
      urlFile = argv[++i];
    } else {
      std::fprintf(stderr, "usage: test-hub-server [--url-file FILE]\n");
      return 2;
    }
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // Blocked before the server's threads start, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int wake[2];
  if (::pipe(wake) != 0) return 1;
  Hub hub;
  const TestHubServer& server = hub.Server();
  hub.Out().Line(stdout, "Test hub server on " + server.BaseUrl() + " (hub at " + server.Url() +
                             "); start the daemon with --server-url " + server.BaseUrl() +
                             ". Type invocations as: Target {json arguments}. Ctrl-C ends it.");
  if (urlFile) {
    // Renamed into place, so that whoever waits for the file never reads half of it.
    const std::string partial = *urlFile + ".partial";
    std::ofstream(partial) << server.BaseUrl() << '\n';
    if (std::rename(partial.c_str(), urlFile->c_str()) != 0) return 1;
  }
  std::thread reader([&hub, stop = wake[0]] { ReadInvocations(hub, stop); });
  int received = 0;
  sigwait(&stopSignals, &received);
  (void)!::write(wake[1], "x", 1);
  reader.join();
  return 0;
}

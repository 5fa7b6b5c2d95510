// What one keystroke's record costs the daemon to read: the hub's SendInput invocation for one character
// (79 bytes), taken from the byte stream as a record, read as a hub message and bound to the command, right
// after another such record and after the 50 ms pause that a SendInput makes before the next one comes.
// The same work after the pause shows how much slower this machine runs code that has sat idle; a keystroke
// through the daemon always comes after one.
//
//   KeystrokeRecordBench [ROUNDS]
//
// Build it in Release: cmake -DCMAKE_BUILD_TYPE=Release ... --target KeystrokeRecordBench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Morvantel.Cli.Core/Json/MorvantelJsonContext.h"  // the records' codecs
#include "Morvantel.Platform/Hub/HubConnection.h"
#include "Morvantel.Platform/Hub/HubProtocol.h"

using namespace morvantel;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  double Record = 0;   // bytes to the record's document
  double Message = 0;  // the document to the hub message
  double Command = 0;  // its argument to SendInputCommand
};

Sample ReadOne(platform::hub::RecordReader& reader, const std::string& bytes) {
  const auto start = Clock::now();
  reader.Append(bytes);
  auto record = reader.Next();
  const auto read = Clock::now();
  auto message = platform::hub::ReadHubMessage(std::move(record->Document));
  const auto parsed = Clock::now();
  // Bound as the hub link binds it: the argument is moved out of the document.
  auto& invocation = std::get<platform::hub::InvocationMessage>(message);
  const auto command = platform::json::FromDocument<core::SendInputCommand>(
      std::move(invocation.Arguments.at(0)), platform::hub::HubPayloadOptions);
  const auto bound = Clock::now();
  if (!command.Text()) std::abort();
  using Us = std::chrono::duration<double, std::micro>;
  return {Us(read - start).count(), Us(parsed - read).count(), Us(bound - parsed).count()};
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Prints the medians; answers the median of the whole.
double Print(const char* label, const std::vector<Sample>& samples) {
  std::vector<double> record, message, command, total;
  for (const Sample& s : samples) {
    record.push_back(s.Record);
    message.push_back(s.Message);
    command.push_back(s.Command);
    total.push_back(s.Record + s.Message + s.Command);
  }
  std::printf("%s: p50 %.2f us (record %.2f, message %.2f, command %.2f)\n", label, Median(total),
              Median(record), Median(message), Median(command));
  return Median(total);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const std::string bytes =
      std::string(R"({"type":1,"target":"SendInput","arguments":[{"agent_id":"echo","text":"x"}]})") + '\x1e';
  platform::hub::RecordReader reader(1024 * 1024);
  for (int i = 0; i < 10; ++i) ReadOne(reader, bytes);
  std::vector<Sample> paused, atOnce;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    paused.push_back(ReadOne(reader, bytes));
    atOnce.push_back(ReadOne(reader, bytes));
  }
  const double afterPause = Print("after a 50 ms pause", paused);
  const double rightAfter = Print("right after another", atOnce);
  std::printf("after the pause: %.1f x the cost right after another\n", afterPause / rightAfter);
  return 0;
}

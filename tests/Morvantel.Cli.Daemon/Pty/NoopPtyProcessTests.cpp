/*
 * Checks that NoopPtyProcess::Instance returns one shared object that already reports an exit,
 * with exit code 0 and pid 0. Its read ends at once with no output, and writes, resize, terminate,
 * an hour-long wait and repeated disposal all complete without error. It still reports the exit
 * afterwards.
 */
#include "Morvantel.Cli.Daemon/Pty/NoopPtyProcess.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "Morvantel.Platform/Async/Loop.h"

namespace morvantel::daemon {
namespace {

TEST(NoopPtyProcess, IsOneSharedProcessThatHasAlreadyEnded) {
  auto process = NoopPtyProcess::Instance();
  EXPECT_EQ(process, NoopPtyProcess::Instance());
  EXPECT_TRUE(process->HasExited());
  EXPECT_EQ(process->ExitCode(), 0);
  EXPECT_EQ(process->Pid(), 0);
  asio::io_context io;
  platform::BlockOn(io, [&]() -> asio::awaitable<void> {
    const auto chunk = co_await process->ReadOutputAsync({});
    EXPECT_EQ(chunk, std::nullopt);
    std::string text = "text";
    co_await process->WriteAsync(text);
    std::vector<std::byte> bytes(1, std::byte{3});
    co_await process->WriteAsync(bytes);
    process->Resize(80, 24);
    co_await process->TerminateAsync();
    co_await process->WaitForExitAsync(std::chrono::hours(1));
    co_await process->DisposeAsync();
    co_await process->DisposeAsync();
  }());
  EXPECT_TRUE(process->HasExited());
}

}  // namespace
}  // namespace morvantel::daemon

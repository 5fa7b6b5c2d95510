#pragma once
// The loop: one io_context whose thread runs all of the daemon's own logic as coroutines, and the
// helpers that start coroutines on it.

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace morvantel::platform {

namespace asio = boost::asio;

// Starts `task` on `executor` with nobody awaiting it. No exception leaves it: one that escapes the
// task goes to `onError` (which must not throw either).
void SpawnDetached(asio::any_io_executor executor, asio::awaitable<void> task,
                   std::function<void(std::exception_ptr)> onError);

// Runs `io` on the calling thread until `task` has finished, then returns its result or rethrows its
// exception. Other work on `io` runs meanwhile. Meant for `main` and for tests.
template <class T>
T BlockOn(asio::io_context& io, asio::awaitable<T> task) {
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
  } else {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
  }
  // Work posted back from other threads must find the loop still running.
  auto guard = asio::make_work_guard(io);
  io.restart();
  while (!done) io.run_one();
  guard.reset();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace morvantel::platform

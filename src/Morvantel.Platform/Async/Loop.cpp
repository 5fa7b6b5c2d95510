/*
 * Spawns a coroutine whose completion handler passes an escaped exception to onError and swallows
 * whatever onError throws.
 */
#include "Morvantel.Platform/Async/Loop.h"

namespace morvantel::platform {

void SpawnDetached(asio::any_io_executor executor, asio::awaitable<void> task,
                   std::function<void(std::exception_ptr)> onError) {
  asio::co_spawn(std::move(executor), std::move(task),
                 [onError = std::move(onError)](std::exception_ptr error) noexcept {
                   // A normal end, or no handler, reports nothing.
                   if (!error || !onError) return;
                   try {
                     onError(error);
                   } catch (...) {
                   }
                 });
}

}  // namespace morvantel::platform

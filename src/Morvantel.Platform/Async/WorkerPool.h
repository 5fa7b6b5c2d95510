#pragma once
// A small pool of threads for blocking work (walking or copying folder trees, big file work), so
// that nothing blocks the loop. RunAsync resumes the awaiting coroutine on its own executor.

#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace morvantel::platform {

namespace asio = boost::asio;

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : pool_(threads) {}
  // Waits for the work already started; work not yet started is dropped with its coroutine.
  ~WorkerPool() {
    pool_.stop();
    pool_.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  asio::thread_pool::executor_type Executor() { return pool_.get_executor(); }

  // Runs `work` on a pool thread; its result or exception comes back to the caller's executor. The
  // work is not interrupted by cancellation: give it a token of its own when it must stop early.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> RunAsync(F work) {
    using R = std::invoke_result_t<F&>;
    auto home = co_await asio::this_coro::executor;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
    // The frame is suspended until the handler runs, so the work may write to its locals.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
          asio::post(pool_, [&, handler = std::move(handler)]() mutable {
            try {
              if constexpr (std::is_void_v<R>) {
                work();
              } else {
                result.emplace(work());
              }
            } catch (...) {
              error = std::current_exception();
            }
            auto target = asio::get_associated_executor(handler, home);
            asio::post(target, std::move(handler));
          });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  }

 private:
  asio::thread_pool pool_;
};

}  // namespace morvantel::platform

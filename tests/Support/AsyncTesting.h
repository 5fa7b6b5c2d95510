#pragma once
// Helpers for tests that run coroutines. GoogleTest's assertion macros must not contain co_await (g++ 12
// miscompiles that), so a test awaits through these and asserts on plain values.

#include <exception>

#include <boost/asio/awaitable.hpp>

namespace morvantel::testing {

// The exception `operation` ends with, or nullptr when it succeeds.
template <class T>
boost::asio::awaitable<std::exception_ptr> FailureOf(boost::asio::awaitable<T> operation) {
  try {
    co_await std::move(operation);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// True when `error` holds an exception of type E (or derived from it).
template <class E>
bool Holds(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace morvantel::testing

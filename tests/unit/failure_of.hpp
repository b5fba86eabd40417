// The error an asynchronous operation fails with, for tests that expect it
// to fail: success is a test failure, and the test stops there.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/runtime.hpp"

namespace pelorix::test {

template <class E, class T>
awaitable<E> failure_of(awaitable<T> op) {
  try {
    co_await std::move(op);
  } catch (const E& e) {
    co_return e;
  }
  ADD_FAILURE() << "operation succeeded";
  throw std::logic_error("operation succeeded");
}

}  // namespace pelorix::test

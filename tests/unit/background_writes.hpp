// Writes into a shell started in the background, for tests of writes that
// wait on a shell: how each ended, and a wait for a condition that keeps the
// test's one thread free.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "transport/transport.hpp"

namespace pelorix::test {

// How one background write ended.
struct WriteOutcome {
  bool done = false;
  std::optional<ErrorKind> error;
};

inline awaitable<void> write_in_background(std::shared_ptr<ShellHandle> shell, std::string bytes,
                                           WriteOutcome& out) {
  try {
    co_await shell->write(std::move(bytes));
  } catch (const AppError& e) {
    out.error = e.kind();
  }
  out.done = true;
}

inline bool all_done(const std::vector<WriteOutcome>& outs) {
  return std::all_of(outs.begin(), outs.end(), [](const WriteOutcome& o) { return o.done; });
}

// Polls `done()` every 10 ms until it holds or `limit` has passed; answers
// done().
template <class Pred>
awaitable<bool> eventually(Pred done, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto end = std::chrono::steady_clock::now() + limit; !done() && std::chrono::steady_clock::now() < end;) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return done();
}

}  // namespace pelorix::test

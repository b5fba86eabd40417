/*
 * Alternates a timer wait with one sweep on the blocking pool until the wait reports an error.
 */
#include "server/blob_sweep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/blob_store.hpp"

namespace pelorix {

awaitable<void> blob_sweep_task(std::filesystem::path data_dir) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kBlobSweepInterval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the runtime is going away
    // The lambda borrows data_dir from the coroutine frame, which outlives the pass because the
    // loop awaits it.
    co_await offload([&data_dir] { blob_sweep_pass(data_dir, std::chrono::system_clock::now()); });
  }
}

}  // namespace pelorix

// The shared task runtime: Asio coroutines on one io_context, plus the
// blocking pool where SQLite, Argon2, file work and other blocking library
// calls run. `offload` is the only bridge from a coroutine to the pool, so
// nothing on an I/O thread ever blocks.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelorix {

namespace asio = boost::asio;
template <class T = void>
using awaitable = asio::awaitable<T>;

// The process-wide blocking pool. Created on first use, sized for the
// machine (at least 4 threads, so a few slow calls cannot starve the rest).
asio::thread_pool& blocking_pool();

namespace detail {
template <class R>
struct OffloadBox {
  std::optional<R> value;
};
template <>
struct OffloadBox<void> {
  std::optional<bool> value;
};
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own
// executor with fn's result, or rethrows fn's exception there.
template <class F>
auto offload(F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Box = detail::OffloadBox<R>;
  auto box = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Box)>(
      [](auto handler, F fn) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(blocking_pool(), [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
          Box box;
          std::exception_ptr ep;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              box.value = true;
            } else {
              box.value.emplace(fn());
            }
          } catch (...) {
            ep = std::current_exception();
          }
          asio::post(ex, [handler = std::move(handler), ep, box = std::move(box)]() mutable {
            handler(ep, std::move(box));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*box.value);
}

}  // namespace pelorix

// ResultBox: what a call run on another thread gave back, carried to the
// coroutine that awaits it. The call's exception travels beside the box (as
// the completion's exception_ptr), so the box holds only a value, none for a
// void call; R need not be default-constructible.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace pelorix {

template <class R>
class ResultBox {
 public:
  // Runs fn(args...) and keeps its value; returns its exception instead
  // when it throws (the box stays empty then).
  template <class F, class... A>
  std::exception_ptr fill(F& fn, A&&... args) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        fn(std::forward<A>(args)...);
        value_.emplace();
      } else {
        value_.emplace(fn(std::forward<A>(args)...));
      }
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // The value of a call that returned; only for a box that fill() filled.
  R take() && {
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value_;
};

}  // namespace pelorix

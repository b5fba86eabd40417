// CallArgs: the `args` of one call as its request wrote them. The body's
// checked JSON text is kept whole and each parameter is read straight from
// it into its own kind (records/params.hpp), so no generic value of the
// arguments is ever built and a member that no parameter names costs
// nothing. Once the parameters are decoded the text is released; it is
// wiped then (and when the call ends without that), since a body may carry
// a password, a credential's secret or an API key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/secret_buffer.hpp"

namespace pelorix {

class CallArgs {
 public:
  CallArgs() = default;  // a call without args
  // `text` has passed the JSON text check (records/json_text.hpp); the
  // value is the `size` bytes from `begin`, without white space around it.
  CallArgs(std::string text, std::size_t begin, std::size_t size)
      : text_(std::move(text)), begin_(begin), size_(size) {}
  CallArgs(CallArgs&&) noexcept = default;
  CallArgs& operator=(CallArgs&& other) noexcept {
    release();
    text_ = std::move(other.text_);
    begin_ = std::exchange(other.begin_, 0);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  ~CallArgs() { release(); }

  // The value's text; empty when the call has no args (which reads as null).
  std::string_view value() const { return std::string_view(text_).substr(begin_, size_); }

  // Gives the text back once nothing will read it again; the value then
  // reads as absent.
  void release() {
    wipe_string(text_);
    std::string().swap(text_);
    begin_ = size_ = 0;
  }

 private:
  std::string text_;
  std::size_t begin_ = 0;
  std::size_t size_ = 0;
};

}  // namespace pelorix

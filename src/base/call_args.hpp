// CallArgs: the `args` of one call as its request wrote them. The body's
// checked JSON text is kept whole and each parameter is read straight from
// it into its own kind (records/params.hpp), so no generic value of the
// arguments is ever built and a member that no parameter names costs
// nothing. Once the parameters are decoded the text is released.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace pelorix {

class CallArgs {
 public:
  CallArgs() = default;  // a call without args
  // `text` has passed the JSON text check (records/json_text.hpp); the
  // value is the `size` bytes from `begin`, without white space around it.
  CallArgs(std::string text, std::size_t begin, std::size_t size)
      : text_(std::move(text)), begin_(begin), size_(size) {}

  // The value's text; empty when the call has no args (which reads as null).
  std::string_view value() const { return std::string_view(text_).substr(begin_, size_); }

  // Gives the text back once nothing will read it again; the value then
  // reads as absent.
  void release() {
    std::string().swap(text_);
    begin_ = size_ = 0;
  }

 private:
  std::string text_;
  std::size_t begin_ = 0;
  std::size_t size_ = 0;
};

}  // namespace pelorix

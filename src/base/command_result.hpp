// CommandResult: what a command body may return. Either a JSON value, or
// JSON text the command wrote ahead (a list of thousands of rows costs far
// more to build and dump as a tree than to write once, see JsonWriter). The
// dispatcher places either under `data` of the success envelope; ready text
// goes in verbatim, so its keys keep the order it was written in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"

namespace pelorix {

class CommandResult {
 public:
  // Implicit, so a body that yields a JSON value reads as `co_return value;`.
  CommandResult(json value = nullptr) : form_(std::move(value)) {}

  // What the envelope adds to ready text: text written with this much room
  // to spare is wrapped where it stands, not copied.
  static constexpr std::size_t kEnvelopeRoom = 32;

  // `text` must be one well-formed JSON value; it is not checked.
  static CommandResult ready_text(std::string text) {
    CommandResult r;
    r.form_ = ReadyText{std::move(text)};
    return r;
  }

  bool is_text() const { return std::holds_alternative<ReadyText>(form_); }
  // The value of a result that is not ready text.
  const json& value() const { return std::get<json>(form_); }
  // The text of a ready-text result.
  std::string_view text() const { return std::get<ReadyText>(form_).text; }

  // The result as a value: ready text is parsed back (for tests and for
  // callers that must look inside).
  json to_value() &&;
  // The success envelope {"data":…,"ok":true} around the result.
  std::string success_envelope() &&;
  // Roughly the bytes of work the envelope takes (text to move, or members
  // and text to write), counted only up to `cap`: a small result costs a
  // glance, a large one no more than `cap` steps.
  std::size_t weight_up_to(std::size_t cap) const;

 private:
  struct ReadyText {
    std::string text;
  };
  std::variant<json, ReadyText> form_;
};

// What cpu_work weighs a result by: its weight up to the inline limit.
std::size_t weigh(const CommandResult& result);

}  // namespace pelorix

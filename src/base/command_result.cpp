// CommandResult; see command_result.hpp.
#include "base/command_result.hpp"

#include <vector>

#include "base/runtime.hpp"

namespace pelorix {

json CommandResult::to_value() && {
  if (auto* ready = std::get_if<ReadyText>(&form_)) return json::parse(ready->text);
  return std::move(std::get<json>(form_));
}

std::string CommandResult::success_envelope() && {
  // The same bytes json_dump gives for {"ok": true, "data": value}: members
  // in byte order of their names.
  constexpr std::string_view head = "{\"data\":";
  constexpr std::string_view tail = ",\"ok\":true}";
  static_assert(head.size() + tail.size() <= kEnvelopeRoom);
  if (auto* ready = std::get_if<ReadyText>(&form_)) {
    // Wrapped where it stands: text written with room for the envelope (a
    // long list's is) is moved along in place instead of copied into
    // megabytes of fresh pages.
    std::string body = std::move(ready->text);
    body.insert(0, head);
    body += tail;
    return body;
  }
  std::string body(head);
  body += json_dump(std::get<json>(form_));
  body += tail;
  return body;
}

std::size_t CommandResult::weight_up_to(std::size_t cap) const {
  if (auto* ready = std::get_if<ReadyText>(&form_)) return ready->text.size();
  // Each value counts a few bytes of its own and its text; a walk that
  // reaches `cap` stops there, so its stack never holds more than cap / 16.
  constexpr std::size_t kPerValue = 16;
  std::size_t total = 0;
  std::vector<const json*> todo{&std::get<json>(form_)};
  while (!todo.empty() && total < cap) {
    const json* v = todo.back();
    todo.pop_back();
    total += kPerValue;
    if (v->is_string()) {
      total += v->get_ref<const std::string&>().size();
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end() && total < cap; ++it) {
        total += it.key().size();
        todo.push_back(&it.value());
        total += kPerValue;
      }
    } else if (v->is_array()) {
      for (auto it = v->begin(); it != v->end() && total < cap; ++it) {
        todo.push_back(&*it);
        total += kPerValue;
      }
    } else if (v->is_binary()) {
      total += v->get_binary().size();
    }
  }
  return total;
}

std::size_t weigh(const CommandResult& result) { return result.weight_up_to(kInlineWorkBytes); }

}  // namespace pelorix

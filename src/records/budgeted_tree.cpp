#include "records/budgeted_tree.hpp"

#include "records/json_text.hpp"

namespace pelorix::records {
namespace {

// What the pieces of a tree take on the heap, allocator overhead included
// (64-bit libstdc++): texts and containers are boxed behind a pointer, an
// object member is one tree node holding its key and its value's slot, and
// a text longer than the short-string buffer has its bytes apart.
constexpr std::size_t kSlot = sizeof(json);
constexpr std::size_t kBox = 64;
constexpr std::size_t kMemberNode = 96;
constexpr std::size_t kShortText = 15;

std::size_t text_bytes(std::size_t length) { return length > kShortText ? length + 1 + 16 : 0; }

struct OverBudget {};

class Builder {
 public:
  explicit Builder(std::size_t budget) : left_(budget) {}

  json build(std::string_view v) {
    switch (v[0]) {
      case '"':
        // The decoded text is never longer than its quoted form.
        charge(kBox + text_bytes(v.size() - 2));
        return checked_string(v);
      case '[': {
        std::size_t n = 0;
        checked_for_each_element(v, [&](std::string_view) { ++n; });
        charge(kBox + n * kSlot);
        json a = json::array();
        a.get_ref<json::array_t&>().reserve(n);
        checked_for_each_element(v, [&](std::string_view e) { a.push_back(build(e)); });
        return a;
      }
      case '{': {
        charge(kBox);
        json o = json::object();
        // A repeated key is charged again though it replaces: the count
        // stays an upper bound.
        checked_for_each_member(v, [&](std::string_view key, std::string_view value) {
          charge(kMemberNode + text_bytes(key.size()));
          o[std::string(key)] = build(value);
        });
        return o;
      }
      default:
        return checked_to_json(v);  // a scalar lives in its slot
    }
  }

 private:
  void charge(std::size_t bytes) {
    if (bytes > left_) throw OverBudget{};
    left_ -= bytes;
  }

  std::size_t left_;
};

}  // namespace

std::optional<json> checked_to_json_within(std::string_view value, std::size_t budget) {
  try {
    return Builder(budget).build(value);
  } catch (const OverBudget&) {
    return std::nullopt;
  }
}

}  // namespace pelorix::records

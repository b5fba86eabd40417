// JSON text as the text path reads it: every member in the order written,
// repeated keys kept, each value with the place it starts and ends, so a
// reader can refuse a repeated key and say where it stopped. Syntax errors
// carry their own texts ("expected value", "trailing comma", ...) and a
// position; containers nested kMaxDepth deep are refused.
//
// Text that has passed check_text is "checked text": the value path can then
// walk it without building anything (CheckedView, records/value_view.hpp),
// taking only the members a reader asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/read_error.hpp"
#include "base/json.hpp"

namespace pelorix::records {

// Arrays and objects nested this deep (the outermost counting as 1) are refused.
inline constexpr int kMaxDepth = 128;

enum class JType : std::uint8_t { Null, Bool, Integer, Float, String, Array, Object };

struct TextNode {
  JType type = JType::Null;
  bool boolean = false;
  bool negative = false;       // Integer: sign
  std::uint64_t magnitude = 0; // Integer: absolute value
  double number = 0;           // Float
  std::string text;            // String
  std::vector<TextNode> items; // Array elements, or Object values
  std::vector<std::string> keys;  // Object keys, parallel to items
  std::vector<TextPos> key_ends;  // where each key's closing quote stands
  TextPos begin;                  // first byte of the value
  TextPos end;                    // last byte of the value
};

// Parses exactly one JSON value with white space around it. Throws ReadError
// (syntax) for text that is not well-formed JSON.
TextNode parse_text(std::string_view text);

// What parse_outline keeps of a child of the outermost value.
enum class Keep : std::uint8_t {
  Skip,   // checked, then left out
  Place,  // its type and where it stands; a text without its bytes, a container empty
  Value,  // as Place, and a scalar's or a text's value too
};

// The outermost value with the children that `keep` asked for, each with
// the bytes it spans in the text (offset, length), parallel to root.items.
struct TextOutline {
  TextNode root;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
};

// Checks the whole text exactly as parse_text does (same faults at the same
// places) while building only an outline: `keep` is asked about each child
// of an outermost array (by index, key empty) or object (by key); an array
// keeps a prefix of its elements, the first Skip skipping the rest.
TextOutline parse_outline(std::string_view text, const std::function<Keep(std::size_t index, std::string_view key)>& keep);

// Checks the text as parse_text does, building nothing. Returns the value's
// own text, without the white space around it.
std::string_view check_text(std::string_view text);

// The generic value of a parsed node; a repeated key keeps its last value.
json to_json(const TextNode& node);
// The same, taking the node's texts over instead of copying them; the node
// is left with empty texts.
json to_json(TextNode&& node);

// The generic value of one checked value's text; a repeated key keeps its
// last value. Builds the value alone, nothing beside it.
json checked_to_json(std::string_view value);

// check_text, then checked_to_json: the reader of stored JSON fields and
// outside documents.
json parse_json_text(std::string_view text);

// Walking checked text: the value starting at `at` ends just before the
// returned offset; white space is passed over from `at`.
std::size_t checked_value_end(std::string_view text, std::size_t at);
std::size_t checked_skip_space(std::string_view text, std::size_t at);
// A checked string value (its quotes included), decoded.
std::string checked_string(std::string_view quoted);

// A checked number as the parsed forms hold it: Integer when written without
// fraction or exponent and within 64 bits, Float otherwise.
struct CheckedNumber {
  JType type = JType::Integer;
  bool negative = false;
  std::uint64_t magnitude = 0;
  double number = 0;
};
CheckedNumber checked_number(std::string_view value);

// f(element text) for each element of a checked array, in order.
template <class F>
void checked_for_each_element(std::string_view array, F&& f) {
  std::size_t i = checked_skip_space(array, 1);
  if (array[i] == ']') return;
  for (;;) {
    std::size_t end = checked_value_end(array, i);
    f(array.substr(i, end - i));
    i = checked_skip_space(array, end);
    if (array[i] != ',') return;
    i = checked_skip_space(array, i + 1);
  }
}

// f(decoded key, value text) for each member of a checked object, in the
// order written, repeated keys included.
template <class F>
void checked_for_each_member(std::string_view object, F&& f) {
  std::size_t i = checked_skip_space(object, 1);
  if (object[i] == '}') return;
  std::string decoded;
  for (;;) {
    std::size_t key_end = checked_value_end(object, i);
    std::string_view key = object.substr(i + 1, key_end - i - 2);
    if (key.find('\\') != std::string_view::npos) {
      decoded = checked_string(object.substr(i, key_end - i));
      key = decoded;
    }
    i = checked_skip_space(object, checked_skip_space(object, key_end) + 1);
    std::size_t end = checked_value_end(object, i);
    f(key, object.substr(i, end - i));
    i = checked_skip_space(object, end);
    if (object[i] != ',') return;
    i = checked_skip_space(object, i + 1);
  }
}

}  // namespace pelorix::records

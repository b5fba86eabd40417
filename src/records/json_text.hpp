// JSON text as the text path reads it: every member in the order written,
// repeated keys kept, each value with the place it starts and ends, so a
// reader can refuse a repeated key and say where it stopped. Syntax errors
// carry their own texts ("expected value", "trailing comma", ...) and a
// position; containers nested kMaxDepth deep are refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/read_error.hpp"
#include "server/json.hpp"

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

// The generic value of a parsed node; a repeated key keeps its last value.
json to_json(const TextNode& node);
// The same, taking the node's texts over instead of copying them; the node
// is left with empty texts.
json to_json(TextNode&& node);

// parse_text, then to_json: the reader of stored JSON fields.
json parse_json_text(std::string_view text);

}  // namespace pelorix::records

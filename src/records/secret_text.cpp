/*
 * Recursively wipes a parsed JSON tree in place, each node's text before its children's.
 */
#include "records/secret_text.hpp"

#include "base/secret_buffer.hpp"

namespace pelorix::records {

void wipe_text_node(TextNode& node) noexcept {
  wipe_string(node.text);
  for (auto& key : node.keys) wipe_string(key);
  for (auto& item : node.items) wipe_text_node(item);
}

}  // namespace pelorix::records

// Reading a stored JSON text that holds secrets (the AI settings with their
// keys): like read_text, but the parse's own copies of the strings are
// wiped once the record is read, so only the record's wiping buffers keep
// the secrets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "records/json_text.hpp"
#include "records/record.hpp"

namespace pelorix::records {

// Zeroes every string in the tree (values and keys).
void wipe_text_node(TextNode& node) noexcept;

template <HasKind T>
T read_secret_text(std::string_view text) {
  TextNode root = parse_text(text);
  struct WipeOnExit {
    TextNode& node;
    ~WipeOnExit() { wipe_text_node(node); }
  } wipe{root};
  return Kind<T>::read(TextView(root));
}

// to_text for a record that holds secrets, written into one buffer of
// `room` bytes made up front: a text that grew while it was written would
// leave its shorter copies, the secret in them, behind in freed memory.
// Give room for the longest text the record can make (JSON escapes
// included); the caller wipes the result once it is stored.
template <HasKind T>
std::string to_secret_text(const T& v, std::size_t room) {
  std::string out;
  out.reserve(room);
  Kind<T>::to_text(v, out);
  return out;
}

}  // namespace pelorix::records

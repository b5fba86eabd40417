// JsonWriter: writes compact JSON text straight into one string, for replies
// too long to build as a tree first (a list of ten thousand assets costs far
// more to build, dump and free as a tree than the query that fills it). The
// text is exactly what json_dump would give for the same values, so a reply
// reads the same whichever way it was made. Keys are written in the order
// given: callers give them sorted, as a tree's objects are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace pelorix {

class JsonWriter {
 public:
  // `room`: the bytes the text is expected to take, reserved at once so a
  // long text is not copied as it grows.
  explicit JsonWriter(std::size_t room = 0) { out_.reserve(room); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The key of the next member; give keys in sorted order.
  JsonWriter& key(std::string_view k);

  void value(std::string_view s);
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(const char* s) { value(std::string_view(s)); }
  void value(std::int64_t n);
  void value(std::uint64_t n);
  void value(bool b);
  void value(std::nullptr_t);
  void value(const json& v);
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      value(nullptr);
    }
  }
  void value(std::int32_t n) { value(static_cast<std::int64_t>(n)); }

  // Room for `bytes` of text in all, so a long list is not copied at each
  // doubling on its way to its final size.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  std::size_t size() const { return out_.size(); }
  std::string take() { return std::move(out_); }

 private:
  void open(char c);
  void close(char c);
  void separate();

  std::string out_;
  bool first_ = true;  // no member or element yet at this level
  bool after_key_ = false;
};

// The inside of a JSON string for `s` (valid UTF-8), escaped as JsonWriter
// and the tree writer escape it, appended to `out`: a text can be written
// piece by piece into one string.
void json_escape_append(std::string& out, std::string_view s);
// What json_escape_append appends for `s`: so a long text can be given its
// room exactly, or refused, before any of it is written.
std::size_t json_escaped_bytes(std::string_view s);
// What JsonWriter writes for the string `s` (valid UTF-8), quotes included.
inline std::size_t json_string_bytes(std::string_view s) { return json_escaped_bytes(s) + 2; }

}  // namespace pelorix

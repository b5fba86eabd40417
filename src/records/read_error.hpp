// The failure of reading a record: one message text, plus the place in the
// JSON text where reading stopped when the input was text. Readers throw it;
// callers turn it into their own error (a bad parameter, a 400/422 reply, a
// stored setting's fallback).
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace pelorix::records {

// 1-based line; column counts the bytes of that line up to and including
// the byte where reading stopped (0 at the very start of a line).
struct TextPos {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

class ReadError : public std::exception {
 public:
  // `syntax` marks text that is not well-formed JSON (or an array form with
  // surplus elements, which the text reader refuses as such).
  ReadError(std::string message, std::optional<TextPos> pos = std::nullopt, bool syntax = false);

  // The reader's message alone, never with a position.
  const std::string& message() const noexcept { return message_; }
  const std::optional<TextPos>& position() const noexcept { return pos_; }
  bool syntax() const noexcept { return syntax_; }
  // The message, followed by " at line L column C" when a position is known.
  const char* what() const noexcept override { return full_.c_str(); }

 private:
  std::string message_;
  std::optional<TextPos> pos_;
  bool syntax_;
  std::string full_;
};

// Message texts shared by every reader.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`" ("`a` or `b`" for two names).
std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count);

// Descriptions of a found value, as the messages quote them.
std::string describe_bool(bool b);
std::string describe_integer(bool negative, std::uint64_t magnitude);
// Shortest text that reads back as the same double; whole values keep ".0".
std::string describe_float(double d);
// "string " and the text in double quotes with JSON-style escapes.
std::string describe_string(std::string_view s);

}  // namespace pelorix::records

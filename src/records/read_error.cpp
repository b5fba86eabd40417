#include "records/read_error.hpp"

#include <fmt/format.h>

#include "base/json.hpp"

namespace pelorix::records {

ReadError::ReadError(std::string message, std::optional<TextPos> pos, bool syntax)
    : message_(std::move(message)), pos_(pos), syntax_(syntax) {
  full_ = pos_ ? fmt::format("{} at line {} column {}", message_, pos_->line, pos_->column) : message_;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_variant(std::string_view found, const std::string_view* names, std::size_t count) {
  std::string expected;
  if (count == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", found, expected);
}

std::string describe_bool(bool b) { return fmt::format("boolean `{}`", b); }

std::string describe_integer(bool negative, std::uint64_t magnitude) {
  return fmt::format("integer `{}{}`", negative ? "-" : "", magnitude);
}

std::string describe_float(double d) {
  // nlohmann prints the shortest round-trip digits and keeps ".0" on whole values.
  return fmt::format("floating point `{}`", json(d).dump());
}

std::string describe_string(std::string_view s) { return "string " + json_dump(json(std::string(s))); }

}  // namespace pelorix::records

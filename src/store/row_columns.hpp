// Column readers the row records share beyond what Statement offers: a
// 32-bit integer column must fit its width, or the row does not read.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "store/connection.hpp"

namespace pelorix::store {

inline std::int32_t checked_int32(std::int64_t v, std::string_view column) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw AppError(ErrorKind::Db, "列 " + std::string(column) + " 的值超出 32 位整数范围");
  return static_cast<std::int32_t>(v);
}

inline std::int32_t int32_column(Statement& st, std::string_view column) {
  return checked_int32(st.int64(column), column);
}

inline std::optional<std::int32_t> opt_int32_column(Statement& st, std::string_view column) {
  auto v = st.opt_int64(column);
  if (!v) return std::nullopt;
  return checked_int32(*v, column);
}

// A JSON value of an optional column: null when none.
template <class T>
json json_or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}
template <class T>
json json_or_null(std::optional<T>&& v) {
  return v ? json(std::move(*v)) : json(nullptr);
}

}  // namespace pelorix::store

// Lenient reading of stored JSON text columns.
#include "store/json_field.hpp"

#include <fmt/format.h>

#include "server/log.hpp"

namespace pelorix::store {

json store_parse_json_field(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& e) {
    log_warn("pelorix_lib::store", fmt::format("坏 JSON 字段已兜底: {}", e.what()));
    return json::object();
  }
}

}  // namespace pelorix::store

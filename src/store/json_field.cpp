// Lenient reading of stored JSON text columns.
#include "store/json_field.hpp"

#include <fmt/format.h>

#include "records/json_text.hpp"
#include "base/log.hpp"

namespace pelorix::store {

json store_parse_json_field(std::string_view text) {
  // The depth-limited reader: a stored document nested far too deep must
  // not take the stack down with it.
  try {
    return records::parse_json_text(text);
  } catch (const records::ReadError& e) {
    log_warn("pelorix_lib::store", fmt::format("坏 JSON 字段已兜底: {}", e.what()));
    return json::object();
  }
}

}  // namespace pelorix::store

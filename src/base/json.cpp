#include "base/json.hpp"

namespace pelorix {

std::string json_dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string utf8_lossy(std::string_view s) {
  // nlohmann's replacing writer already implements the substitution; the
  // quotes and escapes it adds are taken off again.
  std::string quoted = json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
  return json::parse(quoted).get<std::string>();
}

}  // namespace pelorix

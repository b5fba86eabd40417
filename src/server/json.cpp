#include "server/json.hpp"

#include <cstring>

namespace pelorix {

namespace {
constexpr std::uint64_t kJsonTextSubtype = 0x4a;  // 'J'
}  // namespace

std::string json_dump(const json& v) {
  if (auto text = json_text_of(v)) return std::string(*text);
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

json json_text_value(std::string text) {
  json::binary_t::container_type bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return json::binary(std::move(bytes), kJsonTextSubtype);
}

std::optional<std::string_view> json_text_of(const json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bin = v.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kJsonTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
}

std::string utf8_lossy(std::string_view s) {
  // nlohmann's replacing writer already implements the substitution; the
  // quotes and escapes it adds are taken off again.
  std::string quoted = json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
  return json::parse(quoted).get<std::string>();
}

}  // namespace pelorix

// Pieces of the JSON Schemas the tool rows give the model. Schemas are
// sorted maps, so they go out with their members in key order; only arrays
// (enum values, required names) keep the order written here.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/json.hpp"

namespace pelorix::ai::schema {

inline json prop(std::string_view type) { return json{{"type", type}}; }

inline json prop(std::string_view type, std::string_view description) {
  return json{{"type", type}, {"description", description}};
}

inline json string_enum(std::initializer_list<std::string_view> values) {
  json e = json::array();
  for (auto v : values) e.push_back(v);
  return json{{"type", "string"}, {"enum", std::move(e)}};
}

inline json string_array() { return json{{"type", "array"}, {"items", prop("string")}}; }

// {"type":"object","properties":{...}[,"required":[...]]}
inline json object(json properties, std::initializer_list<std::string_view> required = {}) {
  json s{{"type", "object"}, {"properties", std::move(properties)}};
  if (required.size() > 0) {
    json r = json::array();
    for (auto k : required) r.push_back(k);
    s["required"] = std::move(r);
  }
  return s;
}

// No arguments.
inline json none() { return object(json::object()); }

}  // namespace pelorix::ai::schema

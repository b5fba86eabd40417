#include "server/rpc_body.hpp"

#include <fmt/format.h>

namespace pelorix {
namespace {

struct Position {
  std::size_t line = 1, column = 0;
};

Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Finds where nesting first reaches kMaxJsonDepth, skipping string contents.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth >= kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

RpcBodyError unprocessable(std::string d) { return RpcBodyError{false, std::move(d)}; }

}  // namespace

std::variant<RpcBody, RpcBodyError> parse_rpc_body(std::string_view text) {
  if (auto at = too_deep_at(text)) {
    auto p = position_of(text, *at + 1);
    return RpcBodyError{true, fmt::format("recursion limit exceeded at line {} column {}", p.line, p.column)};
  }
  // Top-level member names as written, so a repeated `cmd` or `args` is seen.
  std::string duplicate;
  int cmd_seen = 0, args_seen = 0;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (k == "cmd" && ++cmd_seen == 2 && duplicate.empty()) duplicate = k;
      if (k == "args" && ++args_seen == 2 && duplicate.empty()) duplicate = k;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch, true, false);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    // nlohmann prefixes "[json.exception.parse_error.101] "; drop the tag.
    if (auto close = what.find("] "); close != std::string::npos) what = what.substr(close + 2);
    return RpcBodyError{true, what};
  }
  if (doc.is_array()) {
    if (doc.size() > 2) {
      return RpcBodyError{true, fmt::format("invalid length {}, expected fewer elements in array", doc.size())};
    }
    if (doc.empty()) return unprocessable("invalid length 0, expected struct RpcRequest with 2 elements");
    if (!doc[0].is_string()) return unprocessable(fmt::format("invalid type: {}, expected a string", kind_of(doc[0])));
    return RpcBody{doc[0].get<std::string>(), doc.size() > 1 ? doc[1] : json(nullptr)};
  }
  if (!doc.is_object()) {
    return unprocessable(fmt::format("invalid type: {}, expected struct RpcRequest", kind_of(doc)));
  }
  if (!duplicate.empty()) return unprocessable(fmt::format("duplicate field `{}`", duplicate));
  auto cmd = doc.find("cmd");
  if (cmd == doc.end()) return unprocessable("missing field `cmd`");
  if (!cmd->is_string()) return unprocessable(fmt::format("invalid type: {}, expected a string", kind_of(*cmd)));
  auto args = doc.find("args");
  return RpcBody{cmd->get<std::string>(), args == doc.end() ? json(nullptr) : *args};
}

}  // namespace pelorix

// Reading the text of an /rpc or /sync/rpc body: {cmd, args} or [cmd, args].
// Failures are classified the way the endpoints answer them: text that is
// not well-formed JSON (malformed) versus JSON that is not a request.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "server/json.hpp"

namespace pelorix {

struct RpcBody {
  std::string cmd;
  json args;
};

struct RpcBodyError {
  bool malformed = false;   // true: 400, false: 422
  std::string description;  // the reader's description, with line and column where known
};

// Containers nested this deep (the outer one counting as 1) are refused.
inline constexpr int kMaxJsonDepth = 128;

std::variant<RpcBody, RpcBodyError> parse_rpc_body(std::string_view text);

}  // namespace pelorix

// The body of /rpc and /sync/rpc once read: the request, or why it was
// refused. Declared in the server core, which answers with it; the reader
// that makes it from the body's text lives in the records library
// (records/rpc_request.hpp) and reaches the routes through
// ServerState::read_rpc_body.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "base/call_args.hpp"
#include "base/json.hpp"

namespace pelorix {

struct RpcRequest {
  std::string cmd;
  CallArgs args;  // read by the command's parameters, never parsed ahead
};

struct RpcBodyFault {
  bool malformed = false;   // true: 400 (not well-formed JSON); false: 422 (not a request)
  std::string description;  // the reader's message with " at line L column C"
};

using RpcBodyResult = std::variant<RpcRequest, RpcBodyFault>;

// Takes the body, so its text is released as soon as it has been parsed.
using RpcBodyReader = std::function<RpcBodyResult(std::string body)>;

}  // namespace pelorix

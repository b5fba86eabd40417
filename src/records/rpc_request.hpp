// The body of /rpc and /sync/rpc: {cmd, args} or [cmd, args], read from
// the body's text into an RpcRequest, or why it was refused. A failure is
// classified the way the endpoints answer it: text that is not well-formed
// JSON (a syntax fault, a body nested too deep, an array form with surplus
// elements) versus JSON that is not a request.
#pragma once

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

// The generic value of a call's `args`, as a parsed body would hold it
// (null when absent): for readers that want the value whole.
void to_json(json& out, const CallArgs& args);

}  // namespace pelorix

namespace pelorix::records {

// Takes the body, so its text is released as soon as it has been parsed.
// The whole text is checked, but only `cmd` is read: `args` stays text,
// kept in the request with the body, until the command's parameters read
// from it what they need. A refused request (and a sync request refused
// for its token) so never costs more than its body.
RpcBodyResult read_rpc_request(std::string body);

}  // namespace pelorix::records

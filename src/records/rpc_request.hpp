// The reader of /rpc and /sync/rpc bodies: {cmd, args} or [cmd, args], read
// from the body's text into the server core's RpcRequest. A failure is
// classified the way the endpoints answer it: text that is not well-formed
// JSON (a syntax fault, a body nested too deep, an array form with surplus
// elements) versus JSON that is not a request.
#pragma once

#include <string>

#include "base/json.hpp"
#include "server/rpc_request.hpp"

namespace pelorix::records {

// Takes the body. The whole text is checked, but only `cmd` is read: `args`
// stays text, kept in the request with the body, until the command's
// parameters read from it what they need. A refused request (and a sync
// request refused for its token) so never costs more than its body.
RpcBodyResult read_rpc_request(std::string body);

}  // namespace pelorix::records

namespace pelorix {

// The generic value of a call's `args`, as a parsed body would hold it
// (null when absent): for readers that want the value whole.
void to_json(json& out, const CallArgs& args);

}  // namespace pelorix

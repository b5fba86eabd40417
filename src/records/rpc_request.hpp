// The reader of /rpc and /sync/rpc bodies: {cmd, args} or [cmd, args], read
// from the body's text into the server core's RpcRequest. A failure is
// classified the way the endpoints answer it: text that is not well-formed
// JSON (a syntax fault, a body nested too deep, an array form with surplus
// elements) versus JSON that is not a request.
#pragma once

#include <string>

#include "server/rpc_request.hpp"

namespace pelorix::records {

// Takes the body: its text is released once parsed, before `args` is made,
// and `args` takes the parsed texts over without copying them, so a large
// body is held at most twice (its text and its parsed form) at one time.
RpcBodyResult read_rpc_request(std::string body);

}  // namespace pelorix::records

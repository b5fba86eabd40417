// The body of /rpc and /sync/rpc, read from its text: {cmd, args} or
// [cmd, args]. A failure is classified the way the endpoints answer it:
// text that is not well-formed JSON (a syntax fault, a body nested too deep,
// an array form with surplus elements) versus JSON that is not a request.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "records/record.hpp"

namespace pelorix::records {

struct RpcRequest {
  std::string cmd;
  json args;  // null when absent

  static constexpr std::string_view record_name = "RpcRequest";
  static const auto& fields() {
    static const auto f =
        records::fields(field("cmd", &RpcRequest::cmd), field("args", &RpcRequest::args, json(nullptr)));
    return f;
  }
};

struct RpcBodyFault {
  bool malformed = false;   // true: 400 (not well-formed JSON); false: 422 (not a request)
  std::string description;  // the reader's message with " at line L column C"
};

std::variant<RpcRequest, RpcBodyFault> read_rpc_request(std::string_view body);

}  // namespace pelorix::records

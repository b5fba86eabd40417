#include "records/rpc_request.hpp"

namespace pelorix::records {

std::variant<RpcRequest, RpcBodyFault> read_rpc_request(std::string_view body) {
  try {
    return read_text<RpcRequest>(body);
  } catch (const ReadError& e) {
    return RpcBodyFault{e.syntax(), e.what()};
  }
}

}  // namespace pelorix::records

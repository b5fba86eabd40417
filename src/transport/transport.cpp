// What every transport shares: the refusal of kinds without command streams.
#include "transport/transport.hpp"

#include "base/error.hpp"

namespace pelorix {

awaitable<std::shared_ptr<ShellHandle>> Transport::open_stream(std::string, std::uint16_t, std::uint16_t) {
  throw AppError(ErrorKind::Unsupported,
                 std::string(records::enum_name(kind())) + " 会话不支持长驻命令通道（容器日志跟随 / 进容器需要 SSH 或本机会话）");
  co_return nullptr;
}

}  // namespace pelorix

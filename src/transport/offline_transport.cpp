#include "transport/offline_transport.hpp"

#include "base/error.hpp"

namespace pelorix {

OfflineTransport::OfflineTransport(std::string kind) : kind_(std::move(kind)) {}

void OfflineTransport::refuse() const {
  // The SSH text is the one a closed SSH connection has always given.
  throw AppError(ErrorKind::Disconnected, kind_ == "winrm" ? "WinRM 连接已关闭" : "SSH 连接已关闭");
}

awaitable<std::shared_ptr<ShellHandle>> OfflineTransport::open_shell(std::uint16_t, std::uint16_t) {
  refuse();
  co_return nullptr;
}

awaitable<std::shared_ptr<ShellHandle>> OfflineTransport::open_stream(std::string, std::uint16_t, std::uint16_t) {
  refuse();
  co_return nullptr;
}

awaitable<ExecOutput> OfflineTransport::exec(std::string, std::chrono::nanoseconds) {
  refuse();
  co_return ExecOutput{};
}

awaitable<std::shared_ptr<RemoteFs>> OfflineTransport::fs() {
  refuse();
  co_return nullptr;
}

awaitable<std::chrono::nanoseconds> OfflineTransport::probe() {
  refuse();
  co_return std::chrono::nanoseconds{};
}

}  // namespace pelorix

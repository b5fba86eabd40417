/*
 * Fails each operation that asks for work by passing it through one helper, which picks the
 * Disconnected text from the stored kind.
 */
#include "transport/offline_transport.hpp"

#include "base/error.hpp"

namespace pelorix {

OfflineTransport::OfflineTransport(AssetKind kind) : kind_(kind) {}

void OfflineTransport::refuse() const {
  switch (kind_) {
    case AssetKind::Winrm: throw AppError(ErrorKind::Disconnected, "WinRM 连接已关闭");
    case AssetKind::Ssh:
    case AssetKind::Docker:
    case AssetKind::Local:
    case AssetKind::Mysql:
    case AssetKind::Redis:
      // The one a closed SSH connection has always given.
      break;
  }
  // Reached by each listed kind but Winrm, so Local or Docker also gets the SSH text.
  throw AppError(ErrorKind::Disconnected, "SSH 连接已关闭");
}

awaitable<std::shared_ptr<ShellHandle>> OfflineTransport::open_shell(std::uint16_t, std::uint16_t) {
  refuse();
  // Never reached, but co_return makes this a coroutine: the error is thrown when the caller
  // awaits, not at the call.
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

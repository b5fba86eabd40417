#include "transport/ssh/ssh_connect.hpp"

#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/race.hpp"
#include "transport/ssh/authenticate.hpp"
#include "transport/ssh/stream.hpp"

namespace pelorix::ssh {
namespace {

using HandlePtr = std::shared_ptr<SshClientHandle>;

// Runs `op` until it ends or `limit` passes, whichever is first; the loser
// is cancelled and waited for. Empty when the limit passed. Both run on one
// strand so cancellation never races the op's own completion.
awaitable<std::optional<HandlePtr>> with_deadline(std::function<awaitable<HandlePtr>()> op,
                                                  std::chrono::steady_clock::duration limit) {
  auto io_ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(io_ex);
  asio::steady_timer timer(strand, limit);
  auto first = co_await race_on(strand, op(), timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// Stream, key exchange and host-key check: the part the limit covers.
awaitable<HandlePtr> connect_ssh_stream(const SshConnectParams& p, HostKeyChecker& checker, std::chrono::seconds limit,
                                  HostKeyVerdict& verdict) {
  auto sock = co_await open_ssh_stream(p.host, p.port, p.proxy);
  auto handle = std::make_shared<SshClientHandle>(make_client_config());
  std::string blob = co_await handle->handshake(sock.release(), p.host, p.port, limit);
  ServerKey key;
  try {
    key = server_key_from_blob(as_bytes(blob));
  } catch (const WireError&) {
    throw AppError(ErrorKind::Ssh, "服务器公钥无效");
  }
  verdict = co_await checker.check_server_key(key);
  if (verdict != HostKeyVerdict::Accept) throw AppError(ErrorKind::Ssh, "服务器主机密钥未被接受");
  co_return handle;
}

// Step after a failed attempt: decides whether the host key was the reason
// and, if so, asks for confirmation with the key the server showed.
awaitable<void> throw_connect_failure(const AppError& failure, const SshConnectParams& p, HostKeyVerdict verdict,
                                      const PendingKeySlot& slot, KnownHostLookup& known, ShownHostKeys& shown) {
  auto pending = slot.get();
  if (failure.kind() == ErrorKind::Ssh && pending) {
    bool ask = verdict == HostKeyVerdict::NotTheShownKey;
    if (!ask && !p.accept_host_key) {
      // A stored row matching the key shown means the key was not the
      // reason; a failed lookup counts as "not known".
      bool same = false;
      try {
        auto row = co_await known.find(pending->host, pending->port, pending->key_type);
        same = row && *row == pending->fingerprint;
      } catch (const AppError&) {
      }
      ask = !same;
    }
    if (ask) {
      shown.remember(*pending);
      throw AppError::host_key_pending(*pending);
    }
  }
  throw failure;
}

}  // namespace

awaitable<std::shared_ptr<SshTransport>> ssh_connect(SshConnectParams p, std::string session_id,
                                                     std::shared_ptr<KnownHostLookup> known, ShownHostKeys& shown) {
  auto slot = std::make_shared<PendingKeySlot>();
  HostKeyChecker checker(p.host, p.port, p.accept_host_key, p.auto_accept_unknown, known, slot, shown);
  const auto limit = connect_time_limit(p.connect_timeout);
  auto verdict = HostKeyVerdict::Accept;

  HandlePtr handle;
  std::optional<AppError> failure;
  try {
    std::function<awaitable<HandlePtr>()> attempt = [&]() { return connect_ssh_stream(p, checker, limit, verdict); };
    auto done = co_await with_deadline(std::move(attempt), limit);
    if (!done) throw AppError(ErrorKind::Timeout, fmt::format("连接 {}:{} 超时", p.host, p.port));
    handle = std::move(*done);
  } catch (const AppError& e) {
    failure = e;
  }
  if (failure) {
    wipe_secrets(p.auth);
    co_await throw_connect_failure(*failure, p, verdict, *slot, *known, shown);
  }

  SshAuth auth = std::move(p.auth);
  wipe_secrets(p.auth);
  const std::string user = p.username;
  auto job = [&auth, &user](ssh_session s) { return authenticate(s, user, auth); };
  bool accepted = co_await handle->call(std::move(job));
  if (!accepted) throw AppError(ErrorKind::Ssh, fmt::format("认证失败：用户 {} 被拒绝", user));

  handle->start_link();
  co_return std::make_shared<SshTransport>(std::move(p), std::move(session_id), std::move(known), std::move(handle));
}

}  // namespace pelorix::ssh

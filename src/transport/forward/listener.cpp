#include "transport/forward/listener.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/io_loops.hpp"
#include "base/spawn.hpp"

namespace pelorix::forward {
namespace {

// Accept fails again at once while the process is out of descriptors; a
// short pause keeps the loop from spinning until some are free.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

ForwardListener::ForwardListener(asio::any_io_executor io, tcp::acceptor acceptor)
    : io_(io),
      strand_(asio::make_strand(io)),
      acceptor_(std::move(acceptor)),
      pause_(strand_),
      port_(acceptor_.local_endpoint().port()) {}

std::shared_ptr<ForwardListener> ForwardListener::bind(asio::any_io_executor io, const std::string& ip,
                                                       std::uint16_t port) {
  boost::system::error_code ec;
  auto fail = [&] {
    return AppError(ErrorKind::BadParam, fmt::format("{}:{} 监听失败: {}", ip, port, ec.message()));
  };
  auto address = asio::ip::make_address(ip, ec);
  if (ec) throw fail();
  tcp::endpoint at(address, port);
  // Every use of the acceptor runs on the listener's strand.
  tcp::acceptor acceptor(io);
  acceptor.open(at.protocol(), ec);
  // Lets a forward take a port back that an earlier one left in TIME_WAIT;
  // a port someone listens on still fails to bind.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw fail();
  return std::make_shared<ForwardListener>(io, std::move(acceptor));
}

void ForwardListener::start(OnClient on_client) {
  spawn_detached(strand_, accept_loop(std::move(on_client)));
}

void ForwardListener::stop() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->stopped_) return;
    self->stopped_ = true;
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->pause_.cancel();
  });
}

awaitable<void> ForwardListener::accept_loop(OnClient on_client) {
  auto self = shared_from_this();
  while (!stopped_) {
    boost::system::error_code ec;
    tcp::endpoint peer;
    // Each client runs on a strand of its own, not on this loop's, on one
    // of the connection loops: its relay's steps then stay on one thread
    // instead of waking idle ones of the shared runtime at each hand-off.
    auto client_strand = asio::make_strand(connection_loops().next());
    tcp::socket client =
        co_await acceptor_.async_accept(client_strand, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (stopped_) break;
    if (!ec) {
      // The relay keeps the client's own segment boundaries: a small write
      // goes out at once instead of waiting for the last one's ACK.
      client.set_option(tcp::no_delay(true), ec);
      on_client(std::move(client), peer);
      continue;
    }
    // Not logged: a failed accept says nothing about the forward.
    pause_.expires_after(kAcceptPause);
    co_await pause_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace pelorix::forward

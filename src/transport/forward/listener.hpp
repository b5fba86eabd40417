// ForwardListener: a forward's listening port and the loop that accepts on
// it. The loop ends only when the forward is stopped: neither accept errors
// nor the loss of the SSH link end it, so the port stays open exactly as
// long as the forward exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/runtime.hpp"

namespace pelorix::forward {

using tcp = asio::ip::tcp;

class ForwardListener : public std::enable_shared_from_this<ForwardListener> {
 public:
  // Called on the loop for each accepted client, whose socket has a strand
  // of its own; it starts the client's task and returns at once.
  using OnClient = std::function<void(tcp::socket, tcp::endpoint)>;

  // Binds ip:port (port 0: the system picks one). BadParam
  // "{ip}:{port} 监听失败: {system text}" when the port cannot be had.
  static std::shared_ptr<ForwardListener> bind(asio::any_io_executor io, const std::string& ip, std::uint16_t port);

  std::uint16_t port() const noexcept { return port_; }

  void start(OnClient on_client);
  // Ends the loop and closes the port; clients accepted before are not
  // touched. Safe from any thread; a second call does nothing.
  void stop();

  // Use bind.
  ForwardListener(asio::any_io_executor io, tcp::acceptor acceptor);

 private:
  awaitable<void> accept_loop(OnClient on_client);

  asio::any_io_executor io_;
  asio::strand<asio::any_io_executor> strand_;
  tcp::acceptor acceptor_;  // on strand_
  asio::steady_timer pause_;
  std::uint16_t port_;
  bool stopped_ = false;  // on strand_
};

}  // namespace pelorix::forward

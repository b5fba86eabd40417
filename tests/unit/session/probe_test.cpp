// The TCP probe against loopback ports that accept or refuse.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "session/probe.hpp"
#include "vault/vault_fixture.hpp"

namespace pelorix::session {
namespace {

using tcp = asio::ip::tcp;

TEST(SessionProbe, OpenAndClosedPorts) {
  asio::io_context io;
  tcp::acceptor listening(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto open_port = listening.local_endpoint().port();
  std::uint16_t closed_port;
  {
    tcp::acceptor gone(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_port = gone.local_endpoint().port();
  }
  EXPECT_EQ(vault::testing::run(session_probe_tcp("127.0.0.1", open_port, 3000)), (json{{"open", true}}));

  auto refused = vault::testing::run(session_probe_tcp("127.0.0.1", closed_port, 3000));
  EXPECT_EQ(refused["open"], false);
  EXPECT_EQ(refused["error"], "Connection refused");

  // A limit the clock cannot hold means no limit, not an instant timeout.
  auto unlimited = vault::testing::run(session_probe_tcp("127.0.0.1", closed_port, UINT64_MAX));
  EXPECT_EQ(unlimited["error"], "Connection refused");

}

}  // namespace
}  // namespace pelorix::session

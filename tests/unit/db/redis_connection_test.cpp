// The connection against scripted peers on loopback: replies matched to
// commands in order when several are in flight, and every way a
// connection or a reply can fail to arrive.
#include "db/redis_connection.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "db/redis_client_error.hpp"
#include "failure_of.hpp"
#include "base/error.hpp"
#include "base/race.hpp"

namespace pelorix::db {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A peer that reads `expect` bytes, answers `reply`, then holds the
// connection open until the client goes (or closes at once when `hang_up`).
struct Peer {
  std::size_t expect = 0;
  std::string reply;
  bool hang_up = false;
  std::string received{};  // what the peer read
};

awaitable<void> serve(tcp::acceptor& acceptor, Peer& peer) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  if (peer.hang_up) co_return;
  peer.received.resize(peer.expect);
  co_await asio::async_read(socket, asio::buffer(peer.received), asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(peer.reply), asio::use_awaitable);
  char rest[64];
  boost::system::error_code ec;
  while (!ec) co_await socket.async_read_some(asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
}

RedisSettings at(const tcp::acceptor& acceptor, std::string password = {}) {
  RedisSettings s;
  s.host = "127.0.0.1";
  s.port = acceptor.local_endpoint().port();
  s.password = SecretBuffer(password);
  return s;
}

// Runs `body` with a peer; fails the test when it has not finished (and
// every wait and timer of the connection with it) within a few seconds.
void with_peer(Peer& peer, const std::function<awaitable<void>(tcp::acceptor&)>& body) {
  // hiredis writes with write(2): a peer gone away must be an EPIPE, as in
  // the server, which ignores the signal too.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io, serve(acceptor, peer), asio::detached);
  bool done = false;
  asio::co_spawn(io, body(acceptor), [&](std::exception_ptr ep) {
    done = true;
    acceptor.close();
    if (ep) std::rethrow_exception(ep);
  });
  io.run_for(5s);
  EXPECT_TRUE(done);
}

const std::string kPing = "*1\r\n$4\r\nPING\r\n";

TEST(RedisConnection, RepliesGoToTheirCommandsInOrder) {
  Peer peer{2 * kPing.size(), "+A\r\n:2\r\n"};
  with_peer(peer, [](tcp::acceptor& acceptor) -> awaitable<void> {
    auto conn = co_await redis_open_connection(at(acceptor));
    // Both are written before either reply comes back.
    auto pair = both(conn->command({"PING"}), conn->command({"PING"}));
    auto [a, b] = co_await std::move(pair);
    EXPECT_EQ(redis_reply_diagnostic(a), "simple-string(\"A\")");
    EXPECT_EQ(redis_reply_diagnostic(b), "int(2)");
  });
  EXPECT_EQ(peer.received, kPing + kPing);
}

TEST(RedisConnection, AuthSendsThePasswordAlone) {
  Peer peer{std::string("*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n").size(), "-WRONGPASS invalid password\r\n"};
  with_peer(peer, [](tcp::acceptor& acceptor) -> awaitable<void> {
    auto e = co_await test::failure_of<AppError>(redis_open_connection(at(acceptor, "pw")));
    EXPECT_EQ(e.text(), "Redis 连接失败: WRONGPASS: invalid password");
  });
  EXPECT_EQ(peer.received, "*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n");
}

TEST(RedisConnection, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    Peer peer;
    std::string password;
    std::optional<std::chrono::milliseconds> connect_timeout, response_timeout;
    std::string error;  // the open's, or else the command's
  } cases[] = {
      // The kernel completes the handshake; AUTH is never answered.
      {"connect time-out", {1000, ""}, "pw", 200ms, std::nullopt, "Redis 连接失败: Connection timed out"},
      {"response time-out", {1000, ""}, "", 200ms, 200ms, "Response timed out"},
      {"peer hangs up", {0, "", true}, "", std::nullopt, std::nullopt, "Server closed the connection"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_peer(c.peer, [&](tcp::acceptor& acceptor) -> awaitable<void> {
      auto settings = at(acceptor, c.password);
      try {
        auto conn = co_await redis_open_connection(settings, c.connect_timeout, c.response_timeout);
        auto send = test::failure_of<RedisError>(conn->command({"PING"}));
        auto e = co_await std::move(send);
        EXPECT_STREQ(e.what(), c.error.c_str());
        // The connection is gone for later commands too.
        auto again = test::failure_of<RedisError>(conn->command({"PING"}));
        co_await std::move(again);
      } catch (const AppError& e) {
        EXPECT_EQ(e.text(), c.error);
      }
    });
  }
}

// Whatever the server sends, only this connection fails, with the cause;
// the process (which once crashed on each of these) lives on.
TEST(RedisConnection, AHostileServerFailsOnlyItsConnection) {
  const std::string subscribe = "*2\r\n$9\r\nSUBSCRIBE\r\n$1\r\nc\r\n";
  const std::string subscribed = "*3\r\n$9\r\nsubscribe\r\n$1\r\nc\r\n:1\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> command;
    Peer peer;
    std::string first;  // the command's reply (diagnostic form) or error
    std::string later;  // the error of the next command on the connection
  } cases[] = {
      {"subscription",
       {"SUBSCRIBE", "c"},
       {subscribe.size(), subscribed + "*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$2\r\nhi\r\n"},
       "array([bulk-string('\"subscribe\"'), bulk-string('\"c\"'), int(1)])",
       "Connection closed"},
      {"monitor, lower case",
       {"monitor"},
       {std::string("*1\r\n$7\r\nmonitor\r\n").size(), "+OK\r\n+1 [0 127.0.0.1:1] \"GET\"\r\n"},
       "ok",
       "Connection closed"},
      {"a reply nobody asked for", {"PING"}, {kPing.size(), "+PONG\r\n+PONG\r\n"}, "simple-string(\"PONG\")",
       "服务器发来了没有请求的回复，连接已关闭"},
      {"2^31 elements", {"PING"}, {kPing.size(), "*2147483648\r\n"}, "回复过大（超过 64 MiB）",
       "回复过大（超过 64 MiB）"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_peer(c.peer, [&](tcp::acceptor& acceptor) -> awaitable<void> {
      auto conn = co_await redis_open_connection(at(acceptor));
      std::string first;
      try {
        auto send = conn->command(c.command);
        first = redis_reply_diagnostic(co_await std::move(send));
      } catch (const RedisError& e) {
        first = e.what();
      }
      EXPECT_EQ(first, c.first);
      auto again = test::failure_of<RedisError>(conn->command({"PING"}));
      auto e = co_await std::move(again);
      EXPECT_STREQ(e.what(), c.later.c_str());
    });
  }
}

TEST(RedisConnection, NothingListeningIsRefused) {
  asio::io_context io;
  RedisSettings settings;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    settings = at(probe);
  }
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto e = co_await test::failure_of<AppError>(redis_open_connection(settings, 1s));
        EXPECT_EQ(e.text(), "Redis 连接失败: Connection refused");
        done = true;
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace pelorix::db

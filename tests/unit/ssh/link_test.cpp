// The connection's path and lifetime against real peers: through both kinds
// of proxy, the connect time limit, disconnect and a link that dies.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "connect_fixture.hpp"
#include "transport/ssh/authenticate.hpp"
#include "transport/ssh/client_handle.hpp"
#include "transport/ssh/stream.hpp"

namespace pelorix::ssh::test {
namespace {

class SshLinkTest : public SshPeerTest {
 protected:
  // run_async stores its result in a std::optional<T>, so a coroutine without a value does not
  // fit; the lambda returns true just to give it one. The call blocks until the disconnect has
  // finished, so the caller can check the transport's state right after it.
  void disconnect(const std::shared_ptr<SshTransport>& t) {
    run_async<bool>([&]() -> awaitable<bool> {
      co_await t->disconnect();
      co_return true;
    });
  }
};

TEST_F(SshLinkTest, ThroughProxies) {
  Tinyproxy http;
  Microsocks socks;
  const std::string hp = std::to_string(http.port());
  const std::string sp = std::to_string(socks.port());
  // free_port closes its probing socket before it returns, so nothing listens here and a
  // connection attempt is refused at once. In the capitals case this is the proxy's port:
  // connecting anyway shows that the proxy was not used.
  const std::string dead = std::to_string(free_port());
  const struct {
    const char* what;
    std::string host;
    std::string proxy;
    std::string error_prefix;  // empty: must connect
  } cases[] = {
      {"HTTP CONNECT", "127.0.0.1", "http://127.0.0.1:" + hp, ""},
      {"HTTP CONNECT, repeated scheme and slash", "127.0.0.1", "http://http://127.0.0.1:" + hp + "/", ""},
      {"SOCKS5 with an address", "127.0.0.1", "socks5://127.0.0.1:" + sp, ""},
      {"SOCKS5 with a name the proxy resolves", "localhost", "socks5://127.0.0.1:" + sp + "/", ""},
      {"scheme in capitals connects directly", "127.0.0.1", "HTTP://127.0.0.1:" + dead, ""},
      {"HTTP proxy not there", "127.0.0.1", "http://127.0.0.1:" + dead, "HTTP 代理连接失败: "},
      {"SOCKS5 proxy not there", "127.0.0.1", "socks5://127.0.0.1:" + dead, "SOCKS5 代理连接失败: "},
      {"SOCKS5 target not there", "127.0.0.1", "socks5://127.0.0.1:" + sp, "SOCKS5 代理连接失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = params();
    p.host = c.host;
    p.proxy = c.proxy;
    // Here the proxy itself is up and only the target port is dead, so the error has to come from
    // the proxy's reply. It is expected under the same prefix as a proxy that cannot be reached.
    if (std::string_view(c.what) == "SOCKS5 target not there") p.port = static_cast<std::uint16_t>(std::stoi(dead));
    if (c.error_prefix.empty()) {
      auto t = connect(std::move(p));
      EXPECT_TRUE(t->is_alive());
      disconnect(t);
    } else {
      auto e = connect_error(std::move(p));
      EXPECT_EQ(e.kind(), ErrorKind::Ssh);
      EXPECT_TRUE(e.text().starts_with(c.error_prefix)) << e.text();
    }
  }
}

TEST_F(SshLinkTest, ServerThatNeverSpeaksTimesOut) {
  // Accepts TCP connections (the kernel completes them) but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname then writes it back
  // into the same struct, in network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto p = params();
  p.port = ntohs(a.sin_port);
  p.connect_timeout = std::chrono::seconds(1);  // raised to the 10 s floor
  // The listening socket must stay open until this returns. Closing it earlier would end the
  // attempt with a connection error instead of letting the time limit run out.
  auto e = connect_error(std::move(p));
  ::close(fd);
  EXPECT_EQ(e.kind(), ErrorKind::Timeout);
  EXPECT_EQ(e.text(), "连接 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " 超时");
}

TEST_F(SshLinkTest, DisconnectSaysByeAndEndsTheTransport) {
  auto t = connect(params());
  ASSERT_TRUE(t->is_alive());
  disconnect(t);
  EXPECT_FALSE(t->is_alive());
  disconnect(t);  // again: still succeeds
  try {
    run_async<bool>([&]() -> awaitable<bool> {
      co_await t->exec("true", std::chrono::seconds(5));
      co_return true;
    });
    // A recorded failure, not an exception, so the catch below does not swallow it. Without this
    // line, an exec that succeeded would go unnoticed.
    ADD_FAILURE() << "exec ran after disconnect";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Disconnected);
    EXPECT_EQ(e.text(), "SSH 连接已关闭");
  }
  // The server saw an orderly disconnect by application (reason 11).
  std::string log;
  // sshd writes its log from another process, so the text may arrive after disconnect has
  // returned. This polls for at most 100 * 20 ms, about 2 s, and stops early once the message is
  // there.
  for (int i = 0; i < 100 && log.find(": bye") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = read_file(server().dir() + "/sshd.log");
  }
  EXPECT_NE(log.find("Received disconnect from 127.0.0.1 port"), std::string::npos) << log;
  EXPECT_NE(log.find(":11: bye"), std::string::npos) << log;
}

TEST_F(SshLinkTest, LinkLostWhenTheServerSideEnds) {
  auto t = connect(params());
  ASSERT_TRUE(t->is_alive());
  auto doomed = connection_processes();
  ASSERT_FALSE(doomed.empty());
  // The child holding the socket has to die for the kernel to close the connection. The listener
  // is not in the list, so the suite's shared server can still take connections from other tests.
  for (pid_t pid : doomed) ::kill(pid, SIGKILL);
  bool alive = true;
  // Up to 500 * 20 ms, about 10 s, for the transport to notice the loss by itself; nothing is sent
  // from here.
  for (int i = 0; i < 500 && alive; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    alive = t->is_alive();
  }
  EXPECT_FALSE(alive);
}

TEST_F(SshLinkTest, KeepAliveHoldsAnIdleLinkAndDropsASilentOne) {
  ClientConfig config = make_client_config();
  // Set on the handle's own config, which is why this test builds the connection by hand instead
  // of calling connect(). At 300 ms, the 3 s sleep below spans about ten intervals.
  config.keep_alive.interval = std::chrono::milliseconds(300);
  auto handle = std::make_shared<SshClientHandle>(config);
  run_async<bool>([&]() -> awaitable<bool> {
    const std::string host = "127.0.0.1";
    auto sock = co_await connect_tcp(host, server().port());
    co_await handle->handshake(sock.release(), host, server().port(), std::chrono::seconds(10));
    SshAuth auth = PasswordAuth{SecretBuffer(std::string_view(kPassword))};
    // The job holds auth by reference. That works because auth lives in this coroutine's frame,
    // which stays alive until the awaited call has finished.
    auto job = [&auth](ssh_session s) { return authenticate(s, kUser, auth); };
    co_return co_await handle->call(std::move(job));
  });
  handle->start_link();

  // Idle for well over four intervals: the server answers each keep-alive.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(handle->dead());

  // A server that stops answering (the socket stays open) is dropped.
  auto frozen = connection_processes();
  ASSERT_FALSE(frozen.empty());
  // A stopped process keeps its socket and the kernel still acknowledges TCP data, so no close or
  // reset arrives. Only the missing keep-alive answers can show that the peer is gone.
  for (pid_t pid : frozen) ::kill(pid, SIGSTOP);
  bool dead = false;
  for (int i = 0; i < 500 && !dead; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dead = handle->dead();
  }
  // SIGKILL also ends stopped processes, whereas a SIGTERM would stay pending until they were
  // continued. It comes before the expectation, so they are cleaned up whether or not the link was
  // dropped.
  for (pid_t pid : frozen) ::kill(pid, SIGKILL);
  EXPECT_TRUE(dead);
}

}  // namespace
}  // namespace pelorix::ssh::test

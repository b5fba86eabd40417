// The proxy exchanges against a scripted proxy on loopback: what is sent,
// which replies are accepted, and that no byte after the reply is lost.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "peers.hpp"
#include "base/error.hpp"
#include "transport/ssh/proxy.hpp"

namespace pelorix::ssh {
namespace {

// Accepts one connection, records the request up to its blank line, sends
// `reply` in a single write and closes.
class ScriptedProxy {
 public:
  // Port 0 lets the system choose a free port. The acceptor is already listening when the
  // constructor body runs, so a client may connect before the thread reaches accept.
  explicit ScriptedProxy(std::string reply)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      // This blocks until a client comes. A test that creates a proxy and never connects to it
      // would hang in the destructor's join.
      acceptor_.accept(s);
      boost::system::error_code ec;
      // Errors go to ec because an exception leaving the thread function would end the whole test
      // program. Bytes that arrive together with the blank line stay in request_, so an exact
      // comparison sees them as well.
      asio::read_until(s, asio::dynamic_buffer(request_), "\r\n\r\n", ec);
      asio::write(s, asio::buffer(reply_), ec);
      // Ending the stream is what lets a client that reads to the end of the data finish.
      s.shutdown(tcp::socket::shutdown_both, ec);
    });
  }
  ~ScriptedProxy() { thread_.join(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The join comes first: the thread writes request_, so it may be read here only once that thread
  // has ended. An empty thread then takes its place, because the destructor joins again and
  // joining a thread that is not joinable throws.
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string reply_;
  std::string request_;
  // Started in the constructor body, after every member exists, since the thread uses all the
  // others.
  std::thread thread_;
};

// Runs the HTTP CONNECT exchange against a scripted reply; returns the
// bytes left on the socket afterwards, or throws the exchange's error.
std::string connect_through(ScriptedProxy& proxy, const std::string& host, std::uint16_t port) {
  return test::run_async<std::string>([&]() -> awaitable<std::string> {
    const std::string loopback = "127.0.0.1";
    auto sock = co_await connect_tcp(loopback, proxy.port());
    co_await http_connect(sock, host, port);
    std::string rest;
    boost::system::error_code ec;
    // Reads until the proxy closes. The end of the stream is reported as an error, and
    // redirect_error puts it in ec instead of throwing, so the bytes collected so far can be
    // returned.
    co_await asio::async_read(sock, asio::dynamic_buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
    co_return rest;
  });
}

TEST(HttpConnect, KeepsEveryByteAfterTheReplyHeaders) {
  const std::string banner = "SSH-2.0-Test\r\n";
  // Each reply ends with the same banner in the same write, so a reader that takes more than the
  // header block and drops the surplus returns a shorter string. The 3000-byte header makes the
  // block too long for a small fixed buffer.
  const struct {
    const char* what;
    std::string reply;
  } cases[] = {
      {"reply and banner in one segment", "HTTP/1.1 200 Connection established\r\n\r\n" + banner},
      {"headers after the status line", "HTTP/1.0 200 OK\r\nProxy-agent: x\r\nVia: y\r\n\r\n" + banner},
      {"long header block", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(3000, 'p') + "\r\n\r\n" + banner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProxy proxy(c.reply);
    EXPECT_EQ(connect_through(proxy, "10.0.0.5", 2222), banner);
  }
}

TEST(HttpConnect, RefusesEveryReplyButStatus200) {
  // The binary reply needs its explicit length of 23, since a C string would stop at the NUL: 13
  // characters up to the space, then ESC, "[2J", NUL, 0xFF and four line-end bytes. The flood has
  // no line end at all; its quoted part is 297 bytes plus a three-byte ellipsis, 300 in total.
  const struct {
    const char* what;
    std::string reply;
    std::string text;
  } cases[] = {
      {"auth required", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "HTTP CONNECT 被代理拒绝: HTTP/1.1 407 Proxy Authentication Required"},
      {"closed without a reply", "", "HTTP CONNECT 被代理拒绝: "},
      {"201 is not 200", "HTTP/1.1 201 Created\r\n\r\n", "HTTP CONNECT 被代理拒绝: HTTP/1.1 201 Created"},
      {"not HTTP at all", "SSH-2.0-direct\r\n", "HTTP CONNECT 被代理拒绝: SSH-2.0-direct"},
      {"binary shown as text", std::string("HTTP/1.1 502 \x1b[2J\x00\xff\r\n\r\n", 23),
       "HTTP CONNECT 被代理拒绝: HTTP/1.1 502 \\x1B[2J\\x00\\xFF"},
      {"a flood cut short", std::string(8192, 'x'), "HTTP CONNECT 被代理拒绝: " + std::string(297, 'x') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProxy proxy(c.reply);
    try {
      connect_through(proxy, "10.0.0.5", 2222);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Ssh);
      // The whole message is compared, so the quoted status line must end before its line break
      // and leave out later headers such as Proxy-Authenticate.
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

TEST(HttpConnect, SendsExactlyTheConnectRequest) {
  // An IPv6 host must be put in brackets, or its own colons would run into the one before the
  // port: fd00::7 and 22 give [fd00::7]:22, in the request line and in Host alike.
  const struct {
    std::string host;
    std::uint16_t port;
    std::string request;
  } cases[] = {
      {"10.0.0.5", 2222, "CONNECT 10.0.0.5:2222 HTTP/1.1\r\nHost: 10.0.0.5:2222\r\n\r\n"},
      {"db.example", 22, "CONNECT db.example:22 HTTP/1.1\r\nHost: db.example:22\r\n\r\n"},
      {"fd00::7", 22, "CONNECT [fd00::7]:22 HTTP/1.1\r\nHost: [fd00::7]:22\r\n\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\n");
    connect_through(proxy, c.host, c.port);
    // request() waits for the proxy thread, so the recorded text is complete by now.
    EXPECT_EQ(proxy.request(), c.request);
  }
}

TEST(ProxyOption, PicksTheRouteFromTheExactScheme) {
  const struct {
    std::optional<std::string> option;
    ProxyKind kind;
    std::string address;
  } cases[] = {
      {std::nullopt, ProxyKind::Direct, ""},
      {"socks5://p:1080", ProxyKind::Socks5, "p:1080"},
      {"socks5://p:1080/", ProxyKind::Socks5, "p:1080"},
      {"http://p:3128/", ProxyKind::HttpConnect, "p:3128"},
      {"http://http://p:3128", ProxyKind::HttpConnect, "p:3128"},
      {"HTTP://p:3128", ProxyKind::Direct, ""},
      {"https://p:3128", ProxyKind::Direct, ""},
      {"socks5h://p:1080", ProxyKind::Direct, ""},
      {"p:3128", ProxyKind::Direct, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option.value_or("(none)"));
    auto route = choose_route(c.option);
    EXPECT_EQ(route.kind, c.kind);
    EXPECT_EQ(route.address, c.address);
  }
}

}  // namespace
}  // namespace pelorix::ssh

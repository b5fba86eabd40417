// The SOCKS5 greeting and request as a client sends them byte by byte: what
// the server answers before it closes, and what it makes of the request.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "transport/forward/socks5_server.hpp"

namespace pelorix::forward {
namespace {

// Plays fixed client byte scripts against socks5_read_request over a real loopback connection and
// compares both directions: the bytes the server answers and the request or error it reports. Each
// row of the table becomes one named test. A row's whole script is sent before the server side
// starts, so one thread is enough and no timing is involved. The last test checks the ten-byte
// reply builder by itself.
struct Case {
  const char* name;
  std::string client;  // every byte the client sends
  bool client_ends;    // the client closes its sending side after them
  std::string answer;  // every byte the server sends before it closes
  std::string error;   // empty: the request is good
  // Host and port are compared only when error is empty, so failing rows leave them at their
  // defaults.
  std::string host = {};
  std::uint16_t port = 0;
};

// The length is given because the text holds a zero byte; built from the bare literal, the string
// would end before it.
const std::string kNoAuth("\x05\x00", 2);
const std::string kHello("\x05\x01\x00", 3);
// One version byte, the code, then eight fixed bytes: reserved 0, address type 1 for IPv4, four
// address bytes and two port bytes, all zero.
std::string reply(char code) { return std::string("\x05", 1) + code + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8); }
// Takes ints because a value such as 0xff does not fit a signed char and would be refused in a
// braced list of char.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Ports are sent high byte first: {1, 187} is 1 * 256 + 187 = 443. Where client_ends is false the
// script must hold every byte the server waits for, or the test would hang. It should not hold
// more either, since closing a socket with unread bytes can reset the connection and hide the
// clean end the test expects. Failures up to the request's version byte close without a reply; a
// wrong command then gets code 7, and address or port trouble gets code 8.
const Case kCases[] = {
    {"Ipv4Connect", kHello + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}), false, kNoAuth, "", "127.0.0.1", 80},
    {"NoAuthFoundInSecondPlace", bytes({5, 2, 2, 0}) + bytes({5, 1, 0, 3, 11}) + "example.com" + bytes({1, 187}),
     false, kNoAuth, "", "example.com", 443},
    {"DomainKeptAsSent", kHello + bytes({5, 1, 0, 3, 9}) + "Host.Lan." + bytes({0, 22}), false, kNoAuth, "",
     "Host.Lan.", 22},
    {"EmptyDomain", kHello + bytes({5, 1, 0, 3, 0, 0, 22}), false, kNoAuth, "", "", 22},
    {"Ipv6InShortestForm", kHello + bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1f, 0x90}),
     false, kNoAuth, "", "2001:db8::1", 8080},
    {"Ipv6SingleZeroGroupNotShortened",
     kHello + bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}), false, kNoAuth,
     "", "2001:db8:0:1:1:1:1:1", 1},
    {"ReservedByteIgnored", kHello + bytes({5, 1, 0xee, 1, 10, 0, 0, 2, 0xff, 0xff}), false, kNoAuth, "", "10.0.0.2",
     65535},

    {"PasswordMethodOnly", bytes({5, 1, 2}), false, bytes({5, 0xff}), "客户端不接受无认证方式"},
    {"NoMethods", bytes({5, 0}), false, bytes({5, 0xff}), "客户端不接受无认证方式"},
    {"Socks4GetsNoAnswer", bytes({4, 1}), false, "", "不是 SOCKS5（VER=0x04）"},
    {"GreetingCutShort", bytes({5}), true, "", "读握手头失败: early eof"},
    {"MethodListCutShort", bytes({5, 2, 0}), true, "", "读方法列表失败: early eof"},
    {"ClosesAfterGreeting", kHello, true, kNoAuth, "读请求头失败: early eof"},
    {"RequestVersionWrong", kHello + bytes({4, 1, 0, 1}), false, kNoAuth, "请求 VER=0x04 不是 SOCKS5"},
    {"BindRefused", kHello + bytes({5, 2, 0, 1}), false, kNoAuth + reply(7), "只支持 CONNECT，收到 CMD=0x02"},
    {"UdpAssociateRefused", kHello + bytes({5, 3, 0, 1}), false, kNoAuth + reply(7), "只支持 CONNECT，收到 CMD=0x03"},
    {"UnknownAddressType", kHello + bytes({5, 1, 0, 5}), false, kNoAuth + reply(8), "不支持的 ATYP=0x05"},
    {"DomainNotUtf8", kHello + bytes({5, 1, 0, 3, 2, 0xff, 0xfe}), false, kNoAuth + reply(8), "域名不是合法 UTF-8"},
    {"Ipv4CutShort", kHello + bytes({5, 1, 0, 1, 127, 0}), true, kNoAuth + reply(8), "读 IPv4 失败: early eof"},
    {"DomainLengthMissing", kHello + bytes({5, 1, 0, 3}), true, kNoAuth + reply(8), "读域名长度失败: early eof"},
    {"DomainCutShort", kHello + bytes({5, 1, 0, 3, 5, 'a', 'b'}), true, kNoAuth + reply(8), "读域名失败: early eof"},
    {"Ipv6CutShort", kHello + bytes({5, 1, 0, 4, 0x20, 0x01}), true, kNoAuth + reply(8), "读 IPv6 失败: early eof"},
    {"PortCutShort", kHello + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0}), true, kNoAuth + reply(8), "读端口失败: early eof"},
};

// Test listings name the case, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Socks5RequestTest : public ::testing::TestWithParam<Case> {};

TEST_P(Socks5RequestTest, AnswersAndReadsTheRequest) {
  const Case& c = GetParam();
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint, so
  // parallel runs do not collide.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  // This blocking connect returns before anything is accepted, because the listening socket queues
  // the connection. The short script then waits in the socket buffers until the server reads it.
  client.connect(acceptor.local_endpoint());
  asio::write(client, asio::buffer(c.client));
  // Only the sending half is closed: the server sees the end of input, while the client can still
  // read the answer.
  if (c.client_ends) client.shutdown(tcp::socket::shutdown_send);

  Socks5Request got;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        // The accepted socket is local to the coroutine, so it closes when the coroutine ends. The
        // client's read below depends on that to finish.
        auto server = co_await acceptor.async_accept(asio::use_awaitable);
        got = co_await socks5_read_request(server);
      },
      asio::detached);
  io.run();

  std::string answer;
  boost::system::error_code ec;
  // Reads until the server closes, so extra bytes after the expected answer would show up too. End
  // of file is the normal result here.
  asio::read(client, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(got.error, c.error);
  if (c.error.empty()) {
    // Stops the test before the empty optional would be dereferenced.
    ASSERT_TRUE(got.destination);
    EXPECT_EQ(got.destination->host, c.host);
    EXPECT_EQ(got.destination->port, c.port);
  } else {
    EXPECT_FALSE(got.destination);
  }
}

// The case name becomes part of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(ClientScripts, Socks5RequestTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5Reply, IsTenBytesWithZeroBoundAddress) {
  auto r = socks5_reply(Socks5Reply::ConnectionRefused);
  EXPECT_EQ(std::string(r.begin(), r.end()), reply(5));
  auto ok = socks5_reply(Socks5Reply::Succeeded);
  EXPECT_EQ(std::string(ok.begin(), ok.end()), std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
}

}  // namespace
}  // namespace pelorix::forward

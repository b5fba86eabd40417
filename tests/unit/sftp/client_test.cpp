// The SFTP client on its own: handshake and limits, many requests in flight
// matched by id, short reads, time-outs and a dying or lying server; how
// many writes a writer keeps in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "failure_of.hpp"
#include "sftp/fake_server.hpp"
#include "sftp/sftp_server_fixture.hpp"
#include "transport/sftp/client.hpp"
#include "transport/sftp/file_stream.hpp"

namespace pelorix::sftp {
namespace {

using pelorix::test::failure_of;
using namespace std::chrono_literals;
using test::run_async;

constexpr SftpOptions kQuick{std::chrono::milliseconds(200)};

TEST(SftpClient, HandshakeAdoptsServerLimitsAndExtensions) {
  asio::io_context ioc;
  test::TempTree tree;
  test::SftpServerProcess server(ioc, tree.home);
  run_async(ioc, [&]() -> awaitable<void> {
    auto c = co_await SftpClient::open(server.stream);
    EXPECT_TRUE(c->has_extension("fsync@openssh.com", "1"));
    EXPECT_GT(c->limits().max_read, 0u);
    // Requests follow the advertised limits, and they exceed the 32 KiB fallback.
    EXPECT_LE(c->read_chunk(), c->limits().max_read);
    EXPECT_LE(c->write_chunk(), c->limits().max_write);
    EXPECT_GT(c->read_chunk(), 32u * 1024);
    EXPECT_EQ(co_await c->realpath("."), std::filesystem::canonical(tree.home).string());
  });
}

// Hundreds of requests in flight at once from different coroutines: every
// caller gets the reply to its own request.
TEST(SftpClient, ConcurrentRequestsGetTheirOwnReplies) {
  asio::io_context ioc;
  test::TempTree tree;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) test::write_file(tree.home / std::to_string(i), std::string(i, 'x'));
  test::SftpServerProcess server(ioc, tree.home);
  run_async(ioc, [&]() -> awaitable<void> {
    auto c = co_await SftpClient::open(server.stream);
    auto ex = co_await asio::this_coro::executor;
    asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> done(ex, kFiles);
    for (int i = 0; i < kFiles; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> awaitable<void> {
            const std::string name = std::to_string(i);
            auto attrs = co_await c->stat(name);
            done.try_send(boost::system::error_code{}, attrs.size == std::uint64_t(i));
          },
          asio::detached);
    }
    int matched = 0;
    for (int i = 0; i < kFiles; ++i) matched += co_await done.async_receive(asio::use_awaitable);
    EXPECT_EQ(matched, kFiles);
  });
}

TEST(SftpClient, ServerThatNeverAnswersFailsTheHandshakeInTime) {
  asio::io_context ioc;
  run_async(ioc, [&]() -> awaitable<void> {
    auto silent = test::make_fake_server(ioc.get_executor(), [](auto, auto, auto&) { return std::string(); });
    auto e = co_await failure_of<SftpError>(SftpClient::open(silent, kQuick));
    EXPECT_EQ(e.kind(), FailureKind::Timeout);
  });
}

// A server that went quiet after the handshake: each request fails on its
// own time-out, and a late-coming reply for a timed-out id is harmless.
TEST(SftpClient, UnansweredRequestTimesOut) {
  asio::io_context ioc;
  run_async(ioc, [&]() -> awaitable<void> {
    auto quiet = test::make_fake_server(ioc.get_executor(), [](PacketType t, std::uint32_t, PacketParser&) {
      return t == PacketType::Init ? test::version_reply() : std::string();
    });
    auto c = co_await SftpClient::open(quiet, kQuick);
    auto e = co_await failure_of<SftpError>(c->stat("/"));
    EXPECT_EQ(e.kind(), FailureKind::Timeout);
    EXPECT_STREQ(e.what(), "SFTP 请求超时（200ms）");
    EXPECT_TRUE(c->is_open());
  });
}

// A server that answers every READ with at most 1000 bytes: the read-ahead
// must re-request the gaps, so the bytes arrive complete and in order.
TEST(SftpClient, ShortReadsAreReassembled) {
  asio::io_context ioc;
  std::string content;
  for (int i = 0; i < 200'000; ++i) content.push_back(static_cast<char>('a' + i % 23));
  auto respond = test::one_file_server(content, 1000);
  run_async(ioc, [&]() -> awaitable<void> {
    auto server = test::make_fake_server(ioc.get_executor(), respond);
    auto c = co_await SftpClient::open(server, kQuick);
    FileReader reader(c, co_await c->open_file("f", open_flag::kRead), content.size());
    std::string got;
    char buf[7000];
    while (std::size_t n = co_await reader.read(std::span(buf, sizeof buf))) got.append(buf, n);
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
  });
}

// A server that sends more bytes than a READ asked for is refused rather
// than trusted: its surplus would land on the next request's bytes.
TEST(SftpClient, OversizedReadReplyIsRefused) {
  asio::io_context ioc;
  auto respond = [](PacketType t, std::uint32_t id, PacketParser& p) -> std::string {
    if (t == PacketType::Init) return test::version_reply();
    if (t != PacketType::Read) return test::status_reply(id, StatusCode::Ok);
    p.str();
    p.u64();
    PacketBuilder b(PacketType::Data);
    b.str(std::string(p.u32() + 10, 'x'));
    return std::move(b).finish(id);
  };
  run_async(ioc, [&]() -> awaitable<void> {
    // No time-out is under test: a slow build must not time out first.
    auto server = test::make_fake_server(ioc.get_executor(), respond);
    const SftpOptions patient{10s};
    auto c = co_await SftpClient::open(server, patient);
    FileReader reader(c, "h", 1 << 20);
    char buf[100];
    auto e = co_await failure_of<SftpError>(reader.read(std::span(buf, sizeof buf)));
    EXPECT_EQ(e.kind(), FailureKind::Protocol);
  });
}

// The writer's window after whole rounds of replies, each round's replies
// all taking the same time: it grows only while the wait is latency, and a
// server that queues (or is still getting quicker) keeps it small.
TEST(SftpWriteWindow, GrowsForLatencyOnlyAndStaysWithinItsBounds) {
  struct Case {
    const char* what;
    std::vector<int> round_ms;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"a long link: every reply as slow", std::vector<int>(10, 20), 8},
      {"replies queue at the server", {1, 5, 5, 5, 5, 5}, 4},
      {"a server warming up: ever quicker", {50, 40, 30, 20, 10, 5, 3, 2}, 4},
      {"a long link, then a queueing server", {20, 20, 20, 20, 20, 20, 80, 80, 80, 80, 80, 80}, 4},
      // 30 ms on a 20 ms base: a third of the window waits, over two requests above 6
      {"a long link, then some queueing", {20, 20, 20, 20, 20, 20, 30, 30, 30, 30, 30, 30}, 6},
  };
  for (const auto& c : cases) {
    WriteWindow w(4, 8);
    for (int ms : c.round_ms) {
      for (std::size_t n = w.size(); n > 0; --n) w.acked(std::chrono::milliseconds(ms));
      ASSERT_GE(w.size(), 4u) << c.what;
      ASSERT_LE(w.size(), 8u) << c.what;
    }
    EXPECT_EQ(w.size(), c.want) << c.what;
  }
}

// The stream ends (server killed) or the server forges a huge packet
// length: outstanding and later requests fail as closed instead of
// hanging or allocating what the length claims.
TEST(SftpClient, BrokenStreamFailsRequests) {
  asio::io_context ioc;
  run_async(ioc, [&]() -> awaitable<void> {
    auto liar = test::make_fake_server(ioc.get_executor(), [](PacketType t, std::uint32_t, PacketParser&) {
      return t == PacketType::Init ? test::version_reply() : std::string("\xff\xff\xff\xf0\x65", 5);
    });
    auto c = co_await SftpClient::open(liar, kQuick);
    for (int i = 0; i < 2; ++i) {
      auto failing = failure_of<SftpError>(c->stat("/"));
      EXPECT_EQ((co_await std::move(failing)).kind(), FailureKind::Closed);
    }
    EXPECT_FALSE(c->is_open());
  });

  test::TempTree tree;
  auto server = std::make_unique<test::SftpServerProcess>(ioc, tree.home);
  run_async(ioc, [&]() -> awaitable<void> {
    auto c = co_await SftpClient::open(server->stream, kQuick);
    server.reset();
    auto failing = failure_of<SftpError>(c->realpath("."));
    EXPECT_EQ((co_await std::move(failing)).kind(), FailureKind::Closed);
  });
}

}  // namespace
}  // namespace pelorix::sftp

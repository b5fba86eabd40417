// Commands, shells, probe and the link's end over a real sshd: what a user
// of the transport relies on, each against the server's own behaviour.
#include <signal.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "background_writes.hpp"
#include "connect_fixture.hpp"
#include "base/race.hpp"
#include "transport/ssh/channel.hpp"
#include "failure_of.hpp"

namespace pelorix::ssh::test {
namespace {

using pelorix::test::failure_of;
using namespace std::chrono_literals;

// A target to forward to and a front door for the client, both on loopback;
// `accept` takes the client and opens a channel to the target for it.
struct SpliceRig {
  using tcp = asio::ip::tcp;
  explicit SpliceRig(asio::any_io_executor ex)
      : target(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        front(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  awaitable<std::shared_ptr<Channel>> accept(SshTransport& t, tcp::socket& client) {
    client = co_await front.async_accept(asio::use_awaitable);
    auto opening = t.open_direct_tcpip(DirectTcpip{"127.0.0.1", target.local_endpoint().port(), "127.0.0.1", 40000});
    co_return co_await std::move(opening);
  }
  // The target's side of the next connection to it.
  awaitable<tcp::socket> target_side() { return target.async_accept(asio::use_awaitable); }
  awaitable<tcp::socket> connect() {
    tcp::socket c(front.get_executor());
    co_await c.async_connect(front.local_endpoint(), asio::use_awaitable);
    co_return c;
  }
  tcp::acceptor target;
  tcp::acceptor front;
};

class SshChannelTest : public SshPeerTest {
 protected:
  // Runs `body` with a fresh connection on one io_context, then disconnects.
  void with_transport(std::function<awaitable<void>(SshTransport&)> body) {
    run_async<bool>([&]() -> awaitable<bool> {
      auto connecting = ssh_connect(params(), "s1", known_, shown_);
      auto t = co_await std::move(connecting);
      co_await body(*t);
      co_await t->disconnect();
      co_return true;
    });
  }
  // with_transport, with a SpliceRig on the connection's executor.
  void with_rig(std::function<awaitable<void>(SshTransport&, SpliceRig&)> body) {
    with_transport([&](SshTransport& t) -> awaitable<void> {
      SpliceRig rig(co_await asio::this_coro::executor);
      co_await body(t, rig);
    });
  }
};

// Reads the shell until `needle` has appeared in its output (or it ended,
// or 20 s passed) and returns everything read.
awaitable<std::string> read_until(ShellHandle& shell, std::string_view needle, bool* ended = nullptr,
                                  ShellEvent* exit = nullptr) {
  asio::steady_timer limit(co_await asio::this_coro::executor, 20s);
  std::string seen;
  while (seen.find(needle) == std::string::npos) {
    auto step = co_await race(shell.read(), limit.async_wait(asio::use_awaitable));
    if (step.index() == 1) {
      ADD_FAILURE() << "no " << needle << " in: " << seen.substr(seen.size() > 2000 ? seen.size() - 2000 : 0);
      break;
    }
    auto& ev = std::get<0>(step);
    if (ev.kind == ShellEvent::Kind::Exit) {
      if (ended) *ended = true;
      if (exit) *exit = ev;
      break;
    }
    seen += ev.bytes;
  }
  co_return seen;
}

TEST_F(SshChannelTest, ExecReportsOutputStatusAndCaps) {
  const struct {
    const char* what;
    std::string command;
    std::string out;  // exact, unless out_min is set
    std::string err;
    std::optional<int> code;
    bool truncated;
    std::size_t out_min = 0;
    std::size_t err_min = 0;
  } cases[] = {
      {"both streams and the status", "echo hello; echo oops >&2; exit 3", "hello\n", "oops\n", 3, false},
      {"invalid UTF-8 is replaced", "printf 'a\\377b'", "a\xEF\xBF\xBD" "b", "", 0, false},
      {"a signal leaves no status", "kill -9 $$", "", "", std::nullopt, false},
      {"stdout past 8 MiB is dropped, stderr kept",
       "head -c 10485760 /dev/zero | tr '\\0' a; printf tail >&2", "", "tail", 0, true, 8u << 20},
      {"stderr past 2 MiB is dropped, stdout kept",
       "head -c 3145728 /dev/zero | tr '\\0' b >&2; echo done", "done\n", "", 0, true, 0, 2u << 20},
  };
  with_transport([&](SshTransport& t) -> awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      auto r = co_await t.exec(c.command, 30s);
      EXPECT_EQ(r.exit_code, c.code);
      EXPECT_EQ(r.truncated, c.truncated);
      if (c.out_min) {
        EXPECT_GE(r.stdout_text.size(), c.out_min);
        EXPECT_LT(r.stdout_text.size(), c.out_min + (1u << 20));  // whole messages, not the lot
      } else {
        EXPECT_EQ(r.stdout_text, c.out);
      }
      if (c.err_min) {
        EXPECT_GE(r.stderr_text.size(), c.err_min);
        EXPECT_LT(r.stderr_text.size(), c.err_min + (1u << 20));
      } else {
        EXPECT_EQ(r.stderr_text, c.err);
      }
    }
    // The last bytes before the channel closes are never lost.
    for (int i = 0; i < 30; ++i) {
      const std::string line = "printf x" + std::to_string(i);
      auto r = co_await t.exec(line, 10s);
      EXPECT_EQ(r.stdout_text, "x" + std::to_string(i));
    }
  });
}

TEST_F(SshChannelTest, ExecTimesOutWithoutClosingInputAndFreesTheConnection) {
  with_transport([&](SshTransport& t) -> awaitable<void> {
    // cat would end at once if its input were closed.
    auto e = co_await failure_of<AppError>(t.exec("cat", 1500ms));
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
    EXPECT_EQ(e.text(), "命令超时（1s）: cat");
    auto after = co_await t.exec("echo after", 10s);
    EXPECT_EQ(after.stdout_text, "after\n");
  });
}

TEST_F(SshChannelTest, CommandsOnOneConnectionRunSideBySide) {
  auto dir = make_temp_dir();
  sh("chown " + std::string(kUser) + " " + dir);
  const std::string log = dir + "/order";
  with_transport([&](SshTransport& t) -> awaitable<void> {
    // The first ends only once the second, begun after it, has run: were
    // the second to wait for the first, the first would time out.
    const std::string one = "until [ -e " + log + " ]; do sleep 0.05; done; echo 1 >> " + log,
                      two = "echo 2 >> " + log;
    auto together = both(t.exec(one, 20s), t.exec(two, 20s));
    auto [first, second] = co_await std::move(together);
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(second.exit_code, 0);
    auto probe = co_await t.probe();
    EXPECT_GT(probe.count(), 0);
  });
  EXPECT_EQ(read_file(log), "2\n1\n");
  sh("rm -rf " + dir);
}

// A forwarded connection's channel: it opens while a command runs, each
// side's end reaches the other while the other direction still flows, and
// a target that refuses is the server's refusal.
TEST_F(SshChannelTest, DirectTcpipOpensBesideACommandAndPassesEachEnd) {
  with_transport([&](SshTransport& t) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    using tcp = asio::ip::tcp;
    tcp::acceptor target(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = target.local_endpoint().port();
    // The target answers only after our end arrived, then closes.
    auto serve = [&]() -> awaitable<void> {
      auto s = co_await target.async_accept(asio::use_awaitable);
      std::string got;
      boost::system::error_code ec;
      co_await asio::async_read(s, asio::dynamic_buffer(got), asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_EQ(ec, asio::error::eof);
      std::string answer = "got " + got;
      co_await asio::async_write(s, asio::buffer(answer), asio::use_awaitable);
    };
    // The command ends only once the forward's channel is open: were the
    // open to wait for the command, the command would time out.
    auto dir = make_temp_dir();
    sh("chown " + std::string(kUser) + " " + dir);
    const std::string opened = dir + "/opened";
    auto command = [&]() -> awaitable<void> {
      auto running = t.exec("until [ -e " + opened + " ]; do sleep 0.05; done", 20s);
      auto done = co_await std::move(running);
      EXPECT_EQ(done.exit_code, 0);
    };
    auto forward = [&]() -> awaitable<void> {
      auto opening = t.open_direct_tcpip(DirectTcpip{"127.0.0.1", port, "127.0.0.1", 40000});
      auto channel = co_await std::move(opening);
      sh("touch " + opened);
      co_await channel->write("hello");
      channel->send_eof();
      std::string back;
      while (auto chunk = co_await channel->next_before_eof()) back += chunk->bytes;
      EXPECT_EQ(back, "got hello");
      channel->release();
    };
    auto all = both(command(), both(serve(), forward()));
    co_await std::move(all);
    sh("rm -rf " + dir);

    target.close();
    auto opening = failure_of<AppError>(t.open_direct_tcpip(DirectTcpip{"127.0.0.1", port, "127.0.0.1", 40001}));
    auto refused = co_await std::move(opening);
    EXPECT_EQ(refused.kind(), ErrorKind::Ssh);
  });
}

// A consumer that keeps up while the channel reads out what the library
// held past the queue's cap must still get every byte before the remote
// EOF: between two chunks of that read the queue is briefly empty. The
// target sends more than the queue and the window hold and closes at once,
// so its EOF arrives while the library still holds data; the reader then
// polls without waiting and takes all that is queued each time, so the
// queue is empty whenever the channel reads the library out.
TEST_F(SshChannelTest, DirectTcpipDeliversEveryByteHeldBehindTheRemoteEof) {
  with_transport([&](SshTransport& t) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    using tcp = asio::ip::tcp;
    tcp::acceptor target(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = target.local_endpoint().port();
    std::string sent(1u << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 % 251);
    for (int round = 0; round < 24; ++round) {
      auto serve = [&]() -> awaitable<void> {
        auto s = co_await target.async_accept(asio::use_awaitable);
        co_await asio::async_write(s, asio::buffer(sent), asio::use_awaitable);
      };
      auto forward = [&]() -> awaitable<void> {
        auto opening = t.open_direct_tcpip(DirectTcpip{"127.0.0.1", port, "127.0.0.1", 40000});
        auto channel = co_await std::move(opening);
        channel->send_eof();
        // Not read for a while: the queue fills, the library holds the rest.
        asio::steady_timer idle(ex, 300ms);
        co_await idle.async_wait(asio::use_awaitable);
        std::string back;
        const auto limit = std::chrono::steady_clock::now() + 20s;
        for (;;) {
          ChannelChunk chunk;
          auto took = channel->try_next(chunk, sent.size(), true);
          if (took == Channel::Take::Ended) break;
          if (took == Channel::Take::Chunk) back += chunk.bytes;
          if (std::chrono::steady_clock::now() > limit) {
            ADD_FAILURE() << "no end after " << back.size() << " bytes";
            break;
          }
          co_await asio::post(ex, asio::use_awaitable);
        }
        EXPECT_EQ(back.size(), sent.size()) << "round " << round;
        EXPECT_TRUE(back == sent.substr(0, back.size())) << "round " << round;
        channel->release();
      };
      co_await both(serve(), forward());
    }
  });
}

// A spliced socket gets what the target sent before the splice began, then
// the rest, its own bytes reach the target, and each end is passed on: the
// target's close becomes our FIN only after its last byte, our FIN its EOF.
// The client does not read at first, so the queue fills and the library
// holds data until the client catches up.
TEST_F(SshChannelTest, SpliceCarriesBothWaysAndPassesEachEndBehindTheData) {
  with_rig([&](SshTransport& t, SpliceRig& rig) -> awaitable<void> {
    auto ex = rig.front.get_executor();
    auto pattern = [](std::size_t n, int seed) {
      std::string s(n, '\0');
      for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
      return s;
    };
    const std::string down = pattern(3u << 20, 1), up = pattern(1u << 20, 2);
    std::string target_got, client_got;
    auto serve = [&]() -> awaitable<void> {
      auto s = co_await rig.target_side();
      co_await asio::async_write(s, asio::buffer(down), asio::use_awaitable);
      boost::system::error_code ec;
      co_await asio::async_read(s, asio::dynamic_buffer(target_got), asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_EQ(ec, asio::error::eof);
    };
    auto client = [&]() -> awaitable<void> {
      auto c = co_await rig.connect();
      co_await asio::async_write(c, asio::buffer(up), asio::use_awaitable);
      c.shutdown(asio::socket_base::shutdown_send);
      asio::steady_timer idle(ex, 300ms);
      co_await idle.async_wait(asio::use_awaitable);
      boost::system::error_code ec;
      co_await asio::async_read(c, asio::dynamic_buffer(client_got), asio::redirect_error(asio::use_awaitable, ec));
      EXPECT_EQ(ec, asio::error::eof);
    };
    auto relay = [&]() -> awaitable<void> {
      asio::ip::tcp::socket theirs(ex);
      auto channel = co_await rig.accept(t, theirs);
      // Let the target's first bytes queue up on our side before the splice.
      asio::steady_timer wait(ex, 100ms);
      co_await wait.async_wait(asio::use_awaitable);
      EXPECT_TRUE(channel->splice(theirs.release()));
      auto counts = co_await channel->spliced();
      EXPECT_EQ(counts.to_socket, down.size());
      EXPECT_EQ(counts.to_channel, up.size());
      channel->release();
    };
    co_await both(serve(), both(client(), relay()));
    EXPECT_EQ(client_got.size(), down.size());
    EXPECT_TRUE(client_got == down);
    EXPECT_EQ(target_got.size(), up.size());
    EXPECT_TRUE(target_got == up);
  });
}

// A client that resets its connection ends the splice with an error, and
// the SSH connection goes on serving.
TEST_F(SshChannelTest, ASplicedClientsResetEndsOnlyItsSplice) {
  with_rig([&](SshTransport& t, SpliceRig& rig) -> awaitable<void> {
    auto ex = rig.front.get_executor();
    // The target sends without end until its peer goes.
    auto serve = [&]() -> awaitable<void> {
      auto s = co_await rig.target_side();
      std::string block(64u << 10, 'x');
      boost::system::error_code ec;
      while (!ec) co_await asio::async_write(s, asio::buffer(block), asio::redirect_error(asio::use_awaitable, ec));
    };
    auto client = [&]() -> awaitable<void> {
      auto c = co_await rig.connect();
      std::string some(4096, '\0');
      co_await asio::async_read(c, asio::buffer(some), asio::use_awaitable);
      c.set_option(asio::socket_base::linger(true, 0));  // close sends a reset
      c.close();
    };
    auto relay = [&]() -> awaitable<void> {
      asio::ip::tcp::socket theirs(ex);
      auto channel = co_await rig.accept(t, theirs);
      EXPECT_TRUE(channel->splice(theirs.release()));
      auto e = co_await failure_of<AppError>(channel->spliced());
      EXPECT_EQ(e.kind(), ErrorKind::Ssh);
      channel->release();
    };
    co_await both(serve(), both(client(), relay()));
    auto r = co_await t.exec("echo still", 10s);
    EXPECT_EQ(r.stdout_text, "still\n");
  });
}

// The server closes the channel while the target's last bytes still wait
// for a slow client, and the client goes on sending: those bytes must still
// reach it, however the server's side of its input ended.
TEST_F(SshChannelTest, ASplicedClientStillGetsTheLastBytesWhenTheServerClosesWhileItSends) {
  with_rig([&](SshTransport& t, SpliceRig& rig) -> awaitable<void> {
    auto ex = rig.front.get_executor();
    const std::string down(512u << 10, 'd');
    std::string client_got;
    // Sends everything and its end, takes the client's first bytes, then
    // closes: the server's write to it fails and it closes the channel.
    auto serve = [&]() -> awaitable<void> {
      auto s = co_await rig.target_side();
      co_await asio::async_write(s, asio::buffer(down), asio::use_awaitable);
      s.shutdown(asio::socket_base::shutdown_send);
      char first[1];
      co_await asio::async_read(s, asio::buffer(first), asio::use_awaitable);
      asio::steady_timer linger(ex, 200ms);
      co_await linger.async_wait(asio::use_awaitable);
    };
    // Small buffers, so most of the target's bytes wait on our side; a
    // line every 10 ms for longer than the target stays, reading only after
    // a second.
    auto client = [&]() -> awaitable<void> {
      asio::ip::tcp::socket c(ex);
      c.open(asio::ip::tcp::v4());
      c.set_option(asio::socket_base::receive_buffer_size(16u << 10));
      co_await c.async_connect(rig.front.local_endpoint(), asio::use_awaitable);
      boost::system::error_code ec;
      for (int i = 0; i < 40 && !ec; ++i) {
        co_await asio::async_write(c, asio::buffer("line\n", 5), asio::redirect_error(asio::use_awaitable, ec));
        asio::steady_timer pace(ex, 10ms);
        co_await pace.async_wait(asio::use_awaitable);
      }
      asio::steady_timer idle(ex, 600ms);
      co_await idle.async_wait(asio::use_awaitable);
      co_await asio::async_read(c, asio::dynamic_buffer(client_got), asio::redirect_error(asio::use_awaitable, ec));
    };
    auto relay = [&]() -> awaitable<void> {
      asio::ip::tcp::socket theirs(ex);
      auto channel = co_await rig.accept(t, theirs);
      theirs.set_option(asio::socket_base::send_buffer_size(16u << 10));
      EXPECT_TRUE(channel->splice(theirs.release()));
      auto splicing = channel->spliced();
      try {
        co_await std::move(splicing);
      } catch (const AppError&) {
      }
      channel->release();
    };
    co_await both(serve(), both(client(), relay()));
    EXPECT_EQ(client_got.size(), down.size());
  });
}

// A channel the server closed before a socket came for it leaves the
// socket with its caller and keeps what it received for next().
TEST_F(SshChannelTest, AChannelThatEndedRefusesASpliceAndKeepsItsBytes) {
  with_rig([&](SshTransport& t, SpliceRig& rig) -> awaitable<void> {
    auto ex = rig.front.get_executor();
    auto serve = [&]() -> awaitable<void> {
      auto s = co_await rig.target_side();
      co_await asio::async_write(s, asio::buffer("554 go away\r\n", 13), asio::use_awaitable);
    };
    auto relay = [&]() -> awaitable<void> {
      auto client = co_await rig.connect();
      asio::ip::tcp::socket theirs(ex);
      auto channel = co_await rig.accept(t, theirs);
      channel->send_eof();  // both ends given: the server closes the channel
      asio::steady_timer settle(ex, 500ms);
      co_await settle.async_wait(asio::use_awaitable);
      const int fd = theirs.native_handle();
      EXPECT_FALSE(channel->splice(fd));
      EXPECT_TRUE(theirs.is_open());
      auto chunk = co_await channel->next_before_eof();
      EXPECT_TRUE(chunk && chunk->bytes == "554 go away\r\n");
      channel->release();
    };
    co_await both(serve(), relay());
  });
}

TEST_F(SshChannelTest, PtyShellEchoesResizesAndReportsItsExit) {
  with_transport([&](SshTransport& t) -> awaitable<void> {
    auto shell = co_await t.open_shell(80, 24);
    EXPECT_EQ(shell->kind(), AssetKind::Ssh);
    co_await shell->write("echo $TERM; stty size; echo mark$((40+2))\n");
    auto out = co_await read_until(*shell, "mark42");
    EXPECT_NE(out.find("xterm-256color"), std::string::npos) << out;
    EXPECT_NE(out.find("24 80"), std::string::npos) << out;

    co_await shell->resize(100, 30);
    co_await shell->write("stty size; echo mark$((40+3))\n");
    out = co_await read_until(*shell, "mark43");
    EXPECT_NE(out.find("30 100"), std::string::npos) << out;

    co_await shell->write("exit 7\n");
    bool ended = false;
    ShellEvent exit;
    co_await read_until(*shell, "\x01never", &ended, &exit);
    EXPECT_TRUE(ended);
    EXPECT_EQ(exit.exit_code, 7u);
    EXPECT_EQ(exit.error, "");
    auto again = co_await shell->read();
    EXPECT_EQ(again.kind, ShellEvent::Kind::Exit);
  });
}

TEST_F(SshChannelTest, UnreadShellOutputHoldsTheRemoteSide) {
  auto dir = make_temp_dir();
  sh("chown " + std::string(kUser) + " " + dir);
  const std::string done = dir + "/done";
  with_transport([&](SshTransport& t) -> awaitable<void> {
    auto shell = co_await t.open_shell(80, 24);
    // Far more than every buffer on the way can hold.
    const std::string flood = "head -c 16000000 /dev/zero | tr '\\0' x; touch " + done + "; echo end$((1+1))\n";
    co_await shell->write(flood);
    asio::steady_timer pause(co_await asio::this_coro::executor, 2s);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_NE(::access(done.c_str(), F_OK), 0) << "the remote side was not held back";
    auto out = co_await read_until(*shell, "end2");
    EXPECT_GE(out.size(), 16000000u);
    EXPECT_EQ(::access(done.c_str(), F_OK), 0);
    shell->kill();
  });
  sh("rm -rf " + dir);
}

// A reader that stops until the shell has finished: what the shell wrote
// behind its big output waits in our queue, in the library's buffer or
// behind the closed window, and comes once reading resumes, with nothing
// more written to wake the connection.
TEST_F(SshChannelTest, OutputBehindAPausedReaderArrivesWhenItResumes) {
  auto dir = make_temp_dir();
  sh("chown " + std::string(kUser) + " " + dir);
  // Within the reader's queue, past it, past it and the library's window
  // together, and far past everything the way holds.
  for (std::size_t size : {100u << 10, 300u << 10, 1500u << 10, 6u << 20}) {
    SCOPED_TRACE(size);
    const std::string file = dir + "/lines", done = dir + "/done";
    sh("rm -f " + done + "; yes " + std::string(99, 'y') + " | head -c " + std::to_string(size) + " > " + file +
       "; chmod 644 " + file);
    with_transport([&](SshTransport& t) -> awaitable<void> {
      auto shell = co_await t.open_shell(80, 24);
      const std::string line = "stty -echo; cat " + file + "; echo END''-MARK; touch " + done + "\n";
      co_await shell->write(line);
      auto finished = [&] { return ::access(done.c_str(), F_OK) == 0; };
      co_await pelorix::test::eventually(finished, 3000ms);
      asio::steady_timer settle(co_await asio::this_coro::executor, 500ms);
      co_await settle.async_wait(asio::use_awaitable);
      auto out = co_await read_until(*shell, "END-MARK");
      EXPECT_GE(out.size(), size);
      shell->kill();
    });
  }
  sh("rm -rf " + dir);
}

// The remote shell takes no input: the writers wait, all of them, until
// the shell is killed, and then every one of them fails.
TEST_F(SshChannelTest, KillFailsEveryWriterWaitingOnAShellThatReadsNoInput) {
  using pelorix::test::WriteOutcome;
  with_transport([&](SshTransport& t) -> awaitable<void> {
    std::shared_ptr<ShellHandle> shell = co_await t.open_shell(80, 24);
    co_await shell->write("stty raw -echo; echo ready''-now; sleep 3600\n");
    co_await read_until(*shell, "ready-now");
    auto ex = co_await asio::this_coro::executor;
    // Far more than the window and every buffer on the way can hold.
    std::vector<WriteOutcome> outs(4);
    for (auto& o : outs)
      asio::co_spawn(ex, pelorix::test::write_in_background(shell, std::string(4u << 20, 'x'), o), asio::detached);
    auto stuck = [&] { return shell->input_waiting(); };
    bool waiting = co_await pelorix::test::eventually(stuck, 2000ms);
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(pelorix::test::all_done(outs));

    shell->kill();
    auto finished = [&] { return pelorix::test::all_done(outs); };
    bool all = co_await pelorix::test::eventually(finished, 5000ms);
    EXPECT_TRUE(all);
    for (const auto& o : outs) EXPECT_EQ(o.error, ErrorKind::Ssh);
    EXPECT_FALSE(shell->input_waiting());
  });
}

// A terminal's input into a channel whose far side stops reading: the
// write gives up once nothing was taken for its limit and takes back what
// it still had queued, so the next write finds room at once; the far side
// then gets a clean prefix of the first write and the whole second one.
// Two writes at once land one after the other, never mixed.
TEST_F(SshChannelTest, TerminalInputEndsWhenNothingIsTakenAndWritesNeverMix) {
  with_rig([&](SshTransport& t, SpliceRig& rig) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto opening = t.open_direct_tcpip(DirectTcpip{"127.0.0.1", rig.target.local_endpoint().port(), "127.0.0.1", 40000});
    auto channel = co_await std::move(opening);
    auto accepting = rig.target_side();
    auto target = co_await std::move(accepting);

    constexpr auto kLimit = 300ms;
    const std::string big(16u << 20, 'x');  // far past the window and every buffer on the way
    const auto began = std::chrono::steady_clock::now();
    auto stalled = failure_of<AppError>(channel->write_input(big, kLimit));
    auto failure = co_await std::move(stalled);
    EXPECT_EQ(failure.kind(), ErrorKind::Timeout);
    EXPECT_NE(failure.display().find("毫秒未接收输入"), std::string::npos) << failure.display();
    EXPECT_GE(std::chrono::steady_clock::now() - began, kLimit);
    EXPECT_FALSE(channel->input_waiting());
    co_await channel->write_input("END", kLimit);

    std::string got;
    while (got.size() < 3 || got.compare(got.size() - 3, 3, "END") != 0) {
      char buf[65536];
      auto reading = target.async_read_some(asio::buffer(buf), asio::use_awaitable);
      got.append(buf, co_await std::move(reading));
    }
    EXPECT_LT(got.size() - 3, big.size());
    EXPECT_EQ(got.find_first_not_of('x'), got.size() - 3);

    // Two writers, each past the queue's cap, while the far side waits.
    const std::string a(3u << 20, 'a'), b(3u << 20, 'b');
    auto write_a = channel->write_input(a, 10s);
    auto write_b = channel->write_input(b, 10s);
    std::string mixed;
    auto read_all = [&]() -> awaitable<void> {
      asio::steady_timer pause(ex, 300ms);
      co_await pause.async_wait(asio::use_awaitable);
      while (mixed.size() < a.size() + b.size()) {
        char buf[65536];
        auto reading = target.async_read_some(asio::buffer(buf), asio::use_awaitable);
        mixed.append(buf, co_await std::move(reading));
      }
    };
    co_await both(both(std::move(write_a), std::move(write_b)), read_all());
    EXPECT_TRUE(mixed == a + b || mixed == b + a);
    channel->release();
  });
}

TEST_F(SshChannelTest, DisconnectEndsOpenShells) {
  run_async<bool>([&]() -> awaitable<bool> {
    auto connecting = ssh_connect(params(), "s1", known_, shown_);
    auto t = co_await std::move(connecting);
    auto shell = co_await t->open_shell(80, 24);
    co_await t->disconnect();
    co_await t->disconnect();
    auto ev = co_await shell->read();
    while (ev.kind == ShellEvent::Kind::Output) ev = co_await shell->read();
    EXPECT_FALSE(ev.error.empty());
    auto e = co_await failure_of<AppError>(t->open_shell(80, 24));
    EXPECT_EQ(e.kind(), ErrorKind::Disconnected);
    EXPECT_EQ(e.text(), "SSH 连接已关闭");
    auto p = co_await failure_of<AppError>(t->probe());
    EXPECT_EQ(p.kind(), ErrorKind::Disconnected);
    co_return true;
  });
}

TEST_F(SshChannelTest, LinkLossShowsWhileACommandRuns) {
  auto t = connect(params());
  std::optional<AppError> exec_error;
  // The command holds the connection lock the whole time.
  std::thread runner([&] {
    try {
      run_async<bool>([&]() -> awaitable<bool> {
        co_await t->exec("sleep 30", 60s);
        co_return true;
      });
    } catch (const AppError& e) {
      exec_error = e;
    }
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(t->is_alive());
  for (pid_t pid : connection_processes()) ::kill(pid, SIGKILL);
  bool alive = true;
  for (int i = 0; i < 500 && alive; ++i) {
    std::this_thread::sleep_for(20ms);
    alive = t->is_alive();
  }
  EXPECT_FALSE(alive);
  runner.join();
  ASSERT_TRUE(exec_error.has_value());
  EXPECT_EQ(exec_error->kind(), ErrorKind::Ssh);
}

}  // namespace
}  // namespace pelorix::ssh::test

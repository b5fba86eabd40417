// The Redis connection: an Asio socket on a strand of its own, one writer
// and one reader loop, and our reply reader (redis_reply_reader.hpp) for
// what comes back. No thread ever blocks on a server.
//
// Invariants:
// - Everything that touches a link's state runs on its strand: the
//   socket, the queue of commands awaiting replies, the reader.
// - Replies come back in the order the commands went out, so the queue's
//   front owns the next reply. A reply with nobody waiting for it (a
//   server that answers twice, or pushes on its own) fails the link; it is
//   never matched to a later command.
// - A subscribing command (SUBSCRIBE, PSUBSCRIBE, SSUBSCRIBE, MONITOR) is
//   the last one a link carries: its first reply is answered like any
//   other, then the link closes, before the messages that would follow.
// - A link stays alive while a loop, a timer or a command holds it;
//   RedisConnection's destructor closes it, which ends them all. No state
//   is handed to anything that can run after the link is gone.
// - Completions are posted to the waiting coroutine's executor, never run
//   on the strand in the middle of the link's own work.
// - Names are looked up on the lookup threads (base/name_lookup.hpp); a
//   connect gives up on one at its deadline, without waiting for it.
#include "db/redis_connection.hpp"

#include <cctype>
#include <deque>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.hpp"
#include "db/redis_client_error.hpp"
#include "db/redis_reply_reader.hpp"
#include "base/error.hpp"
#include "base/name_lookup.hpp"
#include "base/race.hpp"

namespace pelorix::db {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using ReplyHandler = asio::any_completion_handler<void(std::exception_ptr, RedisReply)>;

namespace {

constexpr std::string_view kTimedOut = "Connection timed out";
constexpr std::string_view kResponseTimedOut = "Response timed out";
constexpr std::string_view kClosed = "Connection closed";
constexpr std::string_view kServerClosed = "Server closed the connection";
constexpr std::string_view kUnasked = "服务器发来了没有请求的回复，连接已关闭";
constexpr std::string_view kCancelled = "命令的调用已取消，连接已关闭";
constexpr std::size_t kReadChunk = 64 * 1024;

// Runs `h` with `args` on its own executor, later.
template <class Handler, class Strand, class... Args>
void complete_later(Handler h, const Strand& strand, Args... args) {
  auto ex = asio::get_associated_executor(h, strand);
  asio::post(strand, asio::bind_executor(ex, [h = std::move(h), ... args = std::move(args)]() mutable {
               std::move(h)(std::move(args)...);
             }));
}

// How a failed read or write is told: a server that hung up is one that
// closed the connection, whether its end said so with a FIN or a reset.
std::string io_failure_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return std::string(kServerClosed);
  return ec.message();
}

// After these the server sends messages nobody asked for.
bool subscribes(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  for (std::string_view name : {"SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "MONITOR"})
    if (ascii_iequals(args[0], name)) return true;
  return false;
}

// The command as the protocol carries it: an array of bulk strings.
void append_command(std::string& out, const std::vector<std::string>& args) {
  out += '*' + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) {
    out += '$' + std::to_string(a.size()) + "\r\n";
    out += a;
    out += "\r\n";
  }
}

}  // namespace

class RedisLink : public std::enable_shared_from_this<RedisLink> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  RedisLink(const asio::any_io_executor& ex, std::optional<std::chrono::milliseconds> response_timeout)
      : strand_(asio::make_strand(ex)), socket_(strand_), response_timeout_(response_timeout) {}

  const Strand& strand() const { return strand_; }

  std::optional<Clock::time_point> response_deadline() const {
    if (!response_timeout_) return std::nullopt;
    return Clock::now() + *response_timeout_;
  }

  // On the strand. The empty text once connected, else why not.
  awaitable<std::string> connect(tcp::endpoint at, std::optional<Clock::time_point> deadline) {
    boost::system::error_code ec;
    if (deadline) {
      asio::steady_timer timer(strand_, *deadline);
      auto racing = race(socket_.async_connect(at, asio::redirect_error(asio::use_awaitable, ec)),
                         timer.async_wait(asio::use_awaitable));
      auto first = co_await std::move(racing);
      if (first.index() == 1) co_return std::string(kTimedOut);
    } else {
      co_await socket_.async_connect(at, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return ec.message();
    socket_.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
    co_return std::string();
  }

  // On the strand. Sends one command; its reply (or the failure) goes to
  // `h`. Past `deadline` the link fails with `timeout_text`.
  void send(std::vector<std::string> args, std::optional<Clock::time_point> deadline, std::string_view timeout_text,
            ReplyHandler h) {
    if (closed_) return complete_later(std::move(h), strand_, failure_exception(), RedisReply{});
    if (last_sent_) {
      auto closed = std::make_exception_ptr(RedisError(std::string(kClosed)));
      return complete_later(std::move(h), strand_, closed, RedisReply{});
    }
    last_sent_ = subscribes(args);
    append_command(outgoing_, args);
    const std::uint64_t id = ++sent_;
    std::shared_ptr<asio::steady_timer> timer;
    if (deadline) {
      timer = std::make_shared<asio::steady_timer>(strand_, *deadline);
      timer->async_wait([self = shared_from_this(), id, text = std::string(timeout_text)](boost::system::error_code ec) {
        if (!ec && self->answered_ < id) self->drop(text);
      });
    }
    waiting_.push_back(Waiting{std::move(h), std::move(timer), last_sent_});
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
    }
  }

  // On the strand. Closes the link; waiting commands fail with `why` (or
  // the failure that came first).
  void drop(std::string_view why) {
    if (failure_.empty()) failure_ = std::string(why);
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    while (!waiting_.empty()) {
      Waiting w = take_front();
      complete_later(std::move(w.handler), strand_, failure_exception(), RedisReply{});
    }
  }

 private:
  struct Waiting {
    ReplyHandler handler;
    std::shared_ptr<asio::steady_timer> timer;
    bool ends_link = false;
  };

  // Move-constructed out, never move-assigned: Boost 1.81's
  // any_completion_handler recurses without end in its move assignment.
  Waiting take_front() {
    Waiting w(std::move(waiting_.front()));
    waiting_.pop_front();
    if (w.timer) w.timer->cancel();
    return w;
  }

  static awaitable<void> write_loop(std::shared_ptr<RedisLink> self) {
    while (!self->closed_ && !self->outgoing_.empty()) {
      std::string chunk;
      chunk.swap(self->outgoing_);
      auto written = co_await asio::async_write(self->socket_, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (auto ec = std::get<0>(written)) self->drop(io_failure_text(ec));
    }
    self->writing_ = false;
  }

  static awaitable<void> read_loop(std::shared_ptr<RedisLink> self) {
    std::string buf(kReadChunk, '\0');
    while (!self->closed_) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (self->closed_) break;
      if (ec) {
        self->drop(io_failure_text(ec));
        break;
      }
      try {
        self->reader_.feed(std::string_view(buf.data(), n));
        while (!self->closed_) {
          auto reply = self->reader_.next();
          if (!reply) break;
          self->answer(std::move(*reply));
        }
      } catch (const std::exception& e) {
        self->drop(e.what());  // RedisError, or out of memory
      }
    }
  }

  void answer(RedisReply reply) {
    if (waiting_.empty()) return drop(kUnasked);
    ++answered_;
    Waiting w = take_front();
    complete_later(std::move(w.handler), strand_, std::exception_ptr{}, std::move(reply));
    if (w.ends_link) drop(kClosed);
  }

  std::exception_ptr failure_exception() const {
    return std::make_exception_ptr(RedisError(failure_.empty() ? std::string(kClosed) : failure_));
  }

  Strand strand_;
  tcp::socket socket_;
  const std::optional<std::chrono::milliseconds> response_timeout_;
  RedisReplyReader reader_;
  std::deque<Waiting> waiting_;
  std::string outgoing_;
  std::uint64_t sent_ = 0, answered_ = 0;
  bool writing_ = false, closed_ = false, last_sent_ = false;
  std::string failure_;
};

namespace {

// One command on `link` with its own deadline. Cancelling the wait (its
// caller given up, the server's stop) closes the link like a deadline
// does: a reply on its way (BLPOP q 0) can only be waited out otherwise.
awaitable<RedisReply> send_on(std::shared_ptr<RedisLink> link, std::vector<std::string> args,
                              std::optional<Clock::time_point> deadline, std::string_view timeout_text) {
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, RedisReply)>(
      [link, deadline, timeout_text](auto handler, std::vector<std::string> args) {
        if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<RedisLink>(link)](asio::cancellation_type) {
            if (auto l = weak.lock()) asio::dispatch(l->strand(), [l] { l->drop(kCancelled); });
          });
        }
        asio::dispatch(link->strand(), [link, deadline, timeout_text, args = std::move(args),
                                        h = ReplyHandler(std::move(handler))]() mutable {
          link->send(std::move(args), deadline, timeout_text, std::move(h));
        });
      },
      asio::use_awaitable, std::move(args));
  co_return co_await std::move(op);
}

awaitable<std::string> connect_link(std::shared_ptr<RedisLink> link, tcp::endpoint at,
                                    std::optional<Clock::time_point> deadline) {
  co_return co_await asio::co_spawn(link->strand(), link->connect(at, deadline), asio::use_awaitable);
}

// The addresses of `host`, within the deadline: past it the lookup is left
// to its thread and the connect fails at once.
awaitable<std::vector<tcp::endpoint>> addresses_of(const std::string& host, std::uint16_t port,
                                                   std::optional<Clock::time_point> deadline) {
  auto lookup = lookup_host(host, port);
  NameLookupResult found;
  if (deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto racing = race(std::move(lookup), timer.async_wait(asio::use_awaitable));
    auto first = co_await std::move(racing);
    if (first.index() == 1) throw RedisError(std::string(kTimedOut));
    found = std::get<0>(std::move(first));
  } else {
    found = co_await std::move(lookup);
  }
  if (found.error == asio::error::host_not_found || found.error == asio::error::no_data)
    throw RedisError("No address found for host");
  if (found.error) throw RedisError(found.error.message());
  co_return std::move(found.endpoints);
}

}  // namespace

RedisConnection::RedisConnection(std::shared_ptr<RedisLink> link) : link_(std::move(link)) {}

RedisConnection::~RedisConnection() {
  auto link = link_;
  asio::dispatch(link->strand(), [link] { link->drop(kClosed); });
}

awaitable<RedisReply> RedisConnection::command(std::vector<std::string> args,
                                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) deadline = link_->response_deadline();
  co_return co_await send_on(link_, std::move(args), deadline, kResponseTimedOut);
}

awaitable<std::shared_ptr<RedisConnection>> redis_open_connection(
    RedisSettings settings, std::optional<std::chrono::milliseconds> connect_timeout,
    std::optional<std::chrono::milliseconds> response_timeout) {
  std::optional<Clock::time_point> deadline;
  if (connect_timeout) deadline = Clock::now() + *connect_timeout;
  auto ex = co_await asio::this_coro::executor;
  std::string failure;
  try {
    auto addresses = co_await addresses_of(settings.host, settings.port, deadline);
    for (const auto& at : addresses) {
      auto link = std::make_shared<RedisLink>(ex, response_timeout);
      failure = co_await connect_link(link, at, deadline);
      if (!failure.empty()) continue;
      auto conn = std::make_shared<RedisConnection>(link);
      if (!settings.password.empty()) {
        // The password alone: the settings never carry a user name.
        std::vector<std::string> auth{"AUTH", std::string(settings.password.view())};
        auto reply = co_await send_on(link, std::move(auth), deadline, kTimedOut);
        without_errors(reply);
      }
      co_return conn;
    }
  } catch (const RedisError& e) {
    failure = e.what();
  }
  throw AppError(ErrorKind::Internal, "Redis 连接失败: " + failure);
}

}  // namespace pelorix::db

// The shared task runtime: Asio coroutines on one io_context, the pools that
// run blocking calls for them, and `offload`, the only bridge from a
// coroutine to a pool.
//
// Threading model (the one place it is written down; other files point here)
//
// Threads and pools
// - I/O threads: one io_context run by N threads (hardware concurrency, at
//   least 2). Tab pumps, jobs and other tasks that outlive a call are
//   coroutines there. Nothing on an I/O thread blocks: no SQLite, no file I/O
//   on the server host, no library call that may wait.
// - Connection loops (base/io_loops.hpp): N io_contexts, each run by one
//   thread of its own. An HTTP connection (its dispatcher, its command
//   bodies, its reply, the WebSocket it may become) or a forwarded client
//   (up to its channel's open) stays on one loop; a connection that types
//   into a terminal moves to the loop of that terminal's pump. The I/O
//   threads' rule holds there too.
// - The store's pool (store::store_threads(), src/store/pool.hpp): one thread
//   per connection the SQLite pool may open (8). All SQLite work runs there
//   and nothing else does, so a burst of blocking work cannot starve the store.
// - The blocking pool (blocking_pool() below, at least 4 threads): shell
//   start-up, server-host file work, Argon2, key files and other short
//   blocking library calls. It never waits on a peer (a browser, a shell, a
//   remote host): pty writes are queued on the I/O side, never written here.
// - Local ptys have no thread of their own: their output is read on the
//   reactor of the loop their output pump runs on (transport/local_pty.cpp).
//   A dropped shell gets a short-lived thread that waits out its hang-up
//   grace and reaps it.
// - One actor thread per SSH connection (transport/ssh/client_handle.*): it
//   alone touches the libssh session, its channels and its SFTP client;
//   coroutines post jobs to it and await their completions. A forwarded
//   client's socket, once its channel is open, is read and written there
//   too (transport/ssh/socket_splice.hpp).
// - The store pool's reaper: one thread per StorePool that closes idle and
//   old connections every reap_interval.
// - The log writer: one thread draining the bounded log queue into the file
//   or standard output (base/log_queue.*); callers only format and queue.
// - The remote-calls pool (remote_pool() below, made on first use):
//   blocking library calls that wait on a remote peer, such as MariaDB
//   statements. Each call takes a RemoteSeat first, and the pool grows by a
//   thread whenever every thread has a seat taken (up to kRemoteThreadsMax),
//   so a call never queues behind calls to other peers. What bounds the
//   threads is the callers: a MySQL console lets at most its pool's
//   connections' worth of calls run at once, and each ends by its own
//   deadline (db/mysql_watch.hpp), so a stuck server holds those threads
//   and nothing else, and only until then. A statement's rows become JSON
//   on its thread there, so a large result costs no connection loop time.
// - The CPU pool (cpu_pool() below, one thread per core, made on first
//   use): turning one request's data into another form when there is much
//   of it: a listing or a query's rows into JSON text, a read into Base64,
//   a command's output parsed into records, a large reply serialised or
//   freed. No connection loop or I/O thread spends more than a few tens of
//   milliseconds on one request's data, since every connection on that
//   loop waits behind it: such work goes through cpu_work() below, which
//   keeps small inputs where they are, or runs in slices between awaits
//   (a transfer's chunks). Nothing here blocks or waits on a peer.
// - The lookup threads (base/name_lookup.hpp, made as lookups need them,
//   at most kNameLookupThreads): getaddrinfo for host names, which no one
//   can interrupt. A caller that gives up (its deadline) is let go at once
//   and the thread finishes its call alone; callers of one name share it.
// - The curl thread (base/http_transfer.*, made on first use): one curl multi
//   handle driving every outbound HTTP request (AI providers, WinRM); it
//   alone touches their easy handles and share handles, and posts reply
//   progress to the awaiting coroutine's executor. A cancelled request is
//   removed from it at once.
// - Work still to come gets this pool, a pool of its own or an asynchronous
//   form, never the blocking pool or the store's: database consoles
//   (MariaDB Connector/C, hiredis) and HTTP clients (curl) wait on peers,
//   so they cannot be allowed to starve the others.
//
// Who owns a transport (and so a connection's thread and descriptors)
// - A session's current link is owned by the Session alone
//   (session/session.hpp). Everything else that needs it takes a reference
//   for one operation and lets go at its end: a command, a file transfer,
//   an AI tool call, a forwarded connection's channel open (forwards ask
//   the registry for the link at each new connection and keep none).
// - Below an SSH link: SshTransport owns the SshClientHandle, which owns the
//   connection's actor and its thread (which ends when the handle goes)
//   and the cached SFTP session. Shells hold their channel and only a weak
//   reference to the handle; channels, channel opens and their wake-ups
//   hold the actor weakly. So dropping the transport ends the thread, the
//   library session, every channel and the socket, whoever still holds a
//   tab or a channel.
// - A session not connected (disconnected by its user, lost and waiting to
//   be reconnected, or failed) holds an OfflineTransport instead: nothing
//   (session/offline.hpp). Its tabs stay registered and keep their history
//   and clients; their shells have ended with the link.
// - Timers and callbacks that outlive a step hold what they touch weakly
//   (a hidden tab's flush timer, a channel's wake-up); detached tasks (a
//   pump, a link watch, a reconnection) hold strong references only while
//   they run, and each ends with its shell, its check or its flow.
//
// Locks
// - Sections are short and never span a co_await. The only locks held
//   across a suspension are the async ones made for that: an SSH
//   connection's connection lock and its SFTP start-up lock
//   (base/async_mutex.hpp; a local pty's write queue uses it too, so
//   its writers take turns) and the vault's key-operation gate
//   (base/async_semaphore.hpp). They are never taken by a plain thread.
// - An SSH connection's lock orders what is handed to its actor thread:
//   the beginning of each channel open (a command's, a shell's, a
//   stream's, the SFTP session's, a forward's) and the disconnect message.
//   It is let go as soon as the open is handed over; the server's answer,
//   a command's run, a channel's life and every SFTP request go on
//   without it, so nothing on a session waits for another call there
//   (the actor thread alone serialises the library's calls). The SFTP
//   start-up lock is held from the first `fs` call's open to its
//   handshake's end (bounded by the open limit and the handshake's
//   deadline), so concurrent first calls share one session.
// - Order, where two are held at once (earlier before later):
//   the session registry's `sessions` before any session's or tab's lock;
//   a tab's output_mu before its subscribers, subscribers before its
//   controller (output_mu also comes before a tab recording's lock);
//   the screen feed's model lock before its backlog lock; the hub's one
//   lock before an outbox's lock. A tab's transcoder, replay and input are
//   each taken alone for one short step. The store pool's lock is a leaf,
//   and a thread never borrows a second connection while holding one.
// - Debug builds check these rules: the locks named here are CheckedMutex
//   (base/checked_mutex.hpp) and every `*_locked` function asserts that
//   its lock is held.
//
// GCC 12 and co_await
// GCC 12 with Boost 1.81 destroys a temporary twice when it is built inside
// a co_await expression and owns something (seen with closures that
// capture by value and braced aggregates with owning members, even as
// by-value arguments). So an awaited operand builds nothing with a
// destructor besides the awaitable it yields, and is then written plainly:
// `co_await fs->read(path, limit)`, arguments that are named values,
// references or plain values. Where it would build more (text joined with
// `+`, a path with `/`, a literal bound to a `const std::string&`, an owning
// lambda or aggregate, the object a further call is made on, a conditional
// with an await in both branches), the value is named first and the name
// awaited: `auto op = offload([p] {...}); co_await std::move(op);`.
// scripts/check-awaits reads every co_await as Clang reads it and names
// each place that must be written so; ASan (`make test SAN=1`) and
// valgrind catch what slips past. This note is the reason for each such
// line; the lines carry no comment of their own.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/result_box.hpp"

namespace pelorix {

// The process-wide blocking pool. Created on first use, sized for the
// machine (at least 4 threads, so a few slow calls cannot starve the rest).
asio::thread_pool& blocking_pool();
asio::thread_pool& remote_pool();
asio::thread_pool& cpu_pool();

// Below this many bytes of input, converting it costs well under a
// millisecond, less than the hand-off to a pool and back.
inline constexpr std::size_t kInlineWorkBytes = 256u << 10;

// The remote-calls pool never has more threads than this; past it, calls
// wait for a thread.
inline constexpr unsigned kRemoteThreadsMax = 1024;

// One call's claim on a thread of the remote-calls pool: taken before the
// call is posted there, moved into it, and given back when dropped.
class RemoteSeat {
 public:
  RemoteSeat();
  ~RemoteSeat();
  RemoteSeat(RemoteSeat&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  RemoteSeat(const RemoteSeat&) = delete;
  RemoteSeat& operator=(const RemoteSeat&) = delete;
  RemoteSeat& operator=(RemoteSeat&&) = delete;

 private:
  bool held_ = true;
};

// Runs `fn` on `pool` and resumes the calling coroutine on its own executor
// with fn's result, or rethrows fn's exception there. `pool` must outlive
// the call (the process-wide pools do).
template <class F>
auto offload_to(asio::thread_pool& pool, F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Box = ResultBox<R>;
  auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Box)>(
      [](auto handler, asio::thread_pool* pool, F fn) {
        // Tracked, so the caller's io_context keeps running (and alive)
        // until the pool thread has finished posting the result back.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(*pool, [fn = std::move(fn), handler = std::move(handler), ex]() mutable {
          Box box;
          std::exception_ptr ep = box.fill(fn);
          asio::post(ex, [handler = std::move(handler), ep, box = std::move(box)]() mutable {
            handler(ep, std::move(box));
          });
        });
      },
      asio::use_awaitable, &pool, std::move(fn));
  auto box = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(box).take();
}

// How much work converting `input` takes, roughly in bytes: what cpu_work
// weighs to choose where to run. Text by its length; a vector by its
// elements' weights where they have one, else by their size; several
// inputs as a tuple of them. A type of ours that is weighed otherwise
// declares its own weigh() beside it (found by argument-dependent lookup).
inline std::size_t weigh(const std::string& text) { return text.size(); }

template <class T, class A>
std::size_t weigh(const std::vector<T, A>& items) {
  if constexpr (requires(const T& item) { weigh(item); }) {
    std::size_t sum = 0;
    for (const T& item : items) sum += weigh(item);
    return sum;
  } else {
    return items.size() * sizeof(T);
  }
}

template <class... T>
std::size_t weigh(const std::tuple<T...>& inputs) {
  return std::apply([](const auto&... each) { return (std::size_t{0} + ... + weigh(each)); }, inputs);
}

// Runs `fn(input)` (pure computation on the input it is handed, which it
// may move from) where the caller is when the input weighs little, and on
// the CPU pool otherwise; either way the caller resumes on its own executor
// with the result. The input is taken and weighed here, so what is weighed
// is always what is worked on; it and fn's captures are freed where fn ran,
// so a large input is also released off the loop.
template <class Input, class F>
auto cpu_work(Input input, F fn) -> awaitable<std::invoke_result_t<F&, Input&>> {
  using R = std::invoke_result_t<F&, Input&>;
  if (weigh(std::as_const(input)) < kInlineWorkBytes) {
    if constexpr (std::is_void_v<R>) {
      fn(input);
      co_return;
    } else {
      co_return fn(input);
    }
  }
  auto op = offload_to(cpu_pool(), [input = std::move(input), fn = std::move(fn)]() mutable -> R {
    return fn(input);
  });
  co_return co_await std::move(op);
}

// offload_to the blocking pool. SQLite work goes through store::StorePool's
// run forms instead, which use the store's own pool.
template <class F>
auto offload(F fn) -> awaitable<std::invoke_result_t<F&>> {
  return offload_to(blocking_pool(), std::move(fn));
}

}  // namespace pelorix

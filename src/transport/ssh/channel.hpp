// Channel: one SSH channel of a connection, shared between the connection's
// thread, which alone touches the library channel, and the coroutines that
// read and write it.
//
// Incoming data is queued here up to a cap. Past the cap the thread stops
// taking data from the library, which then stops granting window, so the
// remote side waits until the consumer pulls again: flow control is real end
// to end. Writes queue here too and go out as the remote window allows; a
// writer waits while much is still queued, and a terminal's input gives up
// once the remote side has taken none of it for a while.
//
// A byte pipe (a forwarded TCP connection) also needs each side's end of
// data on its own: `next_before_eof` stops at the remote side's EOF and
// `send_eof` passes ours on after the queued input. A forwarded socket can
// also be handed to the connection's thread whole (`splice`), which then
// moves its bytes itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "base/async_mutex.hpp"
#include "base/waiter_queue.hpp"
#include "base/runtime.hpp"
#include "transport/ssh/socket_splice.hpp"

namespace pelorix::ssh {

// A run of channel data in arrival order; `extended` marks the error
// stream (any type code).
struct ChannelChunk {
  bool extended = false;
  std::string bytes;
};

class Channel {
 public:
  // A writer waits while more than this is queued, unless told otherwise.
  static constexpr std::size_t kDefaultOutCap = 1u << 20;

  // `in_cap`: how many received bytes may wait for the consumer before the
  // channel stops being read. `wake` nudges the connection's thread.
  // `out_cap`: how many written bytes may wait for the remote window before
  // a writer waits.
  Channel(asio::any_io_executor ex, std::size_t in_cap, std::function<void()> wake,
          std::size_t out_cap = kDefaultOutCap);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  // ---- coroutine side (any thread) ----

  // The next chunk (queued ones joined as by try_next), or nullopt once the
  // channel has ended and every chunk was taken. Cancellable: a cancelled call throws operation_aborted and
  // loses nothing.
  awaitable<std::optional<ChannelChunk>> next();
  // The same, but nullopt already once the remote side sent its EOF and
  // every chunk before it was taken.
  awaitable<std::optional<ChannelChunk>> next_before_eof();

  // What try_next found: a chunk, nothing queued yet, or the end (as for
  // next, or next_before_eof with `stop_at_eof`).
  enum class Take : std::uint8_t { Chunk, Empty, Ended };
  // Takes what is queued without waiting: consecutive chunks of one stream
  // joined up to `max` bytes (a single larger chunk comes whole), so a
  // consumer passing them on makes one write for many small packets.
  Take try_next(ChannelChunk& out, std::size_t max, bool stop_at_eof);
  // Returns once try_next may have more to say (it may still say Empty).
  // Cancellable like next.
  awaitable<void> wait_readable() { return readable_.async_receive(asio::use_awaitable); }

  // Queues `bytes` for the channel's input and returns once the queue is
  // short again. Throws AppError(Ssh) when the channel has ended.
  awaitable<void> write(std::string_view bytes);
  // A terminal's input: written in turn with the other such writes, so two
  // writers' bytes never mix, and moved into the queue only as it has room,
  // so no more than out_cap waits here whatever is written. Returns once
  // all of `bytes` is queued. Fails once the remote side has taken none of
  // the channel's input for `stall_limit` while this write waits (Timeout,
  // shell_input_stalled) or when the channel ends (Ssh); either way the
  // part of `bytes` still queued is taken back, and what the library has
  // already sent stays sent. A channel written this way takes no write().
  awaitable<void> write_input(std::string_view bytes, std::chrono::milliseconds stall_limit);
  // True while a writer waits: the remote side is not taking input.
  // Release ends the wait.
  bool input_waiting() const;
  // Sends our EOF once everything written before it went out. Idempotent;
  // later writes fail.
  void send_eof() noexcept;

  // The exit status the server reported, if any so far.
  std::optional<std::uint32_t> exit_status() const;
  // Why the channel ended early (link lost, library error); empty after an
  // orderly close by the server.
  std::string error() const;

  // Gives the channel up: the connection's thread closes and frees it on
  // its next round. Idempotent; queued input may be dropped.
  void release() noexcept;
  // The same for a command given up (past its time limit, its caller
  // gone): a command without a terminal outlives its channel's close, so
  // the server is first asked to send KILL to its process group.
  void release_ending_command() noexcept;

  // Bytes a splice moved: socket to channel, channel to socket.
  struct SpliceCounts {
    std::uint64_t to_channel = 0;
    std::uint64_t to_socket = 0;
  };
  // Hands the connected TCP socket `fd` to the connection's thread, which
  // owns it from now on (and closes it at the end) and moves
  // the bytes between it and the channel itself, each direction in turn
  // with the remote window and the in_cap of the constructor as its
  // bounds. Each side's end becomes the other's (the socket's FIN our EOF,
  // the remote EOF a FIN once every byte before it was written) and the
  // other direction goes on. Extended data is not part of the stream and
  // is dropped. Use on a channel nothing has read or written yet, also
  // one still opening (its bytes then move from the confirmation on).
  // False, with `fd` still the caller's, when the channel has ended or was
  // released already: what it received still waits for next().
  bool splice(int fd);
  // Returns once both directions of the splice have ended or the channel
  // has; throws AppError(Ssh) with why it ended early, a socket error
  // included. Cancelling the wait leaves the splice running until release.
  awaitable<SpliceCounts> spliced();

  // ---- connection thread only ----

  // Takes ownership of a library channel and hooks its callbacks (before
  // its open is sent, so nothing the server sends right after is missed).
  void attach(ssh_channel ch);
  // Unhooks the library channel without freeing it and ends the channel:
  // an open given up before the server answered keeps its library channel.
  void detach() noexcept;
  // Whether the server has closed the channel (it was open, then).
  bool closed_by_server() const noexcept { return remote_closed_; }
  // Moves queued input out, takes data the library holds while there is
  // room, and notices the end. False once the channel is finished and
  // freed, so the connection can forget it.
  bool pump();
  // Ends the channel with `why` (the link is gone, a request was refused)
  // and frees the library channel.
  void fail(std::string why);
  // Sends a window-change request (pixel sizes 0). Ssh on failure.
  void change_size(std::uint16_t cols, std::uint16_t rows);
  // The spliced socket and the poll events it waits for now; events 0
  // when it waits for none (or there is no splice).
  int splice_fd() const noexcept { return splice_ ? splice_->fd() : -1; }
  short splice_events() const;

 private:
  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* self);
  static void on_close(ssh_session, ssh_channel, void* self);
  static void on_exit_status(ssh_session, ssh_channel, int status, void* self);
  static void on_eof(ssh_session, ssh_channel, void* self);

  awaitable<std::optional<ChannelChunk>> take_next(bool stop_at_eof);
  void flush_eof();

  // Queues up to the room left of `data`; returns how much it took.
  std::size_t take(const char* data, std::size_t len, bool extended);
  // Wakes the reader, unless a splice reads for it.
  void data_arrived() noexcept;
  // Splice steps, in the order of a round.
  void adopt_splice();
  void read_socket();
  void write_socket();
  bool splice_finished();
  void flush_writes();
  void drain_library();
  void free_library_channel();
  void finish(std::string why);
  void signal(asio::experimental::concurrent_channel<void(boost::system::error_code)>& sig) noexcept;

  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Takes back the last `mine` bytes of out_ (the current writer's), unless
  // out_ has been moved to `sending_` since `taken_seen`.
  void withdraw_input(std::size_t mine, std::uint64_t taken_seen) noexcept;
  // The count of changes that may let an input writer go on (input taken,
  // the end), and its bump, which wakes the writer.
  std::uint64_t input_room_seen();
  void input_room_changed() noexcept;

  const std::size_t in_cap_;
  const std::size_t out_cap_;
  std::function<void()> wake_;
  Signal readable_;
  Signal writable_;
  AsyncMutex input_turn_;
  // What write_input waits on: its wait races a deadline, and a receive on
  // the signals above that loses a race still takes the next signal sent.
  std::uint64_t input_room_gen_ = 0;  // guarded by input_room_'s lock
  WaiterQueue input_room_;

  mutable std::mutex m_;  // guards the fields up to `error_`
  std::deque<ChannelChunk> in_;
  std::size_t in_bytes_ = 0;
  std::string out_;        // written, not yet taken by the connection thread
  std::size_t queued_ = 0;  // out_ plus what `sending_` has left
  std::uint64_t out_taken_ = 0;  // times out_ was moved to `sending_`
  std::chrono::steady_clock::time_point input_taken_at_;  // when the library last took input
  int input_writes_ = 0;         // write_input calls under way
  bool blocked_ = false;   // the library holds data we had no room for
  bool draining_ = false;  // drain_library is moving the library's data over
  bool released_ = false;
  bool end_command_ = false;  // released by release_ending_command
  bool ended_ = false;
  bool remote_eof_ = false;  // the remote side sent its EOF
  bool eof_wanted_ = false;  // send_eof was called
  std::optional<std::uint32_t> exit_status_;
  int splice_wanted_ = -1;  // a socket handed over, not adopted yet
  bool adopted_ = false;    // a splice began
  SpliceCounts counts_;
  std::string error_;

  // Connection thread only.
  ssh_channel ch_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
  bool remote_closed_ = false;
  std::unique_ptr<SocketSplice> splice_;
  std::string sending_;  // taken from out_ (or read from the splice), written from `sent_` on
  std::size_t sent_ = 0;
  bool eof_sent_ = false;
};

}  // namespace pelorix::ssh

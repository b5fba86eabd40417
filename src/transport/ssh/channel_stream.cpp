/*
 * Turns the chunks of a channel into a plain byte stream. read_piece refills held_ from the
 * channel once it is used up and hands out views into it, and read_some copies such a view into
 * the caller's buffer. Both move the same held_ and held_pos_, so reads must follow one another,
 * not overlap.
 */
#include "transport/ssh/channel_stream.hpp"

#include <algorithm>
#include <cstring>

#include "base/error.hpp"

namespace pelorix::ssh {

awaitable<void> ChannelStream::write(std::span<const std::uint8_t> bytes) {
  co_await channel_->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

awaitable<std::string_view> ChannelStream::read_piece(std::size_t max) {
  while (held_pos_ >= held_.size()) {
    ChannelChunk chunk;
    switch (channel_->try_next(chunk, max, ends_at_eof_)) {
      case Channel::Take::Chunk:
        if (chunk.extended) continue;
        held_ = std::move(chunk.bytes);
        held_pos_ = 0;
        continue;
      case Channel::Take::Ended:
        if (auto why = channel_->error(); !why.empty()) throw AppError(ErrorKind::Ssh, why);
        co_return std::string_view{};
      case Channel::Take::Empty:
        break;
    }
    co_await channel_->wait_readable();
  }
  // A chunk may be larger than max: 10 held bytes read with a max of 4 come out as 4, 4 and 2.
  std::size_t n = std::min(max, held_.size() - held_pos_);
  std::string_view piece(held_.data() + held_pos_, n);
  held_pos_ += n;
  co_return piece;
}

awaitable<std::size_t> ChannelStream::read_some(std::span<std::uint8_t> buffer) {
  std::string_view piece = co_await read_piece(buffer.size());
  // The end of the stream is an empty view with no data pointer, which
  // memcpy must not be given even for zero bytes.
  if (!piece.empty()) std::memcpy(buffer.data(), piece.data(), piece.size());
  co_return piece.size();
}

}  // namespace pelorix::ssh

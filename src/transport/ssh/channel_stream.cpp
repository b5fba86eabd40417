#include "transport/ssh/channel_stream.hpp"

#include <algorithm>
#include <cstring>

#include "server/error.hpp"

namespace pelorix::ssh {

awaitable<void> ChannelStream::write(std::span<const std::uint8_t> bytes) {
  co_await channel_->write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

awaitable<std::size_t> ChannelStream::read_some(std::span<std::uint8_t> buffer) {
  while (held_pos_ >= held_.size()) {
    // Named first (see runtime.hpp on GCC 12 and co_await).
    auto taking = ends_at_eof_ ? channel_->next_before_eof() : channel_->next();
    auto chunk = co_await std::move(taking);
    if (!chunk) {
      auto why = channel_->error();
      if (!why.empty()) throw AppError(ErrorKind::Ssh, why);
      co_return 0;
    }
    if (chunk->extended) continue;
    held_ = std::move(chunk->bytes);
    held_pos_ = 0;
  }
  std::size_t n = std::min(buffer.size(), held_.size() - held_pos_);
  std::memcpy(buffer.data(), held_.data() + held_pos_, n);
  held_pos_ += n;
  co_return n;
}

}  // namespace pelorix::ssh

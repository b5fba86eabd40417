// SSH wire fields (RFC 4251: big-endian uint32, length-prefixed strings)
// for the small binary formats this area reads and writes itself: key
// blobs, PuTTY key files, OpenSSH private keys and agent messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_buffer.hpp"

namespace pelorix::ssh {

// A field ran past the end of its data.
struct WireError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Bytes = std::span<const std::uint8_t>;

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Reads fields in order; every read checks its length first and throws
// WireError rather than read past the end.
class WireReader {
 public:
  explicit WireReader(Bytes data) : data_(data) {}

  std::uint8_t u8() { return take(1)[0]; }
  std::uint32_t u32() {
    auto b = take(4);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  }
  Bytes string() { return take(u32()); }
  std::string_view text() { return as_text(string()); }
  bool empty() const noexcept { return pos_ == data_.size(); }
  Bytes rest() const noexcept { return data_.subspan(pos_); }

 private:
  Bytes take(std::size_t n) {
    if (n > data_.size() - pos_) throw WireError("数据长度不足");
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  Bytes data_;
  std::size_t pos_ = 0;
};

// Appends fields to a buffer that may hold secrets: growth moves the bytes
// to a larger block and wipes the old one, and the destructor wipes what is
// left, so no copy of a key survives on the heap.
class WireWriter {
 public:
  explicit WireWriter(std::size_t reserve = 1024) { buf_.reserve(reserve); }
  ~WireWriter() { wipe(); }
  WireWriter(const WireWriter&) = delete;
  WireWriter& operator=(const WireWriter&) = delete;

  WireWriter& raw(Bytes b) {
    grow(b.size());
    buf_.insert(buf_.end(), b.begin(), b.end());
    return *this;
  }
  WireWriter& u8(std::uint8_t v) { return raw(Bytes(&v, 1)); }
  WireWriter& u32(std::uint32_t v) {
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
    return raw(b);
  }
  WireWriter& string(Bytes b) { return u32(static_cast<std::uint32_t>(b.size())).raw(b); }
  WireWriter& string(std::string_view s) { return string(as_bytes(s)); }

  Bytes bytes() const noexcept { return buf_; }
  std::size_t size() const noexcept { return buf_.size(); }
  SecretBuffer take_secret() {
    SecretBuffer out(buf_.data(), buf_.size());
    wipe();
    return out;
  }

 private:
  void grow(std::size_t more) {
    if (buf_.size() + more <= buf_.capacity()) return;
    std::vector<std::uint8_t> bigger;
    bigger.reserve((buf_.size() + more) * 2);
    bigger.assign(buf_.begin(), buf_.end());
    wipe();
    buf_.swap(bigger);
  }
  void wipe() noexcept {
    if (buf_.capacity()) sodium_memzero(buf_.data(), buf_.capacity());
    buf_.clear();
  }
  std::vector<std::uint8_t> buf_;
};

}  // namespace pelorix::ssh

// SecretBuffer: bytes that are wiped when released. Passwords, keys and
// decrypted credentials live only in these, so a freed heap block never
// keeps a secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace pelorix {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size) : bytes_(size, 0) {}
  explicit SecretBuffer(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretBuffer(const std::uint8_t* data, std::size_t size) : bytes_(data, data + size) {}
  ~SecretBuffer() { wipe(); }

  SecretBuffer(const SecretBuffer& other) : bytes_(other.bytes_) {}
  SecretBuffer& operator=(const SecretBuffer& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }

  // Zeroes the bytes and empties the buffer.
  void wipe() noexcept {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

  // Constant-time equality of two secrets of equal length.
  bool equals(const SecretBuffer& other) const noexcept {
    return size() == other.size() && (empty() || sodium_memcmp(data(), other.data(), size()) == 0);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Wipes a std::string in place before it is dropped: its whole buffer, so
// the bytes of a longer text it held before go too.
inline void wipe_string(std::string& s) noexcept {
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

// A received secret text as a wiping buffer; the received copy is wiped.
inline SecretBuffer take_secret(std::string& text) {
  SecretBuffer out(text);
  wipe_string(text);
  return out;
}

// Wipes a secret text however the scope is left.
struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { wipe_string(text); }
};

}  // namespace pelorix

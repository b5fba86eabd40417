// Streaming decoders from a terminal's output character set to UTF-8. Each
// keeps the bytes of a character cut off at the end of a chunk and finishes
// it with the next chunk; malformed input becomes U+FFFD with the recovery
// rules of the WHATWG Encoding Standard (a byte that cannot continue a
// sequence is decoded again on its own, so an ASCII byte is never lost).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pelorix::terminal {

class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // Decodes `bytes` as the continuation of the stream, appending to `out`.
  virtual void decode(std::string_view bytes, std::string& out) = 0;
};

enum class DecoderKind { Utf8, Gb18030, Big5, Windows1252, Utf16Le, Utf16Be };

// A fresh decoder in its initial state (no byte-order-mark handling here).
std::unique_ptr<StreamDecoder> make_decoder(DecoderKind kind);

}  // namespace pelorix::terminal

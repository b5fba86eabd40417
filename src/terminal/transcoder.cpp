// Encoding names, byte-order-mark sniffing and switching for
// TerminalTranscoder (see transcoder.hpp); the decoding itself is in
// decoders.cpp.
#include "terminal/transcoder.hpp"

#include "base/ascii.hpp"

namespace pelorix::terminal {
namespace {

// GBK shares the GB18030 decoder, whose character set extends it. An index with no case of its own
// falls to UTF-8.
DecoderKind decoder_kind(std::uint8_t encoding) {
  switch (encoding) {
    case kEncodingGbk:
    case kEncodingGb18030: return DecoderKind::Gb18030;
    case kEncodingBig5: return DecoderKind::Big5;
    case kEncodingWindows1252: return DecoderKind::Windows1252;
    default: return DecoderKind::Utf8;
  }
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16BeBom = "\xFE\xFF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";

}  // namespace

std::optional<std::uint8_t> terminal_parse_encoding(std::string_view name) {
  std::string folded = ascii_lower(name);
  if (folded == "utf8" || folded == "utf-8") return kEncodingUtf8;
  if (folded == "gbk") return kEncodingGbk;
  if (folded == "gb18030") return kEncodingGb18030;
  if (folded == "big5") return kEncodingBig5;
  // Windows-1252 stands in for Latin-1: the two differ only in bytes 0x80 to 0x9F.
  if (folded == "latin1" || folded == "iso-8859-1") return kEncodingWindows1252;
  return std::nullopt;
}

TerminalTranscoder::TerminalTranscoder(std::uint8_t encoding) : encoding_(encoding) {}

void TerminalTranscoder::reset_decoder() {
  decoder_.reset();
  sniffed_.clear();
}

std::string terminal_transcoder_decode(TerminalTranscoder& t, std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size() + 8);
  if (!t.decoder_) {
    // Until three bytes (or a decisive prefix) are seen, the stream may
    // still open with a byte-order mark, possibly split across chunks.
    std::size_t take = std::min<std::size_t>(bytes.size(), 3 - t.sniffed_.size());
    // Three bytes never sit in `sniffed_` between calls, since only a shorter head is held, so the
    // subtraction above cannot wrap.
    t.sniffed_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    std::string_view head = t.sniffed_;
    std::size_t skip = 0;
    DecoderKind kind = decoder_kind(t.encoding_);
    // A mark overrides the chosen encoding for the decoder only; `encoding_` keeps its value. Two
    // bytes decide UTF-16, so with FF FE 41 the 41 is replayed as text.
    if (head.starts_with(kUtf16BeBom)) {
      kind = DecoderKind::Utf16Be, skip = 2;
    } else if (head.starts_with(kUtf16LeBom)) {
      kind = DecoderKind::Utf16Le, skip = 2;
    } else if (head == kUtf8Bom) {
      kind = DecoderKind::Utf8, skip = 3;
    } else if (head.size() < 3 && (kUtf8Bom.starts_with(head) || head == "\xFE" || head == "\xFF")) {
      // An empty head or EF BB waits here with no output, while a first byte such as 'l' fails
      // every test and settles the decoder at once.
      return out;
    }
    t.decoder_ = make_decoder(kind);
    // Copied out before the clear. Without a mark `skip` is 0 and all the sniffed bytes are
    // decoded as text.
    std::string rest = t.sniffed_.substr(skip);
    t.sniffed_.clear();
    t.decoder_->decode(rest, out);
  }
  t.decoder_->decode(bytes, out);
  return out;
}

void terminal_transcoder_switch(TerminalTranscoder& t, std::uint8_t encoding) {
  if (encoding == t.encoding_) return;
  t.encoding_ = encoding;
  // Clearing the decoder also restarts the search for a mark in the next chunk.
  t.reset_decoder();
}

}  // namespace pelorix::terminal

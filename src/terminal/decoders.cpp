// The streaming decoders of decoders.hpp. ASCII runs are copied in bulk; the
// rest goes byte by byte through each encoding's state machine. Bytes that an
// error hands back for decoding again are never more than three and are
// consumed within the same call, so no state beyond the machine's own
// survives between chunks.
#include "terminal/decoders.hpp"

#include <array>
#include <cstdint>

#include "terminal/legacy_index.hpp"
#include "terminal/utf8.hpp"

namespace pelorix::terminal {
namespace {

// Length of the run of ASCII bytes at the start of `s`.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The byte loop of decoders that give back at most the current byte: while
// no sequence is open (`idle()`), ASCII runs are copied in bulk; otherwise
// `step(b, out)` runs, returning false when `b` must be decoded again.
template <class Idle, class Step>
void decode_with_ascii_runs(std::string_view in, std::string& out, Idle idle, Step step) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (idle()) {
      std::size_t run = ascii_prefix(in.substr(i));
      out.append(in.data() + i, run);
      i += run;
      if (i == in.size()) break;
    }
    if (step(static_cast<std::uint8_t>(in[i]), out)) ++i;
  }
}

// Bytes an error hands back for another pass, taken oldest first.
class Pushback {
 public:
  void put(std::uint8_t b) { bytes_[n_++] = b; }
  bool empty() const { return n_ == 0; }
  std::uint8_t take() { return bytes_[--n_]; }
  // Stored reversed, so take() yields them in stream order.
  void put_all(std::initializer_list<std::uint8_t> bs) {
    for (auto it = bs.end(); it != bs.begin();) put(*--it);
  }

 private:
  std::array<std::uint8_t, 4> bytes_{};
  std::size_t n_ = 0;
};

class Utf8Decoder final : public StreamDecoder {
 public:
  void decode(std::string_view in, std::string& out) override {
    decode_with_ascii_runs(
        in, out, [this] { return needed_ == 0; }, [this](std::uint8_t b, std::string& o) { return step(b, o); });
  }

 private:
  // Returns false when the byte must be decoded again.
  bool step(std::uint8_t b, std::string& out) {
    if (needed_ == 0) {
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed_ = 1;
        cp_ = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;
        needed_ = 2;
        cp_ = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;
        needed_ = 3;
        cp_ = b & 0x07;
      } else {
        append_utf8(out, kReplacementChar);
      }
      return true;
    }
    if (b < lower_ || b > upper_) {
      reset();
      append_utf8(out, kReplacementChar);
      return false;
    }
    lower_ = 0x80;
    upper_ = 0xBF;
    cp_ = (cp_ << 6) | (b & 0x3F);
    if (++seen_ == needed_) {
      append_utf8(out, cp_);
      reset();
    }
    return true;
  }

  void reset() {
    cp_ = 0;
    needed_ = seen_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
  }

  std::uint32_t cp_ = 0;
  int needed_ = 0;
  int seen_ = 0;
  std::uint8_t lower_ = 0x80;
  std::uint8_t upper_ = 0xBF;
};

class Gb18030Decoder final : public StreamDecoder {
 public:
  Gb18030Decoder() : two_(gb18030_two_byte_index()), four_(gb18030_four_byte_bmp_index()) {}

  void decode(std::string_view in, std::string& out) override {
    std::size_t i = 0;
    Pushback again;
    while (i < in.size() || !again.empty()) {
      if (again.empty() && first_ == 0) {
        std::size_t run = ascii_prefix(in.substr(i));
        out.append(in.data() + i, run);
        i += run;
        if (i == in.size()) break;
      }
      std::uint8_t b = again.empty() ? static_cast<std::uint8_t>(in[i++]) : again.take();
      step(b, out, again);
    }
  }

 private:
  void step(std::uint8_t b, std::string& out, Pushback& again) {
    if (third_ != 0) {
      if (b < 0x30 || b > 0x39) {
        again.put_all({second_, third_, b});
        first_ = second_ = third_ = 0;
        append_utf8(out, kReplacementChar);
        return;
      }
      std::uint32_t pointer = (first_ - 0x81u) * 12600 + (second_ - 0x30u) * 1260 + (third_ - 0x81u) * 10 + (b - 0x30u);
      first_ = second_ = third_ = 0;
      append_utf8(out, four_byte_code_point(pointer));
      return;
    }
    if (second_ != 0) {
      if (b >= 0x81 && b <= 0xFE) {
        third_ = b;
        return;
      }
      again.put_all({second_, b});
      first_ = second_ = 0;
      append_utf8(out, kReplacementChar);
      return;
    }
    if (first_ != 0) {
      if (b >= 0x30 && b <= 0x39) {
        second_ = b;
        return;
      }
      std::uint8_t lead = first_;
      first_ = 0;
      std::uint32_t cp = 0;
      if ((b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE)) {
        cp = two_[(lead - 0x81u) * 190 + (b - (b < 0x7F ? 0x40u : 0x41u))];
      }
      if (cp != 0) {
        append_utf8(out, cp);
        return;
      }
      if (b < 0x80) again.put(b);
      append_utf8(out, kReplacementChar);
      return;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b == 0x80) {
      append_utf8(out, 0x20AC);
    } else if (b <= 0xFE) {
      first_ = b;
    } else {
      append_utf8(out, kReplacementChar);
    }
  }

  // Four-byte sequences: the BMP part from the index, the supplementary
  // planes by arithmetic, anything else is not a character.
  std::uint32_t four_byte_code_point(std::uint32_t pointer) const {
    if (pointer < kGbFourByteBmpPointers) {
      std::uint32_t cp = four_[pointer];
      return cp != 0 ? cp : kReplacementChar;
    }
    if (pointer >= 189000 && pointer <= 1237575) return 0x10000 + pointer - 189000;
    return kReplacementChar;
  }

  std::span<const std::uint16_t> two_;
  std::span<const std::uint16_t> four_;
  std::uint8_t first_ = 0, second_ = 0, third_ = 0;
};

class Big5Decoder final : public StreamDecoder {
 public:
  Big5Decoder() : index_(big5_index()) {}

  void decode(std::string_view in, std::string& out) override {
    decode_with_ascii_runs(
        in, out, [this] { return lead_ == 0; }, [this](std::uint8_t b, std::string& o) { return step(b, o); });
  }

 private:
  // Returns false when the byte must be decoded again.
  bool step(std::uint8_t b, std::string& out) {
    if (lead_ != 0) {
      std::uint8_t lead = lead_;
      lead_ = 0;
      if ((b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE)) {
        std::uint32_t pointer = (lead - 0x81u) * 157 + (b - (b < 0x7F ? 0x40u : 0x62u));
        // The four pointers that stand for a letter plus a combining mark.
        switch (pointer) {
          case 1133: append_utf8(out, 0xCA), append_utf8(out, 0x304); return true;
          case 1135: append_utf8(out, 0xCA), append_utf8(out, 0x30C); return true;
          case 1164: append_utf8(out, 0xEA), append_utf8(out, 0x304); return true;
          case 1166: append_utf8(out, 0xEA), append_utf8(out, 0x30C); return true;
          default: break;
        }
        if (std::uint32_t cp = index_[pointer]; cp != 0) {
          append_utf8(out, cp);
          return true;
        }
      }
      append_utf8(out, kReplacementChar);
      return b >= 0x80;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b >= 0x81 && b <= 0xFE) {
      lead_ = b;
    } else {
      append_utf8(out, kReplacementChar);
    }
    return true;
  }

  std::span<const std::uint32_t> index_;
  std::uint8_t lead_ = 0;
};

// windows-1252 differs from ISO-8859-1 only in 0x80..0x9F.
constexpr std::array<std::uint16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

class Windows1252Decoder final : public StreamDecoder {
 public:
  void decode(std::string_view in, std::string& out) override {
    for (char c : in) {
      auto b = static_cast<std::uint8_t>(c);
      if (b < 0x80) {
        out.push_back(c);
      } else {
        append_utf8(out, b < 0xA0 ? kWindows1252High[b - 0x80] : b);
      }
    }
  }
};

class Utf16Decoder final : public StreamDecoder {
 public:
  explicit Utf16Decoder(bool big_endian) : big_endian_(big_endian) {}

  void decode(std::string_view in, std::string& out) override {
    for (char c : in) {
      auto b = static_cast<std::uint8_t>(c);
      if (!have_lead_byte_) {
        lead_byte_ = b;
        have_lead_byte_ = true;
        continue;
      }
      have_lead_byte_ = false;
      std::uint16_t unit = big_endian_ ? static_cast<std::uint16_t>(lead_byte_ << 8 | b)
                                       : static_cast<std::uint16_t>(b << 8 | lead_byte_);
      unit_step(unit, out);
    }
  }

 private:
  void unit_step(std::uint16_t unit, std::string& out) {
    if (lead_surrogate_ != 0) {
      std::uint16_t lead = lead_surrogate_;
      lead_surrogate_ = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((lead - 0xD800u) << 10) + (unit - 0xDC00u));
        return;
      }
      // The unit that broke the pair is decoded again on its own.
      append_utf8(out, kReplacementChar);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacementChar);
    } else {
      append_utf8(out, unit);
    }
  }

  bool big_endian_;
  bool have_lead_byte_ = false;
  std::uint8_t lead_byte_ = 0;
  std::uint16_t lead_surrogate_ = 0;
};

}  // namespace

std::unique_ptr<StreamDecoder> make_decoder(DecoderKind kind) {
  switch (kind) {
    case DecoderKind::Utf8: return std::make_unique<Utf8Decoder>();
    case DecoderKind::Gb18030: return std::make_unique<Gb18030Decoder>();
    case DecoderKind::Big5: return std::make_unique<Big5Decoder>();
    case DecoderKind::Windows1252: return std::make_unique<Windows1252Decoder>();
    case DecoderKind::Utf16Le: return std::make_unique<Utf16Decoder>(false);
    case DecoderKind::Utf16Be: return std::make_unique<Utf16Decoder>(true);
  }
  return std::make_unique<Utf8Decoder>();
}

}  // namespace pelorix::terminal

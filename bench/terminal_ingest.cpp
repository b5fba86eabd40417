// Throughput of terminal_ingest_output (replay, transcoder, screen backlog,
// cursor-query scan) in MB/s for three kinds of shell output, next to a
// plain memcpy of the same bytes; the clock stops after a screen read, so
// the screen model's catching up is counted too. Inputs are generated here;
// each is fed in 64 KiB chunks, the pump's read size, to a fresh 120x40 tab.
//   bench_terminal_ingest [MiB per input, default 32]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "terminal/terminal_tab.hpp"

using namespace pelorix::terminal;

namespace {

constexpr std::size_t kChunk = 64 << 10;

std::string plain_ascii(std::size_t size) {
  std::string out;
  for (std::size_t line = 0; out.size() < size; ++line) {
    out += "drwxr-xr-x  2 user group  4096 Jan  1 00:00 directory-" + std::to_string(line) + "\r\n";
  }
  out.resize(size);
  return out;
}

// Colour listings and full-screen redraws: SGR colours, cursor moves,
// line erases, as a `top` refresh or a coloured `ls` writes them.
std::string escape_heavy(std::size_t size) {
  std::string out;
  for (std::size_t frame = 0; out.size() < size; ++frame) {
    out += "\x1b[H\x1b[1;37;44m top - 12:00:00 up 1 day, load average: 0.00\x1b[K\x1b[0m\r\n";
    for (int row = 2; row <= 40; ++row) {
      out += "\x1b[" + std::to_string(row) + ";1H\x1b[38;5;" + std::to_string((frame + row) % 256) + "m";
      out += std::to_string(1000 + row) + " \x1b[1mroot\x1b[22m  20   0 \x1b[32m" + std::to_string(frame % 100);
      out += "%\x1b[39m \x1b[7mproc\x1b[27m\x1b[K";
    }
  }
  out.resize(size);
  return out;
}

// GB18030 text: GB2312 ideographs (two bytes each) with spaces and line ends.
std::string gb18030_text(std::size_t size) {
  std::string out;
  unsigned lead = 0xB0, trail = 0xA1;
  for (std::size_t n = 0; out.size() < size; ++n) {
    out.push_back(static_cast<char>(lead));
    out.push_back(static_cast<char>(trail));
    if (++trail > 0xFE) trail = 0xA1, lead = lead == 0xD7 ? 0xB0 : lead + 1;
    if (n % 7 == 6) out.push_back(' ');
    if (n % 50 == 49) out += "\r\n";
  }
  // Never end inside a character.
  while (out.size() > size) out.pop_back();
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double ingest_mbps(const std::string& data, std::uint8_t encoding) {
  auto tab = TerminalTab::create("bench", "bench", 120, 40, encoding);
  auto t0 = std::chrono::steady_clock::now();
  std::size_t replies = 0;
  for (std::size_t off = 0; off < data.size(); off += kChunk) {
    if (terminal_ingest_output(*tab, std::string_view(data).substr(off, kChunk))) ++replies;
  }
  terminal_screen_text_read(*tab);
  double s = seconds_since(t0);
  if (replies != 0) std::fprintf(stderr, "unexpected cursor replies: %zu\n", replies);
  return static_cast<double>(data.size()) / s / 1e6;
}

double memcpy_mbps(const std::string& data) {
  std::vector<char> dst(kChunk);
  auto t0 = std::chrono::steady_clock::now();
  unsigned sink = 0;
  for (int rep = 0; rep < 20; ++rep) {
    for (std::size_t off = 0; off < data.size(); off += kChunk) {
      std::size_t n = std::min(kChunk, data.size() - off);
      std::memcpy(dst.data(), data.data() + off, n);
      sink += static_cast<unsigned char>(dst[n - 1]);
    }
  }
  double s = seconds_since(t0);
  if (sink == 1) std::puts("");  // keeps the copies observable
  return 20.0 * static_cast<double>(data.size()) / s / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  std::size_t size = mib << 20;
  struct Input {
    const char* name;
    std::string data;
    std::uint8_t encoding;
  };
  const Input inputs[] = {
      {"plain ASCII", plain_ascii(size), kEncodingUtf8},
      {"escape-heavy", escape_heavy(size), kEncodingUtf8},
      {"GB18030 text", gb18030_text(size), kEncodingGb18030},
  };
  ingest_mbps(inputs[2].data.substr(0, kChunk), kEncodingGb18030);  // build the code-point index once
  std::printf("%-14s %12s %12s %8s\n", "input", "ingest MB/s", "memcpy MB/s", "ratio");
  for (const auto& in : inputs) {
    double ingest = ingest_mbps(in.data, in.encoding);
    double copy = memcpy_mbps(in.data);
    std::printf("%-14s %12.1f %12.1f %8.4f\n", in.name, ingest, copy, ingest / copy);
  }
  return 0;
}

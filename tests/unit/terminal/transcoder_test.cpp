// The output transcoder: per-encoding decoding with characters split across
// chunks, malformed input, byte-order marks and switching encodings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/transcoder.hpp"

namespace pelorix::terminal {
namespace {

// Feeds tables of byte chunks to the output transcoder and compares the text of each chunk.
// run_cases keeps one TerminalTranscoder for a whole case, so bytes held back from one chunk must
// surface in a later one. Encodings are given as the indices that name parsing yields: 0 UTF-8, 1
// GBK, 2 GB18030, 3 Big5, 4 Latin-1. The switching test drives the transcoder directly, because it
// changes the encoding between two decodes.
TEST(ParseEncoding, NamesAndFolding) {
  // Case is ignored, but nothing is trimmed or normalised: a stray space or an underscore gives
  // nullopt.
  const std::vector<std::pair<std::string, std::optional<std::uint8_t>>> table = {
      {"UTF-8", 0}, {"Utf8", 0}, {"utf-8", 0}, {"GBK", 1}, {"gb18030", 2}, {"Big5", 3},
      {"latin1", 4}, {"ISO-8859-1", 4}, {"utf_8", std::nullopt}, {" gbk", std::nullopt},
      {"gbk ", std::nullopt}, {"", std::nullopt}, {"windows-1252", std::nullopt}, {"big5-hkscs", std::nullopt},
  };
  for (const auto& [name, index] : table) EXPECT_EQ(terminal_parse_encoding(name), index) << name;
}

// A hex escape swallows every hex digit after it, so the cases split literals such as "\xAD" "b"
// to keep the b a separate character.
struct DecodeCase {
  const char* name;
  std::uint8_t encoding;
  std::vector<std::string> chunks;
  std::vector<std::string> texts;  // the text of each chunk
};

void run_cases(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    // Guards texts[i] below; a failure leaves run_cases, so the later cases of the table do not
    // run.
    ASSERT_EQ(c.chunks.size(), c.texts.size()) << c.name;
    TerminalTranscoder t(c.encoding);
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(terminal_transcoder_decode(t, c.chunks[i]), c.texts[i]) << c.name << ", chunk " << i;
    }
  }
}

// A truncated sequence costs one U+FFFD, and the byte that broke it is decoded afresh. ED A0 80
// gives three, because A0 may not follow ED and then neither A0 nor 80 can start a character.
TEST(Transcoder, Utf8) {
  run_cases({
      {"ascii and escapes pass through", 0, {"ls\x1b[0m\r\n"}, {"ls\x1b[0m\r\n"}},
      {"three-byte character split", 0, {"a\xE4\xB8", "\xAD" "b"}, {"a", "中b"}},
      {"four-byte character split over three chunks", 0, {"\xF0\x9F", "\x98", "\x80!"}, {"", "", "😀!"}},
      {"invalid byte", 0, {"a\xFF" "b"}, {"a\uFFFDb"}},
      {"truncated sequence keeps the ASCII byte that broke it", 0, {"\xE4\xB8" "A"}, {"\uFFFDA"}},
      {"truncation seen only in the next chunk", 0, {"\xE4\xB8", "A"}, {"", "\uFFFDA"}},
      {"encoded surrogate is three errors", 0, {"\xED\xA0\x80"}, {"\uFFFD\uFFFD\uFFFD"}},
      {"overlong form", 0, {"\xC0\xAF"}, {"\uFFFD\uFFFD"}},
      {"above U+10FFFF", 0, {"\xF4\x90\x80\x80"}, {"\uFFFD\uFFFD\uFFFD\uFFFD"}},
      {"lone continuation then valid", 0, {"\x80\xC3\xA9"}, {"\uFFFDé"}},
  });
}

TEST(Transcoder, GbkAndGb18030) {
  for (std::uint8_t enc : {kEncodingGbk, kEncodingGb18030}) {
    // A four-byte code is a linear pointer with weights 12600, 1260, 10 and 1. 84 31 A4 39 is
    // 3*12600 + 1260 + 35*10 + 9 = 39419, or U+FFFF; the next one, 39420, has no character. After
    // a bad fourth byte only the lead is replaced: 30 returns as the digit 0 and 81 41 is read
    // again as a pair.
    run_cases({
        {"two-byte characters", enc, {"\xD6\xD0\xCE\xC4"}, {"中文"}},
        {"lead byte at chunk end", enc, {"x\xD6", "\xD0\xCE\xC4"}, {"x", "中文"}},
        {"lone 0x80 is the euro sign", enc, {"\x80"}, {"€"}},
        {"0xFF is an error", enc, {"\xFF" "a"}, {"\uFFFDa"}},
        {"ASCII trail after a lead is kept", enc, {"\xD6 ok"}, {"\uFFFD ok"}},
        {"four-byte BMP character", enc, {"\x81\x30\x81\x30"}, {"\u0080"}},
        {"four-byte supplementary character split", enc, {"\x95\x32", "\x82", "\x36"}, {"", "", "𠀀"}},
        {"bad third byte hands back the digit", enc, {"\x81\x30" "A"}, {"\uFFFD0A"}},
        {"bad fourth byte hands back three bytes", enc, {"\x81\x30\x81" "A"}, {"\uFFFD0\u4E04"}},
        {"four-byte pointer outside the ranges does not stall", enc, {"\x84\x31\xA5\x30", "ok"}, {"\uFFFD", "ok"}},
        {"last BMP four-byte pointer", enc, {"\x84\x31\xA4\x39"}, {"\uFFFF"}},
    });
  }
}

// One byte pair can yield two code points, as 88 62 does. 80 is an error here, while GBK reads it
// as the euro sign.
TEST(Transcoder, Big5) {
  run_cases({
      {"two-byte characters", 3, {"\xA4\xA4\xA4\xE5"}, {"中文"}},
      {"lead byte at chunk end", 3, {"\xA4", "\xA4\xA4\xE5"}, {"", "中文"}},
      {"letter plus combining mark", 3, {"\x88\x62"}, {"\u00CA\u0304"}},
      {"supplementary-plane character", 3, {"\x88\x45"}, {"\U0002010C"}},
      {"ASCII trail after a lead is kept", 3, {"\xA4 x"}, {"\uFFFD x"}},
      {"bytes that cannot lead are errors", 3, {"\x80\xA4\xA1\xFF"}, {"\uFFFD\u4E11\uFFFD"}},
  });
}

// 81 is unassigned in Windows-1252 and comes out as U+0081, not as U+FFFD.
TEST(Transcoder, Windows1252) {
  run_cases({
      {"0x80 to 0x9F", 4, {"\x80\x8A\x9F\x81"}, {"€ŠŸ\u0081"}},
      {"upper half is Latin-1", 4, {"caf\xE9 \xA0\xFF"}, {"café \u00A0ÿ"}},
  });
}

// A mark overrides the encoding the transcoder was built with. Strings holding NUL bytes carry an
// explicit length, since a plain literal would end at the first NUL.
TEST(Transcoder, ByteOrderMarks) {
  run_cases({
      {"UTF-8 mark removed", 0, {"\xEF\xBB\xBFhi"}, {"hi"}},
      {"UTF-8 mark split over chunks", 0, {"\xEF", "\xBB", "\xBFhi"}, {"", "", "hi"}},
      {"mark only at the start", 0, {"hi\xEF\xBB\xBF"}, {"hi\uFEFF"}},
      {"mark prefix that is not a mark", 0, {"\xEF", "A"}, {"", "\uFFFDA"}},
      {"UTF-8 mark in a GBK stream switches to UTF-8", 1, {"\xEF\xBB\xBF\xE4\xB8\xAD"}, {"中"}},
      {"UTF-16LE", 0, {std::string("\xFF\xFEh\0i\0", 6)}, {"hi"}},
      {"UTF-16BE", 4, {std::string("\xFE\xFF\0h\x4E\x2D", 6)}, {"h中"}},
      {"UTF-16LE mark split and odd byte carried", 1, {"\xFF", std::string("\xFEh", 2), std::string("\0", 1)},
       {"", "", "h"}},
      {"UTF-16 surrogate pair split", 0, {"\xFF\xFE\x3D\xD8", std::string("\x00\xDE", 2)}, {"", "😀"}},
      {"UTF-16 lone lead surrogate keeps the next unit", 0, {std::string("\xFF\xFE\x3D\xD8" "A\0", 6)},
       {"\uFFFDA"}},
      {"UTF-16 lone trail surrogate", 0, {std::string("\xFE\xFF\xDC\x00\x00" "B", 6)}, {"\uFFFDB"}},
      {"empty chunks keep sniffing", 0, {"", "\xEF\xBB", "", "\xBF" "a"}, {"", "", "", "a"}},
  });
}

TEST(Transcoder, SwitchingEncodings) {
  struct Case {
    const char* name;
    std::uint8_t from;
    std::string before;
    std::uint8_t to;
    std::string after;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"same index keeps the half character", 1, "\xD6", 1, "\xD0", "中"},
      {"other index drops it", 1, "\xD6", 4, "\xD0", "Ð"},
      {"switch restarts mark sniffing", 1, "x", 0, "\xEF\xBB\xBFy", "y"},
      {"UTF-8 half character dropped on switch to GBK", 0, "\xE4\xB8", 2, "\xD6\xD0", "中"},
  };
  for (const auto& c : cases) {
    TerminalTranscoder t(c.from);
    // Called only for the state it leaves, such as the pending lead D6; its text is not compared.
    terminal_transcoder_decode(t, c.before);
    terminal_transcoder_switch(t, c.to);
    EXPECT_EQ(t.encoding(), c.to) << c.name;
    EXPECT_EQ(terminal_transcoder_decode(t, c.after), c.text) << c.name;
  }
}

}  // namespace
}  // namespace pelorix::terminal

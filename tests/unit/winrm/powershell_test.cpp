// Quoting, the directory marker, output decoding and CLIXML cleanup.
#include "transport/winrm/powershell.hpp"

#include <gtest/gtest.h>

namespace pelorix::winrm {
namespace {

// Checks the text helpers around a remote PowerShell run with tables of input and expected output.
// One side builds the script: a path is quoted and the command is wrapped so that it reports its
// directory. The other side reads the answer: bytes are decoded, the marker is removed and CLIXML
// errors become text. No host is involved.
TEST(PowerShell, QuotingDoublesEveryKindOfSingleQuote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\Users\\O'Neil", "'C:\\Users\\O''Neil'"},
      {"", "''"},
      {"a\xE2\x80\x99; calc", "'a\xE2\x80\x99\xE2\x80\x99; calc'"},
      {"\xE2\x80\x98x\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      {"$env:x \"y\"", "'$env:x \"y\"'"},
  };
  for (const auto& c : cases) EXPECT_EQ(winrm_ps_quote(c.in), c.out) << c.in;
}

TEST(PowerShell, WrapperStartsInTheTrackedDirectoryAndPrintsTheMarkers) {
  EXPECT_EQ(winrm_wrap_command("C:\\O'Neil", "dir"),
            "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; Set-Location -LiteralPath 'C:\\O''Neil' "
            "2>$null; dir; Write-Output \"`n<<PELORIX_CWD>>$(Get-Location)<<EOF>>\"");
}

TEST(PowerShell, MarkerBlockIsCutOutAndTheLastOneNamesTheDirectory) {
  struct Case {
    std::string in, out;
    std::optional<std::string> dir;
  } cases[] = {
      {"a\r\n\n<<PELORIX_CWD>>C:\\x<<EOF>>\r\n", "a\r\n\n\r\n", "C:\\x"},
      {"x<<PELORIX_CWD>>C:\\a<<EOF>>y<<PELORIX_CWD>>\r\n D:\\b \n<<EOF>>\n\nz", "x<<PELORIX_CWD>>C:\\a<<EOF>>yz", "D:\\b"},
      {"no markers", "no markers", std::nullopt},
      {"cut<<PELORIX_CWD>>C:\\", "cut<<PELORIX_CWD>>C:\\", std::nullopt},
      {"e<<PELORIX_CWD>>  <<EOF>>", "e", std::nullopt},
  };
  // Newlines right after the cut block go too, so "\n\nz" leaves "z", but a following \r\n stays
  // because it starts with \r. An unfinished block is left in the text, and a blank directory is
  // cut yet reported as none.
  for (const auto& c : cases) {
    auto [out, dir] = winrm_parse_cwd(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(dir, c.dir) << c.in;
  }
}

TEST(PowerShell, OutputDecodingByValidityMarkAndFallback) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xE4\xB8\xAD", "plain \xE4\xB8\xAD"},
      {std::string("\xFF\xFE" "h\0i\0", 6), "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},  // GB18030 "中文"
      {"\xEF\xBB\xBF" "ok\xFF", "\xEF\xBB\xBF" "ok\xEF\xBF\xBD"},  // mark, then bad bytes: lossy whole input
  };
  // The UTF-16 inputs carry an explicit length of 6, since their zero bytes would otherwise end
  // the string early.
  for (const auto& c : cases) EXPECT_EQ(transport_decode_output(c.in), c.out);
}

TEST(PowerShell, ClixmlErrorRecordsBecomePlainText) {
  std::string err =
      "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
      "<S S=\"Error\">Get-Item : not found_x000D__x000A_</S><S S=\"Progress\">x</S>"
      "<S S=\"Error\">at line 1 &amp; more_x000D__x000A_</S></Objs>";
  // Progress records are dropped and error records are joined in order, with _x000D__x000A_ turned
  // back into \r\n.
  EXPECT_EQ(clixml_to_text(err), "Get-Item : not found\r\nat line 1 & more\r\n");
  EXPECT_EQ(clixml_to_text("plain error\n"), "plain error\n");
}

}  // namespace
}  // namespace pelorix::winrm

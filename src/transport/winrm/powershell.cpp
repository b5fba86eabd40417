/*
 * Builds the scripts sent to a Windows host and turns the bytes it prints back into text. Outgoing
 * values are quoted into a script, which may be wrapped to start in a given directory and report
 * the one it ends in, then travels as Base64 on standard input to a fixed bootstrap. Incoming
 * output is decoded to UTF-8 before the directory block is cut out, while the error stream has its
 * own path through the CLIXML reader. The functions keep no state between calls.
 */
#include "transport/winrm/powershell.hpp"

#include <iconv.h>

#include <cstdint>
#include <span>
#include <stdexcept>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "transport/winrm/ntlm.hpp"
#include "transport/winrm/xml_scan.hpp"
#include "base/base64.hpp"

namespace pelorix::winrm {
namespace {

// The ASCII quote and four three-byte UTF-8 sequences. None is a prefix of another, so their order
// does not affect the match.
constexpr std::string_view kQuotes[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};

// Strict conversion to UTF-8; nullopt when iconv reports malformed input.
std::optional<std::string> convert(const char* charset, std::string_view in) {
  iconv_t cd = iconv_open("UTF-8", charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // The buffer is sized once and never grown. A two-byte UTF-16 unit needs at most three bytes of
  // UTF-8, so four per input byte leaves room.
  std::string out(in.size() * 4 + 16, '\0');
  char* inp = const_cast<char*>(in.data());
  std::size_t inleft = in.size();
  char* outp = out.data();
  std::size_t outleft = out.size();
  // The second call, with null input, flushes what the converter still holds. Input that ends
  // inside a character fails the first call.
  bool ok = iconv(cd, &inp, &inleft, &outp, &outleft) != static_cast<std::size_t>(-1) && inleft == 0 &&
            iconv(cd, nullptr, nullptr, &outp, &outleft) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - outleft);
  return out;
}

std::string base64(std::string_view bytes) {
  return base64_encode(bytes);
}

}  // namespace

std::string winrm_ps_quote(std::string_view text) {
  std::string out = "'";
  // Advances by a whole quote or by a single byte, so other multi-byte characters are copied
  // unchanged. For example, it's becomes 'it''s'.
  for (std::size_t i = 0; i < text.size();) {
    bool quote = false;
    for (auto q : kQuotes) {
      if (text.substr(i, q.size()) == q) {
        out.append(q).append(q);
        i += q.size();
        quote = true;
        break;
      }
    }
    if (!quote) out.push_back(text[i++]);
  }
  out += "'";
  return out;
}

std::string winrm_utf8_script(std::string_view script) {
  return "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; " + std::string(script);
}

std::string winrm_wrap_command(std::string_view cwd, std::string_view command) {
  // A failed Set-Location is silenced and the command still runs. The backtick-n puts the marker
  // at the start of a line even when the command's output did not end with one.
  std::string s = "Set-Location -LiteralPath " + winrm_ps_quote(cwd) + " 2>$null; " + std::string(command) +
                  "; Write-Output \"`n" + std::string(kCwdMarker) + "$(Get-Location)" + std::string(kEndMarker) + "\"";
  return winrm_utf8_script(s);
}

std::pair<std::string, std::optional<std::string>> winrm_parse_cwd(std::string_view output) {
  // The last marker counts, because the wrapper prints its own after the command's output, which
  // may itself contain the marker text.
  auto at = output.rfind(kCwdMarker);
  if (at == std::string_view::npos) return {std::string(output), std::nullopt};
  std::string_view after = output.substr(at + kCwdMarker.size());
  while (!after.empty() && (after.front() == '\r' || after.front() == '\n')) after.remove_prefix(1);
  auto end = after.find(kEndMarker);
  if (end == std::string_view::npos) return {std::string(output), std::nullopt};
  std::string_view dir = after.substr(0, end);
  dir = trim_white_space(dir);
  std::string_view rest = after.substr(end + kEndMarker.size());
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  std::string text(output.substr(0, at));
  text.append(rest);
  if (dir.empty()) return {std::move(text), std::nullopt};
  return {std::move(text), std::string(dir)};
}

std::string transport_decode_output(std::string_view bytes) {
  // This test comes first because GB18030 would also accept many UTF-8 sequences and read them as
  // different characters.
  if (utf8_valid(bytes)) return std::string(bytes);
  std::optional<std::string> text;
  if (bytes.size() > 2 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    std::string_view rest = bytes.substr(3);
    if (utf8_valid(rest)) text = std::string(rest);
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    text = convert("UTF-16LE", bytes.substr(2));
  } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    text = convert("UTF-16BE", bytes.substr(2));
  } else {
    text = convert("GB18030", bytes);
  }
  return text ? std::move(*text) : utf8_lossy(bytes);
}

std::string powershell_bootstrap_arguments() {
  static const std::string args = [] {
    // ReadToEnd returns only at end of input, so the sender must mark its last chunk or the script
    // never starts.
    std::string boot =
        "$s = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String([Console]::In.ReadToEnd()));"
        " & ([ScriptBlock]::Create($s)); exit $LASTEXITCODE";
    return "-NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand " + base64(utf16le(boot));
  }();
  return args;
}

std::string powershell_stdin_for(std::string_view script) { return base64(script) + "\r\n"; }

std::string clixml_to_text(std::string_view err) {
  constexpr std::string_view kHeader = "#< CLIXML";
  if (err.substr(0, kHeader.size()) != kHeader) return std::string(err);
  auto start = err.find('<', kHeader.size());
  if (start == std::string_view::npos) return std::string(err);
  std::vector<XmlElement> els;
  try {
    els = xml_elements(err.substr(start));
  } catch (const std::invalid_argument&) {
    return std::string(err);
  }
  std::string out;
  for (const auto& el : els) {
    if (el.name != "S" || el.attr("S").value_or("") != "Error") continue;
    const std::string& t = el.text;
    for (std::size_t i = 0; i < t.size(); ++i) {
      // _xHHHH_ stands for one UTF-16 unit the serializer escaped.
      if (t[i] == '_' && i + 6 < t.size() && t[i + 1] == 'x' && t[i + 6] == '_') {
        try {
          std::size_t used = 0;
          // For _x000A_ the digits 000A give 10, stored low byte first as 0A 00 and converted to a
          // newline. The six added here and the loop's own step skip all seven characters. Text
          // that is not hexadecimal keeps its underscore and is copied as it stands.
          auto unit = std::stoul(t.substr(i + 2, 4), &used, 16);
          if (used == 4) {
            std::string one;
            one.push_back(static_cast<char>(unit & 0xFF));
            one.push_back(static_cast<char>(unit >> 8));
            if (auto u8 = convert("UTF-16LE", one)) {
              out += *u8;
              i += 6;
              continue;
            }
          }
        } catch (...) {
        }
      }
      out.push_back(t[i]);
    }
  }
  return out;
}

}  // namespace pelorix::winrm

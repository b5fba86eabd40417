// The PowerShell side of a WinRM command: quoting values into scripts, the
// wrapper that carries the working directory from one command to the next,
// how a script reaches the host, and turning what the host printed into text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelorix::winrm {

// The text as a PowerShell single-quoted literal. PowerShell treats the
// typographic single quotes U+2018, U+2019, U+201A and U+201B as quote
// characters too, so each of them is doubled like ' is; doubling ' alone
// would let a path holding ’ end the literal and run what follows.
std::string winrm_ps_quote(std::string_view text);

inline constexpr std::string_view kCwdMarker = "<<PELORIX_CWD>>";
inline constexpr std::string_view kEndMarker = "<<EOF>>";

// The script that runs `command` in `cwd` and prints the marker block with
// the location it ended in, UTF-8 output prefix included.
std::string winrm_wrap_command(std::string_view cwd, std::string_view command);

// Prefixes the UTF-8 output statement.
std::string winrm_utf8_script(std::string_view script);

// (output without the marker block, the directory it named).
std::pair<std::string, std::optional<std::string>> winrm_parse_cwd(std::string_view output);

// What the host printed as text: UTF-8 as it is; else by a byte-order mark
// (UTF-8, UTF-16LE, UTF-16BE), else GB18030; input that none of these reads
// becomes UTF-8 with U+FFFD for each bad sequence.
std::string transport_decode_output(std::string_view bytes);

// powershell.exe's arguments for running a script of any length: a short
// encoded bootstrap that reads the script, Base64 of its UTF-8 text, from
// standard input (a script inside -EncodedCommand is bounded by the command
// line's length).
std::string powershell_bootstrap_arguments();
// What goes to standard input for that bootstrap.
std::string powershell_stdin_for(std::string_view script);

// PowerShell writes its error stream as CLIXML ("#< CLIXML" and <S S="Error">
// records with _xHHHH_ escapes) when it is not a console: the plain text of
// those records. Text without the header is returned unchanged.
std::string clixml_to_text(std::string_view stderr_text);

}  // namespace pelorix::winrm

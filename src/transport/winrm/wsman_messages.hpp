// The WS-Management messages of one remote command: Create a shell, run a
// Command in it, Send its standard input, Receive its output until it is
// done, Signal it to end and Delete the shell; and reading the replies.
// SOAP 1.2 with WS-Addressing, the windows/shell/cmd resource.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorix::winrm {

struct WsmanTarget {
  std::string url;  // http(s)://host:port/wsman
  std::uint32_t max_envelope = 153600;
  std::uint32_t operation_timeout_s = 60;
};

// Each builder takes a fresh message id ("uuid:..."); see wsman_message_id.
std::string wsman_message_id();

std::string wsman_create_shell(const WsmanTarget& t, std::string_view message_id, std::uint32_t codepage);
std::string wsman_command(const WsmanTarget& t, std::string_view message_id, std::string_view shell_id,
                          std::string_view command, std::string_view arguments);
std::string wsman_send(const WsmanTarget& t, std::string_view message_id, std::string_view shell_id,
                       std::string_view command_id, std::string_view bytes, bool end);
std::string wsman_receive(const WsmanTarget& t, std::string_view message_id, std::string_view shell_id,
                          std::string_view command_id);
std::string wsman_signal_terminate(const WsmanTarget& t, std::string_view message_id, std::string_view shell_id,
                                   std::string_view command_id);
std::string wsman_delete_shell(const WsmanTarget& t, std::string_view message_id, std::string_view shell_id);

// A SOAP fault in a reply: its subcode, the WS-Management fault code when
// present, and the reason text.
struct WsmanFault {
  std::string subcode;
  std::string wsman_code;
  std::string reason;
  // The host's "no output within the operation time-out" answer to a
  // Receive: not an error, the caller simply asks again.
  bool operation_timeout() const;
  // The reason (else the subcode) and the code, for an error text: the
  // host's words, made printable and short as a peer's bytes are.
  std::string message() const;
};

// Readers throw std::invalid_argument with a short description when the
// reply is not XML or lacks what is being read.
std::optional<WsmanFault> wsman_fault(std::string_view reply);
std::string wsman_shell_id(std::string_view reply);
std::string wsman_command_id(std::string_view reply);

struct WsmanOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool done = false;
  std::optional<int> exit_code;
};
// Appends the streams of one Receive reply for `command_id` to `out`.
void wsman_read_output(std::string_view reply, std::string_view command_id, WsmanOutput& out);

}  // namespace pelorix::winrm

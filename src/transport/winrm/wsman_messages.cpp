/*
 * Builds the SOAP requests of a remote command as strings and reads the replies from a flat list
 * of XML elements. Each builder fills a Head with its action, shell and options, and envelope puts
 * the common headers and the body around it. The shell id comes from the Create reply and the
 * command id from the Command reply; later requests need them. One WsmanOutput is passed to
 * wsman_read_output for reply after reply until done is set. Readers match local names, so the
 * prefixes a host picks do not matter.
 */
#include "transport/winrm/wsman_messages.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "base/peer_text.hpp"
#include "base/white_space.hpp"
#include "transport/winrm/xml_scan.hpp"
#include "base/base64.hpp"

namespace pelorix::winrm {
namespace {

constexpr std::string_view kShellUri = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell/cmd";
constexpr std::string_view kShellNs = "http://schemas.microsoft.com/wbem/wsman/1/windows/shell";
constexpr std::string_view kTransferNs = "http://schemas.xmlsoap.org/ws/2004/09/transfer";
constexpr std::string_view kTimedOutCode = "2150858793";

struct Head {
  std::string action;
  // A view, not a copy: the caller's string must outlive the Head, which holds here because each
  // builder uses its Head before returning.
  std::string_view shell_id;  // empty: no selector
  std::string options;        // <w:Option> elements, already escaped
};

// The action, message id, options and body go in as they are, so builders must escape any outside
// text before it gets here. Only the URL and the shell id are escaped in this function.
std::string envelope(const WsmanTarget& t, std::string_view message_id, const Head& h, std::string_view body) {
  std::string s;
  s.reserve(1024 + body.size());
  s += "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
       " xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
       " xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\""
       " xmlns:p=\"http://schemas.microsoft.com/wbem/wsman/1/wsman.xsd\""
       " xmlns:rsp=\"http://schemas.microsoft.com/wbem/wsman/1/windows/shell\"><s:Header>";
  s += "<a:To>" + xml_escape(t.url) + "</a:To>";
  s += "<a:ReplyTo><a:Address s:mustUnderstand=\"true\">"
       "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>";
  s += "<w:ResourceURI s:mustUnderstand=\"true\">";
  s += kShellUri;
  s += "</w:ResourceURI><a:Action s:mustUnderstand=\"true\">";
  s += h.action;
  s += "</a:Action><w:MaxEnvelopeSize s:mustUnderstand=\"true\">" + std::to_string(t.max_envelope) +
       "</w:MaxEnvelopeSize>";
  s += "<a:MessageID>" + std::string(message_id) + "</a:MessageID>";
  s += "<w:Locale xml:lang=\"en-US\" s:mustUnderstand=\"false\"/>"
       "<p:DataLocale xml:lang=\"en-US\" s:mustUnderstand=\"false\"/>";
  // The time-out is written as an XML duration: the default of 60 gives PT60S.
  s += "<w:OperationTimeout>PT" + std::to_string(t.operation_timeout_s) + "S</w:OperationTimeout>";
  // Create runs before a shell exists and so sends no selector; the other requests name their
  // shell through it.
  if (!h.shell_id.empty())
    s += "<w:SelectorSet><w:Selector Name=\"ShellId\">" + xml_escape(h.shell_id) + "</w:Selector></w:SelectorSet>";
  if (!h.options.empty()) s += "<w:OptionSet>" + h.options + "</w:OptionSet>";
  s += "</s:Header><s:Body>";
  s += body;
  s += "</s:Body></s:Envelope>";
  return s;
}

std::string joined(std::string_view ns, std::string_view name) {
  std::string s(ns);
  s += '/';
  s += name;
  return s;
}
std::string shell_action(std::string_view name) { return joined(kShellNs, name); }
std::string transfer_action(std::string_view name) { return joined(kTransferNs, name); }

std::string option(std::string_view name, std::string_view value) {
  return "<w:Option Name=\"" + std::string(name) + "\">" + xml_escape(value) + "</w:Option>";
}

std::vector<XmlElement> parse(std::string_view reply) {
  try {
    return xml_elements(reply);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("回复不是有效的 XML: ") + e.what());
  }
}

// Skips elements of that name whose text is empty and takes the first with content. Text of white
// space alone still counts as content here, so the id readers can trim it down to an empty string.
std::string first_text(std::string_view reply, std::string_view name, std::string_view what) {
  for (const auto& el : parse(reply))
    if (el.name == name && !el.text.empty()) return el.text;
  throw std::invalid_argument("回复缺少 " + std::string(what));
}

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

}  // namespace

std::string wsman_message_id() {
  unsigned char b[16];
  // RAND_bytes returns 1 only on success; otherwise the buffer must not be used as an id.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source unavailable");
  // Sets the version and variant bits of a random (version 4) UUID and keeps the other bits. For
  // example 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // The text needs 5 characters for the prefix, 36 for the UUID and one for the terminator, 42 in
  // all.
  char out[48];
  std::snprintf(out, sizeof out, "uuid:%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::string wsman_create_shell(const WsmanTarget& t, std::string_view id, std::uint32_t codepage) {
  Head h{transfer_action("Create"), {}, option("WINRS_NOPROFILE", "TRUE") + option("WINRS_CODEPAGE", std::to_string(codepage))};
  return envelope(t, id, h,
                  "<rsp:Shell><rsp:InputStreams>stdin</rsp:InputStreams>"
                  "<rsp:OutputStreams>stdout stderr</rsp:OutputStreams></rsp:Shell>");
}

std::string wsman_command(const WsmanTarget& t, std::string_view id, std::string_view shell_id,
                          std::string_view command, std::string_view arguments) {
  Head h{shell_action("Command"), shell_id,
         option("WINRS_CONSOLEMODE_STDIN", "TRUE") + option("WINRS_SKIP_CMD_SHELL", "FALSE")};
  return envelope(t, id, h,
                  "<rsp:CommandLine><rsp:Command>" + xml_escape(command) + "</rsp:Command><rsp:Arguments>" +
                      xml_escape(arguments) + "</rsp:Arguments></rsp:CommandLine>");
}

std::string wsman_send(const WsmanTarget& t, std::string_view id, std::string_view shell_id,
                       std::string_view command_id, std::string_view bytes, bool end) {
  // Base64 lets arbitrary bytes travel inside XML, and its alphabet has no character that needs
  // escaping. Empty bytes with end set give an empty stream element that only marks the end of
  // input.
  std::string b64 = base64_encode(bytes);
  Head h{shell_action("Send"), shell_id, {}};
  return envelope(t, id, h,
                  "<rsp:Send><rsp:Stream Name=\"stdin\" CommandId=\"" + xml_escape(command_id) + "\"" +
                      (end ? " End=\"true\"" : "") + ">" + b64 + "</rsp:Stream></rsp:Send>");
}

std::string wsman_receive(const WsmanTarget& t, std::string_view id, std::string_view shell_id,
                          std::string_view command_id) {
  Head h{shell_action("Receive"), shell_id, option("WSMAN_CMDSHELL_OPTION_KEEPALIVE", "TRUE")};
  return envelope(t, id, h,
                  "<rsp:Receive><rsp:DesiredStream CommandId=\"" + xml_escape(command_id) +
                      "\">stdout stderr</rsp:DesiredStream></rsp:Receive>");
}

std::string wsman_signal_terminate(const WsmanTarget& t, std::string_view id, std::string_view shell_id,
                                   std::string_view command_id) {
  // The shell is named in the header selector and the command in the body, so the signal is
  // addressed to one command and not to the whole shell.
  Head h{shell_action("Signal"), shell_id, {}};
  return envelope(t, id, h,
                  "<rsp:Signal CommandId=\"" + xml_escape(command_id) + "\"><rsp:Code>" + std::string(kShellNs) +
                      "/signal/terminate</rsp:Code></rsp:Signal>");
}

std::string wsman_delete_shell(const WsmanTarget& t, std::string_view id, std::string_view shell_id) {
  Head h{transfer_action("Delete"), shell_id, {}};
  // The selector alone says which shell to delete, so the body stays empty.
  return envelope(t, id, h, "");
}

// Either sign is enough. The subcode is compared without a prefix because wsman_fault has already
// cut it off.
bool WsmanFault::operation_timeout() const { return wsman_code == kTimedOutCode || subcode == "TimedOut"; }

// A reason "Access is denied." with code "5" gives "Access is denied. (5)"; without a code the
// brackets are left out.
std::string WsmanFault::message() const {
  std::string m = reason.empty() ? subcode : reason;
  if (!wsman_code.empty()) m += " (" + wsman_code + ")";
  return peer_text(m);
}

// Returns nothing when the reply is valid XML without a Fault element. Otherwise it collects what
// it finds below the first Fault; fields that are absent stay empty.
std::optional<WsmanFault> wsman_fault(std::string_view reply) {
  auto els = parse(reply);
  bool in_fault = false;
  std::size_t fault_depth = 0;
  WsmanFault f;
  for (std::size_t i = 0; i < els.size(); ++i) {
    const auto& el = els[i];
    if (!in_fault) {
      if (el.name == "Fault") in_fault = true, fault_depth = el.depth;
      continue;
    }
    // Elements are listed in document order, so the first one no deeper than Fault lies outside
    // it. With Envelope at 0, Body at 1 and Fault at 2, the fault's content is at depth 3 or more.
    if (el.depth <= fault_depth) break;
    // Code has a Value of its own before the Subcode, so only a Value listed directly after
    // Subcode is taken. "w:TimedOut" is stored as "TimedOut".
    if (el.name == "Value" && i > 0 && els[i - 1].name == "Subcode") {
      std::string v = trimmed(el.text);
      auto colon = v.find(':');
      f.subcode = colon == std::string::npos ? v : v.substr(colon + 1);
    } else if (el.name == "Text" && f.reason.empty()) {
      f.reason = trimmed(el.text);
    } else if (el.name == "WSManFault") {
      f.wsman_code = el.attr("Code").value_or("");
    } else if (el.name == "Message" && f.reason.empty()) {
      f.reason = trimmed(el.text);
    }
  }
  if (!in_fault) return std::nullopt;
  return f;
}

std::string wsman_shell_id(std::string_view reply) { return trimmed(first_text(reply, "ShellId", "ShellId")); }
std::string wsman_command_id(std::string_view reply) { return trimmed(first_text(reply, "CommandId", "CommandId")); }

// Output is appended, so chunks from successive replies join in order. If a later stream in the
// same reply is bad, the exception leaves the earlier ones already in out.
void wsman_read_output(std::string_view reply, std::string_view command_id, WsmanOutput& out) {
  auto els = parse(reply);
  bool saw_response = false;
  for (std::size_t i = 0; i < els.size(); ++i) {
    const auto& el = els[i];
    if (el.name == "ReceiveResponse") saw_response = true;
    if (el.name == "Stream") {
      // Only an element that names a different command is skipped; one without a CommandId is
      // accepted.
      if (auto cid = el.attr("CommandId"); cid && *cid != command_id) continue;
      std::string text = trimmed(el.text);
      if (text.empty()) continue;
      std::vector<std::uint8_t> bytes;
      try {
        bytes = base64_decode(text);
      } catch (const Base64Error& e) {
        throw std::invalid_argument("输出流不是有效的 Base64: " + e.text);
      }
      // A stream with a missing or unknown name counts as standard output.
      std::string& dst = el.attr("Name").value_or("") == "stderr" ? out.stderr_bytes : out.stdout_bytes;
      // The bytes stay undecoded here because a multi-byte character may be split between two
      // chunks.
      dst.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } else if (el.name == "CommandState") {
      if (auto cid = el.attr("CommandId"); cid && *cid != command_id) continue;
      std::string state = el.attr("State").value_or("");
      // The state is a URI, so only its ending is compared. Other states leave done untouched, and
      // it is not reset to false.
      if (state.size() >= 4 && state.compare(state.size() - 4, 4, "Done") == 0) out.done = true;
      // The descendants of an element follow it directly with a greater depth, so the first
      // element that is not deeper ends the search.
      for (std::size_t k = i + 1; k < els.size() && els[k].depth > el.depth; ++k) {
        if (els[k].name == "ExitCode") {
          try {
            // Parsed as 64 bits because Windows exit codes can be unsigned 32-bit values above the
            // int range: 3221225477 becomes -1073741819.
            out.exit_code = static_cast<int>(std::stoll(trimmed(els[k].text)));
          } catch (...) {
            throw std::invalid_argument("ExitCode 不是整数");
          }
        }
      }
    }
  }
  // A fault reply is valid XML but has no ReceiveResponse, so it ends here; callers that want its
  // details use wsman_fault.
  if (!saw_response) throw std::invalid_argument("回复缺少 ReceiveResponse");
}

}  // namespace pelorix::winrm

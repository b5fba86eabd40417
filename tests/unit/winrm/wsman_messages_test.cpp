// The requests we send and the replies we read, as a host writes them.
#include "transport/winrm/wsman_messages.hpp"

#include <gtest/gtest.h>

#include "transport/winrm/xml_scan.hpp"

namespace pelorix::winrm {
namespace {

// Builds WS-Management requests from one shared target and reads hand-written replies, without any
// network. Requests are checked partly by parsing them with the same XML scanner that the last
// test covers, and partly by searching for exact text where escaping matters. Replies appear with
// and without namespace prefixes, since elements are matched by local name.
const WsmanTarget kTarget{"http://win:5985/wsman", 153600, 60};

TEST(WsmanMessages, RequestsCarryTheHeadersAHostRequires) {
  std::string create = wsman_create_shell(kTarget, "uuid:1", 65001);
  auto els = xml_elements(create);
  // Returns the text of the first element with that name. The "<missing>" result keeps an absent
  // header apart from an empty one.
  auto text_of = [&](std::string_view name) {
    for (const auto& e : els)
      if (e.name == name) return e.text;
    return std::string("<missing>");
  };
  EXPECT_EQ(text_of("To"), "http://win:5985/wsman");
  EXPECT_EQ(text_of("Action"), "http://schemas.xmlsoap.org/ws/2004/09/transfer/Create");
  EXPECT_EQ(text_of("MaxEnvelopeSize"), "153600");
  // The timeout of 60 in the target is sent as an XML duration in seconds.
  EXPECT_EQ(text_of("OperationTimeout"), "PT60S");
  EXPECT_NE(create.find("<w:Option Name=\"WINRS_CODEPAGE\">65001</w:Option>"), std::string::npos);

  std::string send = wsman_send(kTarget, "uuid:2", "SH", "C<1>", "hi", true);
  EXPECT_NE(send.find("<w:Selector Name=\"ShellId\">SH</w:Selector>"), std::string::npos);
  // The command id is escaped inside the attribute, the input "hi" travels as base64 "aGk=", and
  // the last argument adds End="true".
  EXPECT_NE(send.find("CommandId=\"C&lt;1&gt;\" End=\"true\">aGk=</rsp:Stream>"), std::string::npos);
  std::string cmd = wsman_command(kTarget, "uuid:3", "SH", "powershell.exe", "-A <b>");
  EXPECT_NE(cmd.find("<rsp:Arguments>-A &lt;b&gt;</rsp:Arguments>"), std::string::npos);
  EXPECT_TRUE(wsman_message_id().starts_with("uuid:"));
}

TEST(WsmanMessages, ReceiveRepliesGiveStreamsStateAndExitCode) {
  std::string reply =
      "<s:Envelope xmlns:s=\"x\" xmlns:rsp=\"y\"><s:Body><rsp:ReceiveResponse>"
      "<rsp:Stream Name=\"stdout\" CommandId=\"C1\">aGVs</rsp:Stream>"
      "<rsp:Stream Name=\"stdout\" CommandId=\"OTHER\">eHh4</rsp:Stream>"
      "<rsp:Stream Name=\"stderr\" CommandId=\"C1\">ZXJy</rsp:Stream>"
      "<rsp:Stream Name=\"stdout\" CommandId=\"C1\" End=\"true\">bG8=</rsp:Stream>"
      "<rsp:CommandState CommandId=\"C1\" State=\"http://schemas.microsoft.com/wbem/wsman/1/windows/shell/"
      "CommandState/Done\"><rsp:ExitCode>4294967295</rsp:ExitCode></rsp:CommandState>"
      "</rsp:ReceiveResponse></s:Body></s:Envelope>";
  WsmanOutput out;
  wsman_read_output(reply, "C1", out);
  // The chunks "aGVs" and "bG8=" decode to "hel" and "lo" and are appended in order. The chunk for
  // command OTHER is skipped, so output of another command cannot mix in.
  EXPECT_EQ(out.stdout_bytes, "hello");
  EXPECT_EQ(out.stderr_bytes, "err");
  EXPECT_TRUE(out.done);
  // The host writes the code as an unsigned 32-bit number; 4294967295 is 2^32 - 1, which is -1 as
  // a signed value.
  EXPECT_EQ(out.exit_code, -1);

  WsmanOutput running;
  wsman_read_output("<ReceiveResponse><CommandState CommandId=\"C1\" State=\".../Running\"/></ReceiveResponse>", "C1",
                    running);
  EXPECT_FALSE(running.done);
  // A reply without a ReceiveResponse throws instead of passing for empty output, and so does a
  // stream that is not valid base64.
  EXPECT_THROW(wsman_read_output("<Other/>", "C1", running), std::invalid_argument);
  EXPECT_THROW(wsman_read_output("<ReceiveResponse><Stream Name=\"stdout\">@@</Stream></ReceiveResponse>", "C1", running),
               std::invalid_argument);
}

TEST(WsmanMessages, FaultsAndTheOperationTimeout) {
  std::string timeout =
      "<s:Envelope xmlns:s=\"a\"><s:Body><s:Fault><s:Code><s:Value>s:Receiver</s:Value><s:Subcode>"
      "<s:Value>w:TimedOut</s:Value></s:Subcode></s:Code><s:Reason><s:Text xml:lang=\"\">The WS-Management "
      "service cannot complete the operation within the time specified in OperationTimeout.</s:Text></s:Reason>"
      "<s:Detail><f:WSManFault xmlns:f=\"b\" Code=\"2150858793\" Machine=\"w\"><f:Message/></f:WSManFault>"
      "</s:Detail></s:Fault></s:Body></s:Envelope>";
  auto f = wsman_fault(timeout);
  ASSERT_TRUE(f);
  // This fault only says that the host had nothing to report within the operation timeout, so it
  // has to be told apart from real failures such as the denied access below.
  EXPECT_TRUE(f->operation_timeout());
  EXPECT_EQ(f->wsman_code, "2150858793");

  auto denied = wsman_fault(
      "<Envelope><Body><Fault><Code><Value>Sender</Value><Subcode><Value>w:AccessDenied</Value></Subcode></Code>"
      "<Reason><Text>Access is denied.</Text></Reason></Fault></Body></Envelope>");
  ASSERT_TRUE(denied);
  EXPECT_FALSE(denied->operation_timeout());
  EXPECT_EQ(denied->message(), "Access is denied.");
  // A reply without a Fault gives an empty result, which is how callers tell success from failure.
  EXPECT_FALSE(wsman_fault("<Envelope><Body><ShellId>x</ShellId></Body></Envelope>"));
  // White space around the id is trimmed, as the id is sent back in later requests.
  EXPECT_EQ(wsman_shell_id("<Envelope><Body><Shell><ShellId> AB-CD </ShellId></Shell></Body></Envelope>"), "AB-CD");
  EXPECT_THROW(wsman_command_id("<Envelope/>"), std::invalid_argument);
}

TEST(XmlScan, EntitiesCdataCommentsAndRefusals) {
  auto els = xml_elements("<?xml version=\"1.0\"?><!-- c --><a x='1 &amp; 2'>t&#x4E2D;<b/><![CDATA[<raw>]]>&lt;</a>");
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(els[0].attr("x"), "1 & 2");
  // Text on both sides of the child <b/> is joined, with the character reference and entity
  // decoded while CDATA is taken literally.
  EXPECT_EQ(els[0].text, "t\xE4\xB8\xAD<raw><");
  EXPECT_EQ(els[1].depth, 1u);
  // An unclosed element, a mismatched end tag, a DOCTYPE, an unquoted attribute and an
  // unterminated comment are each refused.
  for (std::string bad : {"<a>", "<a></b>", "<!DOCTYPE x><a/>", "<a x=1/>", "<a><!-- x</a>"})
    EXPECT_THROW(xml_elements(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace pelorix::winrm

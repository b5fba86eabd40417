// What goes on the wire: the request bodies, the authorisation header and
// the user message forms.
#include <gtest/gtest.h>

#include <cmath>

#include "ai/provider/chat_request.hpp"
#include "records/record.hpp"
#include "base/json.hpp"

namespace pelorix::ai {
namespace {

// Sets the address and the model; the temperature and the key keep the record's defaults unless a
// test changes them.
records::ProviderConfig config_for(std::string base_url) {
  records::ProviderConfig c;
  c.base_url = std::move(base_url);
  c.model = "m";
  return c;
}

// The body is compared as text, so the order of the keys and the spelling of the numbers are fixed
// as well. 0.30000001192092896 is the float 0.3 once widened to a double.
TEST(ChatRequestBody, CarriesTheWidenedTemperatureAndToolStreamOnlyWhereWanted) {
  const std::vector<ToolSpec> tools{{"exec", "d", json{{"type", "object"}}}};
  const std::vector<ChatMessage> messages{chat_message_user("hi")};
  EXPECT_EQ(build_chat_request_body(config_for("https://api.example.com/v1"), messages, tools),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true},)"
            R"("temperature":0.30000001192092896,"tools":[{"function":{"description":"d","name":"exec","parameters":{"type":"object"}},"type":"function"}]})");

  struct Case {
    const char* base_url;
    bool tool_stream;
  };
  // The host decides: letter case, a missing scheme and a port make no difference. A name that
  // merely ends in the same letters, as notz.ai does, is not a match.
  const Case cases[] = {
      {"https://open.bigmodel.cn/api/paas/v4", true}, {"https://OPEN.BIGMODEL.CN/v4", true},
      {"open.bigmodel.cn/api", true},                 {"https://api.z.ai/api/paas/v4", true},
      {"http://z.ai:8080/v1", true},                  {"https://my.zhipuai.example/v1", true},
      {"https://notz.ai/v1", false},                  {"https://api.openai.com/v1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse(build_chat_request_body(config_for(c.base_url), messages, tools)).contains("tool_stream"),
              c.tool_stream)
        << c.base_url;
    // Without tools the field is left out for every address, the matching ones included.
    EXPECT_FALSE(json::parse(build_chat_request_body(config_for(c.base_url), messages, {})).contains("tool_stream"))
        << c.base_url;
  }

  // JSON has no NaN, so the temperature is written as null and its key stays in the body.
  auto nan = config_for("http://h");
  nan.temperature = NAN;
  const json whole = json::parse(build_whole_request_body(nan, messages, {}));
  EXPECT_TRUE(whole["temperature"].is_null());
  EXPECT_EQ(whole.size(), 3u);  // model, messages, temperature
}

// The texts hold what a writer has to escape or replace: quotes, a backslash, control characters,
// a byte that is not UTF-8, and tool arguments that are themselves JSON with escaped quotes. The
// body must match the dumped tree byte for byte.
TEST(ChatRequestBody, IsTheTextTheTreeOfItsMessagesWouldPrint) {
  std::vector<ChatMessage> history{chat_message_system("规则\n\"引号\" \\ \x01"),
                                   chat_message_user_with_images("看图", {"aGVsbG8="}),
                                   chat_message_user(std::string("bad \xff utf8"))};
  push_assistant_calls(history, "", {ToolCall{"c1", "function", {"read_file", R"({"path":"/tmp/\"a\""})"}}});
  history.push_back(chat_message_tool("c1", "内容\t"));
  // The expected side goes the long way, through a JSON value for each message, and so does not
  // depend on the body builder under test.
  json messages = json::array();
  for (const auto& m : history) messages.push_back(records::to_value(m));
  auto config = config_for("http://h");
  EXPECT_EQ(build_whole_request_body(config, history, {}),
            json_dump(json{{"model", "m"}, {"messages", messages}, {"temperature", wire_temperature(config.temperature)}}));
}

// A tab may stand in a header value, but other control characters and DEL may not: a line break,
// for one, would end the header and begin another. Such a key gives no header at all, while an
// empty key still gives one with nothing after the scheme.
TEST(ProviderAuthHeader, IsLeftOutForAKeyThatIsNoHeaderValue) {
  struct Case {
    const char* key;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {"sk-1", "Authorization: Bearer sk-1"},
      {"", "Authorization: Bearer "},
      {"a\tb", "Authorization: Bearer a\tb"},
      {"sk\r\nX-Injected: 1", std::nullopt},
      {"sk\x01", std::nullopt},
      {"sk\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = config_for("http://h");
    config.api_key = SecretBuffer(std::string_view(c.key));
    EXPECT_EQ(provider_auth_header(config), c.header) << c.key;
  }
  // Both trailing slashes of the base go, and the path brings its own.
  EXPECT_EQ(provider_url(config_for("http://h/v1//"), "/models"), "http://h/v1/models");
}

// Without images the content stays a plain string. With them it becomes an array, the text first
// and then the images in their order. Bare base64 is given a PNG prefix, and an entry that already
// is a data URL passes unchanged.
TEST(UserMessage, ImagesBecomeDataUrlParts) {
  auto plain = chat_message_user_with_images("看图", {});
  EXPECT_EQ(plain.content, json("看图"));
  auto m = chat_message_user_with_images("看图", {"iVBORw0K", "data:image/jpeg;base64,/9j/"});
  EXPECT_EQ(m.content, json::parse(R"([{"type":"text","text":"看图"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}},
      {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/"}}])"));
  EXPECT_EQ(m.role, "user");
  EXPECT_FALSE(m.tool_calls || m.tool_call_id || m.name);
}

// Many tiny values make a tree far larger than their text, so the size of the tree is limited as
// well as the syntax checked.
TEST(ToolArguments, ReadAsNoneWhenInvalidOrWhenTheirTreeWouldOutweighThem) {
  // The text is n digits, n - 1 commas and 11 bytes around them: 40,010 bytes for 20,000 zeros and
  // 400,010 for 200,000. At 16 bytes a value the trees would take 320,000 bytes, below 1 MiB, and
  // 3,200,000, above both 1 MiB and twice the text.
  auto zeros = [](std::size_t n) {
    std::string out = "{\"keys\":[";
    for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out + "]}";
  };
  // One string of 3 MiB is past the floor, yet its tree is about as large as its text and so stays
  // under twice that.
  const std::string long_text = "{\"content\":\"" + std::string(3u << 20, 'x') + "\"}";
  struct Case {
    const char* what;
    std::string text;
    bool read;
  };
  const Case cases[] = {
      {"small", R"({"path":"/tmp/a","n":[1,2]})", true},
      {"not JSON", "{\"path\":", false},
      {"tiny values within the 1 MiB floor", zeros(20000), true},
      {"tiny values past twice their text", zeros(200000), false},
      {"a long text", long_text, true},
  };
  for (const auto& c : cases) {
    // A null result stands for arguments that were not read.
    json args = parse_tool_arguments(c.text);
    EXPECT_EQ(!args.is_null(), c.read) << c.what;
    if (c.read) {
      EXPECT_EQ(args, json::parse(c.text)) << c.what;
    }
  }
}

}  // namespace
}  // namespace pelorix::ai

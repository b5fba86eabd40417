// Reading records on both paths: the parsed-value path (command arguments;
// members visited in key byte order, repeated keys already reduced) and the
// text path (stored settings, request bodies; members in text order,
// repeated keys refused, failures positioned).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/ai_records.hpp"
#include "records/asset_kind.hpp"
#include "records/chat_records.hpp"
#include "records/db_args.hpp"
#include "records/fs_args.hpp"
#include "records/session_args.hpp"
#include "records/store_args.hpp"
#include "records/sync_records.hpp"

namespace pelorix::records {
namespace {

// The failure text of reading T from `text` on the value path ("ok" when it reads).
template <class T>
std::string value_failure(const char* text) {
  try {
    // The record is dropped, since only the failure matters here. Just ReadError is turned into
    // text: any other exception leaves this function and fails the test, so the texts passed in
    // have to be well-formed JSON.
    read_value<T>(json::parse(text));
    return "ok";
  } catch (const ReadError& e) {
    // A parsed value no longer knows where in the text it stood, so a failure on this path must
    // carry no position. Checking it here covers each failing row that goes through this function.
    EXPECT_FALSE(e.position().has_value());
    return e.what();
  }
}

// The same on the text path, position included.
template <class T>
std::string text_failure(const char* text) {
  try {
    read_text<T>(text);
    return "ok";
  } catch (const ReadError& e) {
    return e.what();
  }
}

// got is computed while the array is being built, so the reads of a whole table have finished
// before check compares its first row.
struct Case {
  std::string got;
  std::string want;
};

void check(const Case* begin, const Case* end) {
  // Rows are numbered from 0 in the failure message, and EXPECT_EQ lets the later rows run after a
  // mismatch.
  for (auto c = begin; c != end; ++c) EXPECT_EQ(c->got, c->want) << "case " << (c - begin);
}
// Pass the array itself: std::begin and std::end take its size from its type, which is lost once
// it has decayed to a pointer.
#define CHECK_CASES(arr) check(std::begin(arr), std::end(arr))

// An integer out of range is an invalid value, but a number written with a fraction is an invalid
// type even when it is whole: 70000 exceeds 65535, the largest u16, while 22.0 is refused for
// being floating point.
TEST(RecordReading, ErrorFormsOnTheValuePath) {
  // Arrays of the wrong length fail in two ways. ProbeArgs has three elements, so ["h"] reports
  // length 1 against the expected 3, while four elements report length 4 and ask for fewer. The
  // second message does not name the record.
  const Case cases[] = {
      {value_failure<ProbeArgs>(R"({"host": "h", "port": 70000})"), "invalid value: integer `70000`, expected u16"},
      {value_failure<ProbeArgs>(R"({"host": "h", "port": -1})"), "invalid value: integer `-1`, expected u16"},
      {value_failure<ProbeArgs>(R"({"host": "h", "port": 22.0})"), "invalid type: floating point `22.0`, expected u16"},
      {value_failure<ProbeArgs>(R"({"host": "h", "port": "22"})"), R"(invalid type: string "22", expected u16)"},
      {value_failure<ProbeArgs>(R"({"host": "h"})"), "missing field `port`"},
      {value_failure<ProbeArgs>(R"(["h"])"), "invalid length 1, expected struct ProbeArgs with 3 elements"},
      {value_failure<ProbeArgs>(R"(["h", 1, null, 4])"), "invalid length 4, expected fewer elements in array"},
      {value_failure<ConnectArgs>("5"), "invalid type: integer `5`, expected struct ConnectArgs"},
      {value_failure<ConnectArgs>(R"("x")"), R"(invalid type: string "x", expected struct ConnectArgs)"},
      {value_failure<PermissionConfig>(R"({"mode": "Silent"})"),
       "unknown variant `Silent`, expected one of `read_only`, `read_write`, `silent`"},
      {value_failure<PermissionConfig>(R"({"mode": 1})"), "invalid type: integer `1`, expected string or map"},
      {value_failure<PermissionConfig>(R"({"mode": {}})"), "invalid value: map, expected map with a single key"},
      {value_failure<PermissionConfig>(R"({"mode": {"silent": 0}})"), "invalid type: integer `0`, expected unit"},
      {value_failure<WriteArgs>(R"({"tabId": "t", "data": "ls"})"), R"(invalid type: string "ls", expected a sequence)"},
      {value_failure<WriteArgs>(R"({"tabId": "t", "data": [108, 256]})"), "invalid value: integer `256`, expected u8"},
      {value_failure<LayoutPutArgs>(R"({"data": {}, "revision": 1})"), "invalid type: map, expected a string"},
      {value_failure<AiChatArgs>(R"({"message": "hi", "scope": null})"), "invalid type: null, expected struct AiScope"},
      {value_failure<DbConnectArgs>(R"({"inline": "db"})"), R"(invalid type: string "db", expected struct InlineDb)"},
      {value_failure<DbConnectArgs>(R"({"inline": {"kind": "mysql"}})"), "missing field `host`"},
      {value_failure<FunctionCall>(R"({"name": "n", "arguments": {}})"), "invalid type: map, expected a string"},
      {value_failure<ToolCall>(R"({"id": "1", "function": {"name": "n", "arguments": "{}"}})"), "missing field `type`"},
      {value_failure<ProviderConfig>(R"({"baseUrl": "u", "apiKey": "k", "model": "m", "temperature": "hot"})"),
       R"(invalid type: string "hot", expected f32)"},
      {value_failure<AssetPayload>(R"({"id": "a", "kind": "ssh", "name": "n", "tags": ["x"]})"),
       "invalid type: sequence, expected a string"},
      {value_failure<SyncExportArgs>(R"({"assetIds": [], "withCreds": null})"), "invalid type: null, expected a boolean"},
      {value_failure<SyncBundle>(R"({"protocol": 1, "origin": "o", "exportedAt": 0, "groups": null})"),
       "invalid type: null, expected a sequence"},
      {value_failure<SyncImportArgs>(
           R"({"bundle": {"protocol": 1, "origin": "o", "exportedAt": 0, "assets": [{"id": 1}]}})"),
       "invalid type: integer `1`, expected a string"},
      {value_failure<ModelProfileStore>(R"({"profiles": null})"), "invalid type: null, expected a sequence"},
  };
  CHECK_CASES(cases);
}

TEST(RecordReading, ErrorFormsOnTheTextPathCarryTheirPosition) {
  // Some faults are worded differently from the value path. A fourth element in a ProbeArgs array
  // is "trailing characters" here, not an invalid length, and a mode of 1 is "expected value"
  // rather than an invalid type naming the integer.
  const Case cases[] = {
      {text_failure<ProbeArgs>(R"({"host": "h", "port": "22"})"),
       R"(invalid type: string "22", expected u16 at line 1 column 26)"},
      {text_failure<ProbeArgs>("{\"host\": \"h\",\n \"host\": \"i\", \"port\": 1}"), "duplicate field `host` at line 2 column 7"},
      {text_failure<ProbeArgs>(R"({"host": "h"})"), "missing field `port` at line 1 column 13"},
      {text_failure<ProbeArgs>(R"(["h"])"), "invalid length 1, expected struct ProbeArgs with 3 elements at line 1 column 5"},
      {text_failure<ProbeArgs>(R"(["h", 1, null, 4])"), "trailing characters at line 1 column 16"},
      {text_failure<ProbeArgs>("5"), "invalid type: integer `5`, expected struct ProbeArgs at line 1 column 1"},
      {text_failure<PermissionConfig>(R"({"mode": 1})"), "expected value at line 1 column 10"},
      {text_failure<PermissionConfig>(R"({"mode": "silent", "dangerRules": ["a",]})"), "trailing comma at line 1 column 40"},
      {text_failure<ProviderConfig>(""), "EOF while parsing a value at line 1 column 0"},
      {text_failure<ProviderConfig>("{"), "EOF while parsing an object at line 1 column 1"},
      {text_failure<ProviderConfig>(R"({"a" 1})"), "expected `:` at line 1 column 6"},
      {text_failure<ProviderConfig>(R"({"a": 1 "b"})"), "expected `,` or `}` at line 1 column 9"},
      {text_failure<ProviderConfig>(R"({1: 2})"), "key must be a string at line 1 column 2"},
      {text_failure<ProviderConfig>("[1 2]"), "expected `,` or `]` at line 1 column 4"},
      {text_failure<ProviderConfig>("[1,"), "EOF while parsing a value at line 1 column 3"},
      {text_failure<ProviderConfig>("{} x"), "trailing characters at line 1 column 4"},
      {text_failure<ProviderConfig>("nul"), "EOF while parsing a value at line 1 column 3"},
      {text_failure<ProviderConfig>("@"), "expected value at line 1 column 1"},
      {text_failure<ProviderConfig>(R"(["\q"])"), "invalid escape at line 1 column 4"},
      {text_failure<ProviderConfig>("[\"a\nb\"]"), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {text_failure<ProviderConfig>("[\"\xff\"]"), "invalid unicode code point at line 1 column 3"},
      {text_failure<ProviderConfig>("[01]"), "invalid number at line 1 column 3"},
      {text_failure<ProviderConfig>("[1e999]"), "number out of range at line 1 column 6"},
  };
  CHECK_CASES(cases);
}

TEST(RecordReading, RepeatedKeysWinSilentlyOnTheValuePathOnly) {
  // A parsed value keeps the last of a repeated key.
  auto v = read_value<TakeoverEnterArgs>(json::parse(R"({"tabId": "a", "tabId": "b"})"));
  EXPECT_EQ(v.tab_id, "b");
  // Column 22 is the closing quote of the second "tabId": the repeat is refused at its key, before
  // its value is read.
  EXPECT_EQ(text_failure<TakeoverEnterArgs>(R"({"tabId": "a", "tabId": "b"})"),
            "duplicate field `tabId` at line 1 column 22");
}

// A bad member is reported ahead of a missing one. The AssetPayload text with "sort": "1" also
// lacks id, yet the failure names the string "1", because members are read before absent fields
// are looked for.
TEST(RecordReading, MemberOrderDecidesWhichFailureIsReported) {
  // The ProviderConfig text with two bad members appears once per path. "apiKey" sorts before
  // "baseUrl", so the value path reports 2; "baseUrl" comes first in the text, so the text path
  // reports 1.
  const Case cases[] = {
      // Value path: the bad member whose key sorts first, then missing fields in declaration order.
      {value_failure<ProviderConfig>(R"({"baseUrl": 1, "apiKey": 2, "model": "m"})"),
       "invalid type: integer `2`, expected a string"},
      {value_failure<TakeoverEnterArgs>(R"({"Zed": [1, {}], "tabId": "t"})"), "ok"},
      {value_failure<ProbeArgs>(R"({"timeoutMs": -1, "host": 3, "port": 1})"), "invalid type: integer `3`, expected a string"},
      {value_failure<AssetPayload>(R"({"name": "n"})"), "missing field `id`"},
      {value_failure<AssetPayload>(R"({"id": "a"})"), "missing field `kind`"},
      {value_failure<AssetPayload>(R"({"kind": "ssh", "name": "n", "sort": "1"})"),
       R"(invalid type: string "1", expected i64)"},
      {value_failure<AssetCreateArgs>("{}"), "missing field `kind`"},
      {value_failure<SetCredentialArgs>(R"({"secret": "s"})"), "missing field `name`"},
      {value_failure<DockerExecArgs>(R"({"sessionId": "s", "containerId": "c", "rows": 1})"), "missing field `cols`"},
      {value_failure<ModelProfile>(R"({"baseUrl": "u", "apiKey": "k", "model": "m"})"), "missing field `id`"},
      // Text path: the first bad member in the text.
      {text_failure<ProviderConfig>(R"({"baseUrl": 1, "apiKey": 2, "model": "m"})"),
       "invalid type: integer `1`, expected a string at line 1 column 13"},
  };
  CHECK_CASES(cases);
}

// Assets store these names and sessions report them: a renamed one would
// change stored and sent values, and a loose match would open a session for
// a kind text that today is refused.
TEST(AssetKinds, EachNameIsTheStoredTextAndOnlyItExactlyReadsBack) {
  const std::pair<AssetKind, std::string_view> kinds[] = {
      {AssetKind::Ssh, "ssh"},     {AssetKind::Docker, "docker"}, {AssetKind::Winrm, "winrm"},
      {AssetKind::Local, "local"}, {AssetKind::Mysql, "mysql"},   {AssetKind::Redis, "redis"}};
  // Ties the table to the enum's name list: a kind named there without a row here stops the test,
  // so a new kind needs its text written down in both places.
  ASSERT_EQ(std::size(kinds), EnumNames<AssetKind>::names.size());
  // Both directions are checked, since writing a name and finding a kind by name are separate
  // functions and either could break alone.
  for (auto [kind, text] : kinds) {
    EXPECT_EQ(enum_name(kind), text);
    EXPECT_EQ(enum_by_name<AssetKind>(text), kind) << text;
  }
  // Letter case and surrounding blanks count: "SSH", " ssh" and "ssh " are no kind, just like the
  // empty text and an unknown name. The lookup answers with an empty result rather than a fallback
  // kind.
  for (std::string_view other : {"SSH", " ssh", "ssh ", "", "telnet"})
    EXPECT_FALSE(enum_by_name<AssetKind>(other)) << other;
}

// A record for this test, with one field per integer kind under test. All fields are defaulted, so
// a row can name just the member it is about: {"u8": 256} can fail only for its value, not for the
// five fields it leaves out.
struct Ints {
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  static constexpr std::string_view record_name = "Ints";
  // The field list is a function-local static, built on the first call, so the returned reference
  // stays valid afterwards.
  static const auto& fields() {
    // The namespace has to be spelled out: inside this class the plain name fields finds the
    // member function being defined, which hides records::fields.
    static const auto f = records::fields(defaulted("u8", &Ints::u8), defaulted("u16", &Ints::u16),
                                          defaulted("u32", &Ints::u32), defaulted("u64", &Ints::u64),
                                          defaulted("i32", &Ints::i32), defaulted("i64", &Ints::i64));
    return f;
  }
};

// The first row puts each unsigned field at its maximum and each signed one at its minimum, the
// second the signed ones at their maximum. Several later rows go one step beyond such a limit, so
// an off-by-one in a range check shows up.
TEST(RecordReading, IntegerKindsTakeOnlyWholeNumbersInRange) {
  // Beyond the 64-bit range the wording changes. 9223372036854775808 is one too many for i64 but
  // still fits an unsigned 64-bit integer, so it is an invalid value. 18446744073709551616 fits
  // neither kind, is held as floating point and so becomes an invalid type, as
  // -9223372036854775809 does on the text path.
  const Case cases[] = {
      {value_failure<Ints>(R"({"u8": 255, "u16": 65535, "u32": 4294967295, "u64": 18446744073709551615,
                               "i32": -2147483648, "i64": -9223372036854775808})"), "ok"},
      {value_failure<Ints>(R"({"i32": 2147483647, "i64": 9223372036854775807})"), "ok"},
      {value_failure<Ints>(R"({"u8": 256})"), "invalid value: integer `256`, expected u8"},
      {value_failure<Ints>(R"({"u32": 4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {value_failure<Ints>(R"({"u64": -1})"), "invalid value: integer `-1`, expected u64"},
      {value_failure<Ints>(R"({"i32": 2147483648})"), "invalid value: integer `2147483648`, expected i32"},
      {value_failure<Ints>(R"({"i32": -2147483649})"), "invalid value: integer `-2147483649`, expected i32"},
      {value_failure<Ints>(R"({"i64": 9223372036854775808})"), "invalid value: integer `9223372036854775808`, expected i64"},
      {value_failure<Ints>(R"({"u16": 1e2})"), "invalid type: floating point `100.0`, expected u16"},
      {value_failure<Ints>(R"({"i64": 18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e+19`, expected i64"},
      {value_failure<Ints>(R"({"u32": null})"), "invalid type: null, expected u32"},
      {value_failure<Ints>(R"({"u32": true})"), "invalid type: boolean `true`, expected u32"},
      {text_failure<Ints>(R"({"i64": -9223372036854775808, "u64": 18446744073709551615})"), "ok"},
      {text_failure<Ints>(R"({"i64": -9223372036854775809})"),
       "invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 28"},
  };
  CHECK_CASES(cases);
  // An "ok" above shows only that nothing was refused. Here the extremes must also arrive
  // unchanged: a detour through double would round 18446744073709551615 up to
  // 18446744073709551616.
  auto ints = read_text<Ints>(R"({"i64": -9223372036854775808, "u64": 18446744073709551615})");
  EXPECT_EQ(ints.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ints.u64, std::numeric_limits<std::uint64_t>::max());
}

// host and port keep a missing key and an explicit null as separate states, so code using the
// record can tell "not mentioned" from "set to null". name is a plain optional, where the two look
// the same.
TEST(RecordReading, ThreeStateFieldsKeepAbsentNullAndValueApart) {
  auto only_id = read_value<AssetUpdateArgs>(json::parse(R"({"id": "a"})"));
  EXPECT_TRUE(only_id.host.absent());
  EXPECT_TRUE(only_id.port.absent());
  auto given = read_value<AssetUpdateArgs>(json::parse(R"({"id": "a", "host": null, "port": 22, "name": null})"));
  EXPECT_TRUE(given.host.is_null());
  // Asserted rather than expected, because the next line reads the value and means something only
  // if there is one.
  ASSERT_TRUE(given.port.has_value());
  EXPECT_EQ(given.port.value, 22);
  EXPECT_FALSE(given.name.has_value());  // plain optional: null is not given
  EXPECT_EQ(value_failure<AssetUpdateArgs>(R"({"id": "a", "port": 2147483648})"),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(value_failure<AssetUpdateArgs>("{}"), "missing field `id`");
}

// The number in "invalid length" is the index of the first element that was needed and not there,
// which need not be the array's own length. ["u", "k", "m"] holds three elements; temperature and
// contextWindow, at indexes 3 and 4, have defaults and are passed over; proxy at index 5 has none,
// so the message says 5.
TEST(RecordReading, ArrayFormsMayLeaveOffOnlyTrailingDefaults) {
  // A nullable member without a default, such as proxy, may be left out of an object but must be
  // written as null in an array. The reverse holds for GroupPayload's fourth element: it may be
  // left off, but a null in its place is refused as not an i64. Elements are read in order, so [1,
  // "b", "c"] fails on its 1 before the surplus third element is noticed.
  const Case cases[] = {
      {value_failure<ProviderConfig>(R"(["u", "k", "m"])"), "invalid length 5, expected struct ProviderConfig with 7 elements"},
      {value_failure<ProviderConfig>(R"(["u", "k", "m", 1, 2])"),
       "invalid length 5, expected struct ProviderConfig with 7 elements"},
      {value_failure<ProviderConfig>(R"(["u", "k", "m", 1, 2, null])"), "ok"},
      {value_failure<AiScope>(R"(["s"])"), "invalid length 1, expected struct AiScope with 4 elements"},
      {value_failure<AiScope>(R"(["s", null, null, null])"), "ok"},
      {value_failure<TakeoverEnterArgs>("[]"), "invalid length 0, expected struct TakeoverEnterArgs with 1 element"},
      {value_failure<FunctionCall>(R"(["a", "b", "c"])"), "invalid length 3, expected fewer elements in array"},
      {value_failure<FunctionCall>(R"([1, "b", "c"])"), "invalid type: integer `1`, expected a string"},
      {value_failure<GroupPayload>(R"(["g", null, "n"])"), "ok"},
      {value_failure<GroupPayload>(R"(["g", null, "n", null])"), "invalid type: null, expected i64"},
      {value_failure<GroupPayload>(R"(["g", null])"), "invalid length 2, expected struct GroupPayload with 6 elements"},
      {value_failure<AssetPayload>(R"(["a", null, "ssh", "n", null, null, null, null, null])"),
       "invalid length 9, expected struct AssetPayload with 17 elements"},
      {value_failure<DigestEntry>(R"(["a", "n", "k", null, null, 1, null, true])"),
       "invalid length 8, expected struct DigestEntry with 9 elements"},
      {value_failure<SetCredentialArgs>(R"([null, "n", "k", "s"])"), "ok"},
      {value_failure<UpdateCredentialArgs>(R"(["i", null])"),
       "invalid length 2, expected struct UpdateCredentialArgs with 5 elements"},
      {value_failure<SyncLinkArgs>(R"(["https://peer"])"), "ok"},
      {value_failure<AssetUpdateArgs>(R"(["a", null, null, null, null, null, null, null, null, null, null])"),
       "invalid length 11, expected struct AssetUpdateArgs with 12 elements"},
      {value_failure<SyncImportArgs>(R"([[1, "o", 2, [["g", null, "n"]]]])"), "ok"},
  };
  CHECK_CASES(cases);

  // Six of the seven elements are given, so stream is the one left to its default, true.
  auto pc = read_value<ProviderConfig>(json::parse(R"(["u", "k", "m", 1, 2, null])"));
  EXPECT_TRUE(pc.stream);
  // Ten of the seventeen elements are given, the fewest that read, as nine are refused above. The
  // rest take their defaults, and options_json starts as the text "{}", not as an empty string.
  auto asset = read_value<AssetPayload>(json::parse(R"(["a", null, "ssh", "n", null, null, null, null, null, null])"));
  EXPECT_EQ(asset.options_json, "{}");
  EXPECT_EQ(asset.sort, 0);
  EXPECT_FALSE(asset.deleted_at);
  auto bundle = read_value<SyncBundle>(json::parse(R"([1, "o", 2])"));
  EXPECT_TRUE(bundle.groups.empty() && bundle.assets.empty() && bundle.creds.empty());
}

// A default stands in for a missing key only. A null goes to the field's own reader, which refuses
// it for stream, a boolean.
TEST(RecordReading, DefaultsFillAbsentKeysButNullIsNotAbsence) {
  auto pc = read_value<ProviderConfig>(json::parse(R"({"baseUrl": "u", "apiKey": "k", "model": "m"})"));
  EXPECT_FLOAT_EQ(pc.temperature, 0.3f);
  EXPECT_EQ(pc.context_window, 32768u);
  EXPECT_FALSE(pc.proxy);
  EXPECT_TRUE(pc.stream);
  EXPECT_EQ(value_failure<ProviderConfig>(R"({"baseUrl": "u", "apiKey": "k", "model": "m", "stream": null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(value_failure<ProviderConfig>(R"({"base_url": "u", "apiKey": "k", "model": "m"})"), "missing field `baseUrl`");

  // A variant may also be written as an object with one key, its name, and null as the content. It
  // must give the same mode as the plain string "silent".
  auto pm = read_value<PermissionConfig>(json::parse(R"({"mode": {"silent": null}})"));
  EXPECT_EQ(pm.mode, PermissionMode::Silent);
  EXPECT_TRUE(pm.danger_rules.empty());
  EXPECT_EQ(value_failure<ModelProfileStore>("{}"), "ok");
  EXPECT_EQ(value_failure<AuditArgs>("{}"), "ok");
  // scope itself is required although its members are not: leaving it out fails, while an empty
  // object reads.
  EXPECT_EQ(value_failure<AiChatArgs>(R"({"message": "hi"})"), "missing field `scope`");
  EXPECT_EQ(value_failure<AiChatArgs>(R"({"message": "hi", "scope": {}})"), "ok");
  // Snake-case keys inside records are other keys, skipped.
  EXPECT_EQ(value_failure<WriteArgs>(R"({"tab_id": "t", "data": []})"), "missing field `tabId`");
  // "withCred" is not "withCreds", so it is skipped as unknown and the real field keeps its
  // default. A misspelt optional key thus raises no error.
  EXPECT_EQ(value_failure<SyncExportArgs>(R"({"withCred": true, "assetIds": []})"), "ok");
  EXPECT_EQ(value_failure<AssetCreateArgs>(R"({"kind": "k", "name": "n", "optionsJson": 5, "options": "x"})"), "ok");
}

TEST(Floats, ReadAnyNumberAndWriteEachFormItsOwnWay) {
  auto pc = read_text<ProviderConfig>(R"({"baseUrl": "u", "apiKey": "k", "model": "m", "temperature": 1})");
  // A whole number is accepted for a float field, whereas an integer field refuses 22.0.
  EXPECT_EQ(pc.temperature, 1.0f);
  pc.temperature = 0.3f;
  // Text output keeps the order in which the record lists its fields and writes the float with
  // just enough digits to name it, 0.3.
  EXPECT_EQ(to_text(pc),
            R"({"baseUrl":"u","apiKey":"k","model":"m","temperature":0.3,"contextWindow":32768,"proxy":null,"stream":true})");
  // Going through a value sorts the keys and widens the float to double, which exposes the nearest
  // float to 0.3 as 0.30000001192092896. Code that compares stored text with dumped values has to
  // expect both differences.
  EXPECT_EQ(json_dump(to_value(pc)),
            R"({"apiKey":"k","baseUrl":"u","contextWindow":32768,"model":"m","proxy":null,"stream":true,"temperature":0.30000001192092896})");
  // Hides the file-wide Case within this test, because each float needs two expected texts.
  struct Case {
    float f;
    const char* text;
    const char* value;
  } cases[] = {
      {1.0f, "1.0", "1.0"},
      {1e20f, "1e+20", "1.0000000200408773e+20"},
      {-0.5f, "-0.5", "-0.5"},
      {INFINITY, "null", "null"},
      {NAN, "null", "null"},
  };
  // 1e20 has no exact float, so the widened form shows the neighbour actually held,
  // 1.0000000200408773e+20, while -0.5 is exact and looks the same in both. JSON has no infinity
  // or NaN, so both are written as null.
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.f), c.text);
    EXPECT_EQ(json_dump(to_value(c.f)), c.value);
  }
  // Stored text round-trips to the same float.
  EXPECT_EQ(read_text<ProviderConfig>(to_text(pc)).temperature, 0.3f);
}

// ChatMessage leaves out tool_calls and tool_call_id when they are unset, yet writes an unset
// content as null. GroupPayload writes its empty parentId as null too, so omission is a choice
// made per member.
TEST(Writers, OptionalMembersAreNullExceptWhereARecordOmitsThem) {
  ChatMessage m;
  m.role = "assistant";
  m.tool_calls = std::vector<ToolCall>{{"c1", "function", {"run", "{}"}}};
  EXPECT_EQ(json_dump(to_value(m)),
            R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"run"},"id":"c1","type":"function"}]})");
  ChatMessage tool;
  tool.role = "tool";
  tool.tool_call_id = "c1";
  EXPECT_EQ(json_dump(to_value(tool)), R"({"content":null,"role":"tool","tool_call_id":"c1"})");
  // A null tool_calls reads as not set, and content may be any JSON: the array comes back as it
  // was given, not turned into a string.
  auto back = read_text<ChatMessage>(R"({"role": "user", "content": [{"type": "text"}], "tool_calls": null})");
  EXPECT_EQ(json_dump(back.content), R"([{"type":"text"}])");
  EXPECT_FALSE(back.tool_calls);

  // Aggregate initialization follows declaration order, so the nullopt in second place is the
  // parent id. Reordering the members would shift these values.
  GroupPayload g{"g", std::nullopt, "n", 0, 0, 0};
  EXPECT_EQ(json_dump(to_value(g)), R"({"createdAt":0,"id":"g","name":"n","parentId":null,"sort":0,"updatedAt":0})");
}

TEST(TextPath, NestingStopsAt128Levels) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 levels is the deepest nesting that reads, so the pair of 127 and 128 pins the limit from
  // both sides.
  EXPECT_NO_THROW(parse_json_text(nested(127)));
  try {
    parse_json_text(nested(128));
    FAIL() << "128 levels read";
  } catch (const ReadError& e) {
    // Column 128 is the 128th opening bracket: the reader gives up on the way in, before it has
    // seen a closing one.
    EXPECT_STREQ(e.what(), "recursion limit exceeded at line 1 column 128");
    // The nesting limit counts as a syntax error, not as a value of the wrong shape, although the
    // brackets are balanced.
    EXPECT_TRUE(e.syntax());
  }
  // Objects count towards the same limit as arrays. The innermost 1 is a scalar and adds no level,
  // so the 128 braces alone exceed it.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_THROW(parse_json_text(objects), ReadError);
}

}  // namespace
}  // namespace pelorix::records

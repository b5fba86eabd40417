// The console text and the diagnostic form of every reply kind, and the
// client error texts built from them.
#include "db/redis_reply.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "db/redis_client_error.hpp"
#include "redis_values.hpp"

namespace pelorix::db {
namespace {

using Kind = RedisReply::Kind;
using R = RedisReply;

// The kinds RESP2 never delivers have no factory of their own.
R of(Kind k, std::vector<R> items = {}, std::string text = {}, std::string tag = {}) {
  // Fills only what is passed and leaves the other fields as a new reply has them. Doubles and
  // booleans keep their payload in fields of their own, which the two helpers below set
  // afterwards.
  R r;
  r.kind = k;
  r.items = std::move(items);
  r.text = std::move(text);
  r.tag = std::move(tag);
  return r;
}
R dbl(double v) {
  R r = of(Kind::Double);
  r.number = v;
  return r;
}
R boolean(bool v) {
  R r = of(Kind::Boolean);
  r.boolean = v;
  return r;
}
R i(std::int64_t v) { return R::of_integer(v); }
using test::b;

// The text is what the console shows, the diagnostic what error messages quote, and the two differ
// most for bytes that are not UTF-8: ff 61 reads as U+FFFD and a in the text but as the list 255,
// 97 in the diagnostic. Nested arrays are numbered per level without indentation, so the inner
// array's first line follows the outer number, as in 2) 1) 2, and its second line starts afresh
// with 2) 3.
TEST(RedisReplyText, EveryKindHasItsTextAndDiagnosticForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    // The ff literal is split before the a, which would otherwise be read as another hex digit of
    // the escape.
    R reply;
    std::string text;
    std::string diagnostic;
  } cases[] = {
      {R::nil(), "(nil)", "nil"},
      {i(-42), "-42", "int(-42)"},
      {b("a b"), "a b", R"(bulk-string('"a b"'))"},
      {b("q\"\\\n\x01"), "q\"\\\n\x01", R"(bulk-string('"q\"\\\n\u{1}"'))"},
      {b(std::string("\xff" "a", 2)), "\xEF\xBF\xBD" "a", "binary-data([255, 97])"},
      {R::array({}), "", "array([])"},
      {R::array({i(1), R::array({i(2), i(3)})}), "1) 1\n2) 1) 2\n2) 3", "array([int(1), array([int(2), int(3)])])"},
      {R::status("QUEUED"), "QUEUED", R"(simple-string("QUEUED"))"},
      {R::status("OK"), "OK", "ok"},
      {of(Kind::Map, {b("k"), i(1)}), "<map>", R"(map([(bulk-string('"k"'), int(1))]))"},
      {of(Kind::Attribute, {i(7)}), "attribute(int(7))", "attribute(int(7))"},
      {of(Kind::Set, {b("x")}), R"(set([bulk-string('"x"')]))", R"(set([bulk-string('"x"')]))"},
      {dbl(3), "3", "double(3.0)"},
      {dbl(0.25), "0.25", "double(0.25)"},
      {dbl(1e21), "1000000000000000000000", "double(1000000000000000000000.0)"},
      {dbl(inf), "inf", "double(inf)"},
      {dbl(-inf), "-inf", "double(-inf)"},
      {dbl(std::nan("")), "NaN", "double(NaN)"},
      {boolean(true), "true", "boolean(true)"},
      {boolean(false), "false", "boolean(false)"},
      {of(Kind::Verbatim, {}, "hi", "txt"), "hi", R"(verbatim-string(txt,"hi"))"},
      {of(Kind::BigNumber, {}, "-123456789012345678901234567890"), "-123456789012345678901234567890",
       "big-number(-123456789012345678901234567890)"},
      {of(Kind::Push, {b("ch")}, "", "message"), R"(push(message, [bulk-string('"ch"')]))",
       R"(push(message, [bulk-string('"ch"')]))"},
      {R::error("ERR unknown command 'X'"), "Server error: `ERR: unknown command 'X'`",
       "Server error: `ERR: unknown command 'X'`"},
      {R::error("NOAUTH"), "Server error: `NOAUTH`", "Server error: `NOAUTH`"},
  };
  // The diagnostic labels a failed comparison because it tells apart replies with the same text,
  // such as an array and a string that are both empty.
  for (const auto& c : cases) {
    EXPECT_EQ(redis_value_to_text(c.reply), c.text) << c.diagnostic;
    EXPECT_EQ(redis_reply_diagnostic(c.reply), c.diagnostic);
    // Written straight from the reply, the text's JSON is the tree writer's.
    EXPECT_EQ(redis_value_json(c.reply, SIZE_MAX), json_dump(json(c.text))) << c.diagnostic;
  }
}

TEST(RedisReplyText, LongRepliesCostTextsOfBoundedLength) {
  // The JSON form counts what it will take, escapes and repairs included.
  R controls = b(std::string(1000, '\x01'));
  // Each control byte becomes a six-character escape, so 1000 of them and two quotes make 6 * 1000
  // + 2 = 6002. A limit equal to the size is still enough.
  EXPECT_EQ(redis_value_json(controls, 6002)->size(), 6002u);
  // One byte too few gives no JSON at all, not a shortened text, since cut JSON would not parse.
  EXPECT_EQ(redis_value_json(controls, 6001), std::nullopt);
  R binary = R::array({b(std::string(100, '\xff'))});
  EXPECT_EQ(redis_value_json(binary, 305)->size(), 305u);  // "1) " and 100 U+FFFD in quotes
  // The limit counts bytes written, not bytes received: each ff grows to the three bytes of
  // U+FFFD, so 3 + 100 * 3 + 2 = 305.
  EXPECT_EQ(redis_value_json(binary, 304), std::nullopt);

  // A diagnostic stops at its limit, and a client error text holds a
  // peer's share of it.
  R big = R::array(std::vector<R>(100000, b(std::string(100, 'x'))));
  // The reply holds about 10 MB of text, yet the diagnostic is cut to exactly the limit passed in.
  EXPECT_EQ(redis_reply_diagnostic(big, 50).size(), 50u);
  std::string text = incompatible_type_text("Response type not string compatible.", big);
  EXPECT_LT(text.size(), 500u);
  // The cut falls inside the quoted reply, so the closing parenthesis still follows the ellipsis.
  EXPECT_TRUE(text.ends_with("…)")) << text;
  // A server's error line, however it reads, is shown printable and short.
  EXPECT_EQ(server_error_text(R::error("ERR \x1b]0;owned\x07" + std::string(1000, 'e'))).substr(0, 71),
            "An error was signalled by the server - ResponseError: \\x1B]0;owned\\x07e");
  // Without a space the whole line counts as the code, so the bound must hold for the code as well
  // as for the message.
  EXPECT_LT(server_error_text(R::error(std::string(70000, 'E'))).size(), 400u);
}

// The first word is the code. A known one is replaced by its error name behind the common opening,
// so ERR becomes ResponseError. Others, WRONGTYPE and NOAUTH among them, keep their code, with a
// colon before the message. Codes match by case, so err is not ERR, and a line of one word is
// shown as it is.
TEST(RedisClientError, ErrorRepliesAreClassifiedByCode) {
  struct Case {
    std::string line;
    std::string text;
  } cases[] = {
      {"ERR unknown command 'NOPE'", "An error was signalled by the server - ResponseError: unknown command 'NOPE'"},
      {"EXECABORT Transaction discarded", "An error was signalled by the server - ExecAbortError: Transaction discarded"},
      {"LOADING loading", "An error was signalled by the server - BusyLoadingError: loading"},
      {"NOSCRIPT no script", "An error was signalled by the server - NoScriptError: no script"},
      {"MOVED 1 h:1", "An error was signalled by the server - Moved: 1 h:1"},
      {"ASK 1 h:1", "An error was signalled by the server - Ask: 1 h:1"},
      {"TRYAGAIN x", "An error was signalled by the server - TryAgain: x"},
      {"CLUSTERDOWN x", "An error was signalled by the server - ClusterDown: x"},
      {"CROSSSLOT x", "An error was signalled by the server - CrossSlot: x"},
      {"MASTERDOWN x", "An error was signalled by the server - MasterDown: x"},
      {"READONLY x", "An error was signalled by the server - ReadOnly: x"},
      {"NOTBUSY x", "An error was signalled by the server - NotBusy: x"},
      {"NOSUB x", "An error was signalled by the server - NoSub: x"},
      {"WRONGTYPE Operation against a key", "WRONGTYPE: Operation against a key"},
      {"NOAUTH Authentication required.", "NOAUTH: Authentication required."},
      {"err lower case is not classified", "err: lower case is not classified"},
      {"BARE", "BARE"},
  };
  for (const auto& c : cases) EXPECT_EQ(server_error_text(R::error(c.line)), c.text) << c.line;
}

TEST(RedisClientError, AnErrorAnywhereInsideAReplyFailsIt) {
  // EXEC with one failed command among the queued ones.
  R exec = R::array({R::status("OK"), R::array({i(1), R::error("WRONGTYPE Operation")})});
  try {
    without_errors(exec);
    // Reached only when nothing was thrown; it records the failure and returns from the test.
    FAIL() << "no error found";
  } catch (const RedisError& e) {
    EXPECT_STREQ(e.what(), "WRONGTYPE: Operation");
  }
  R fine = R::array({R::nil(), R::array({b("e")})});
  // Comparing addresses shows that a reply without errors comes back as the same object, not a
  // copy, so the result lives only as long as the reply passed in. The nil inside does not count
  // as an error.
  EXPECT_EQ(&without_errors(fine), &fine);
  // A short reply is quoted whole, without the ellipsis of the long one above.
  EXPECT_EQ(incompatible_type_text("Response type not string compatible.", i(1)),
            "Response was of incompatible type - TypeError: \"Response type not string compatible.\" (response was "
            "int(1))");
}

}  // namespace
}  // namespace pelorix::db

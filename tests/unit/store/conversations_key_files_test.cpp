// Conversation store: messages in order, token counts and stored JSON read
// back; key files: what the reader refuses and how saved files are made.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "store/conversations.hpp"
#include "store/key_files.hpp"
#include "store/store.hpp"
#include "store/test_db.hpp"

namespace pelorix::store {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::error_of;

struct Conversations : ::testing::Test {
  TempDir tmp;
  StorePool pool = store_open_blocking(tmp / "data.db");
};

TEST_F(Conversations, MessagesKeepOrderTouchTheConversationAndReadBack) {
  auto conv = pool.with([](Connection& c) { return store_create_ai_conversation(c, "", json{{"assetId", "a"}}); });
  EXPECT_EQ(conv.title, "");
  EXPECT_EQ(conv.created_at, conv.updated_at);
  EXPECT_EQ(conv.scope_json, R"({"assetId":"a"})");
  pool.with([&](Connection& c) {
    // Moves updated_at far into the past, so that the check further down can tell whether
    // inserting a message touched the conversation.
    c.execute("UPDATE ai_conversation SET updated_at = 1 WHERE id = ?", conv.id);
    store_insert_ai_message(c, conv.id, "user", json{{"role", "user"}, {"content", "hi"}}, std::nullopt, std::nullopt);
    // Ids within one millisecond are in random order; the time orders first.
    c.execute("UPDATE ai_message SET created_at = created_at - 1000");
    // Content may be any JSON value: an object in the first message, a bare string here.
    store_insert_ai_message(c, conv.id, "assistant", "ok", 12, 3);
  });
  auto rows = pool.with([&](Connection& c) { return store_list_ai_messages(c, conv.id); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content_json, R"({"content":"hi","role":"user"})");
  // A stored row becomes a reply in two steps: conversation_message_from_row parses the content
  // text, then the message is written as JSON.
  auto first = conversation_message_to_json(conversation_message_from_row(rows[0]));
  EXPECT_EQ(first.begin().key(), "content");
  // Missing token counts appear as null; the members are not left out.
  EXPECT_TRUE(first.at("tokensIn").is_null());
  EXPECT_TRUE(first.at("tokensOut").is_null());
  EXPECT_EQ(conversation_message_to_json(conversation_message_from_row(rows[1])).at("tokensIn"), 12);
  auto updated = pool.with([&](Connection& c) {
    auto st = c.prepare("SELECT * FROM ai_conversation WHERE id = ?");
    st.bind_all(conv.id);
    // The statement has to be stepped onto its row before store_read_conversation_row can read the
    // columns.
    st.step();
    return store_read_conversation_row(st);
  });
  // updated_at was set to 1 above, so this holds only if an insert moved it up to at least the
  // time of the last message.
  EXPECT_GE(updated.updated_at, rows[1].created_at);
  EXPECT_EQ(conversation_to_json(conversation_row_to_info(updated)).size(), 5u);
}

TEST_F(Conversations, UnknownConversationAndDamagedContent) {
  // The three calls treat an unknown conversation differently: inserting a message is a database
  // error, touching it does nothing, and listing its messages gives an empty list.
  EXPECT_EQ(error_of([&] {
              pool.with([](Connection& c) { store_insert_ai_message(c, "nope", "user", "x", std::nullopt, std::nullopt); });
            }).substr(0, 4),
            "db: ");
  pool.with([](Connection& c) {
    store_touch_ai_conversation(c, "nope");
    EXPECT_TRUE(store_list_ai_messages(c, "nope").empty());
    auto st = c.prepare("SELECT count(*) FROM ai_message");
    st.step();
    EXPECT_EQ(st.int64(0), 0) << "the refused insert stored nothing";
  });
  auto conv = pool.with([](Connection& c) { return store_create_ai_conversation(c, "t", json::object()); });
  pool.with([&](Connection& c) {
    // Written with plain SQL because store_insert_ai_message takes a JSON value and so could not
    // be handed broken text such as "{".
    c.execute("INSERT INTO ai_message(id, conversation_id, role, content_json, created_at) VALUES('m', ?, 'user', '{', 1)",
              conv.id);
    // Far deeper than any stack would take recursively.
    c.execute("INSERT INTO ai_message(id, conversation_id, role, content_json, created_at) VALUES('n', ?, 'user', ?, 1)",
              conv.id, std::string(100000, '['));
  });
  LogCapture log;
  auto rows = pool.with([&](Connection& c) { return store_list_ai_messages(c, conv.id); });
  ASSERT_EQ(rows.size(), 2u);
  // Damaged content reads as an empty object, so one bad message does not keep the rest of the
  // conversation from loading. Each of the two rows adds one warning. The row is moved from and
  // must not be used afterwards.
  for (auto& row : rows) EXPECT_EQ(conversation_message_from_row(std::move(row)).content, json::object());
  EXPECT_EQ(log.count(spdlog::level::warn, "坏 JSON 字段已兜底"), 2u);
}

// No database is opened here. Small files under the database's names are enough, since the reader
// has to refuse them for which file they are.
struct KeyFiles : ::testing::Test {
  TempDir tmp;
  std::filesystem::path data = tmp / "data";

  void SetUp() override {
    std::filesystem::create_directories(data);
    write(data / "data.db", "SQLite format 3");
    write(data / "data.db-wal", "wal");
  }
  static void write(const std::filesystem::path& p, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the caller goes on.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Puts content and error into one string, so a single comparison covers both: content gets the
  // prefix "ok: ", and a failure gives the error text alone.
  std::string read(const std::filesystem::path& p, KeyFileLinks links = KeyFileLinks::Follow) {
    std::string out;
    auto e = error_of([&] { out = store_read_key_file(p.string(), data, links); });
    return e == "ok" ? "ok: " + out : e;
  }
};

TEST_F(KeyFiles, ReaderRefusesWhatIsNoKeyFile) {
  const std::string system = "bad_param: 参数错误: 不能读取 /proc、/sys、/dev 下的文件";
  const std::string store_file = "bad_param: 参数错误: 不能读取服务器的数据库文件";
  // The links lie outside the refused places, so the reader must judge where a path leads and not
  // how it is spelled.
  std::filesystem::create_symlink("/proc/self/environ", tmp / "env-link");
  std::filesystem::create_symlink(data / "data.db", tmp / "db-link");
  // A hard link has nothing to resolve, and its path never enters the data directory. It can be
  // recognised only as the same file as data.db.
  std::filesystem::create_hard_link(data / "data.db", tmp / "db-hard");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A reader
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(tmp / "dir");
  // The bytes 0xFF and 0xFE never occur in valid UTF-8.
  write(tmp / "bad-utf8", "\xff\xfe key");
  write(tmp / "key", "k");

  // In the last row the explicit length of 5 keeps the NUL in front of ".bak"; without it the
  // string would be empty and the path would be the readable "key".
  struct Case {
    std::filesystem::path path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/proc/self/environ", system},
      {tmp / "env-link", system},
      {"/sys", system},
      {"/dev/null", system},
      {data / "data.db", store_file},
      {data / "data.db-wal", store_file},
      {tmp / "db-link", store_file},
      {tmp / "db-hard", store_file},
      {tmp / "fifo", "bad_param: 参数错误: 不是普通文件，不能作为私钥读取"},
      {tmp / "dir", "io: IO 错误: Is a directory"},
      {tmp / "missing", "io: IO 错误: No such file or directory"},
      {tmp / "bad-utf8", "io: IO 错误: 文件内容不是有效的 UTF-8 文本"},
      // Cut at the NUL it would name the readable file "key".
      {(tmp / "key").string() + std::string("\0.bak", 5), "bad_param: 参数错误: 路径含有空字符"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.path), c.want) << c.path;
}

TEST_F(KeyFiles, ReaderTakesUpTo64KiBUnchanged) {
  // The limit itself is still accepted, and one byte more is refused.
  write(tmp / "exact", std::string(kKeyFileMaxBytes, 'k'));
  write(tmp / "over", std::string(kKeyFileMaxBytes + 1, 'k'));
  write(tmp / "key", "-----BEGIN-----\nabc\n-----END-----\n\n");
  // The 4 is the length of the "ok: " prefix that read() puts before the content.
  EXPECT_EQ(read(tmp / "exact").size(), 4 + kKeyFileMaxBytes);
  EXPECT_EQ(read(tmp / "over"), "bad_param: 参数错误: 文件超过 64KB，不是私钥");
  EXPECT_EQ(read(tmp / "key"), "ok: -----BEGIN-----\nabc\n-----END-----\n\n") << "nothing trimmed";

  // A relative path is taken against the data directory, whatever the
  // working directory; "~" is a plain directory name there.
  std::filesystem::create_directory(data / "~");
  write(data / "~" / "id", "tilde");
  write(tmp / "~id", "beside the working directory");
  // The working directory belongs to the whole process, so it is saved here and restored before
  // the expectations run. "~id" exists in the temporary working directory but not under data; its
  // "No such file" result shows which directory is used.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  auto got = read("~/id");
  auto beside = read("~id");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(got, "ok: tilde");
  EXPECT_EQ(beside, "io: IO 错误: No such file or directory");
}

// The stored form of a key path: inside the data directory (however it was
// written) relative to it, anything else unchanged.
TEST(KeyPaths, PathsIntoTheDataDirectoryBecomeRelativeToIt) {
  TempDir tmp;
  const auto data = tmp / "data";
  std::filesystem::create_directories(data / "keys");
  std::filesystem::create_symlink(data, tmp / "alias");
  // An empty inside means that the path does not lie in the data directory. No A.pem is ever
  // created, so the answer must not depend on the file existing. In the elsewhere.pem row the two
  // ".." climb from data/keys to tmp, outside data although the text begins with it. The data
  // directory itself does not count as inside.
  struct Case {
    std::string path, data_dir, working_dir;
    std::optional<std::string> inside;
  } cases[] = {
      {(data / "keys/A.pem").string(), data.string(), "/", "keys/A.pem"},
      // `make run`'s ./data, the row written relative to the working directory then.
      {"./data/keys/A.pem", "./data", tmp.path().string(), "keys/A.pem"},
      {"data/keys/A.pem", (tmp / "data").string(), tmp.path().string(), "keys/A.pem"},
      {(tmp / "alias/keys/A.pem").string(), data.string(), "/", "keys/A.pem"},
      {(data / "keys/../../elsewhere.pem").string(), data.string(), "/", std::nullopt},
      {"/home/u/.ssh/id_ed25519", data.string(), "/", std::nullopt},
      {data.string(), data.string(), "/", std::nullopt},
      {"../keys/A.pem", "./data", tmp.path().string(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_key_path_inside(c.path, c.data_dir, c.working_dir), c.inside) << c.path << " in " << c.data_dir;
  }
  // The way back: a relative stored path is joined to the data directory, and an absolute one is
  // returned as it is.
  EXPECT_EQ(store_resolve_key_path("keys/A.pem", "/srv/p"), "/srv/p/keys/A.pem");
  EXPECT_EQ(store_resolve_key_path("/k/A.pem", "/srv/p"), "/k/A.pem");
}

TEST_F(KeyFiles, AReadForAnExportFollowsNoLinkOnItsWay) {
  const std::string through_link = "bad_param: 参数错误: 路径经过符号链接，导出时不读取";
  std::filesystem::create_directories(tmp / "keys" / "sub");
  write(tmp / "keys" / "id", "key");
  std::filesystem::create_symlink(tmp / "keys" / "id", tmp / "key-link");
  std::filesystem::create_symlink(tmp / "keys", tmp / "dir-link");
  struct Case {
    std::filesystem::path path;
    std::string refusing;  // what Follow gives is "ok: key" unless said
    std::string following = "ok: key";
  };
  // A ".." is accepted as long as no link is passed on the way, so keys/sub/../id reads while the
  // same steps through dir-link do not, though both end at one file. Paths that fail for another
  // reason give the same error in both modes.
  const std::vector<Case> cases = {
      {tmp / "keys" / "id", "ok: key"},
      {tmp / "keys" / "sub" / ".." / "id", "ok: key"},
      {tmp / "key-link", through_link},
      {tmp / "dir-link" / "id", through_link},
      {tmp / "dir-link" / "sub" / ".." / "id", through_link},
      {tmp / "keys" / "id" / "x", "io: IO 错误: Not a directory", "io: IO 错误: Not a directory"},
      {tmp / "keys" / "gone", "io: IO 错误: No such file or directory", "io: IO 错误: No such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.path, KeyFileLinks::Refuse), c.refusing) << c.path;
    EXPECT_EQ(read(c.path), c.following) << c.path;
  }
  // A relative path starts at the data directory, links refused below it;
  // the data directory's own path may go through one.
  std::filesystem::create_directories(data / "keys");
  write(data / "keys" / "id", "key");
  std::filesystem::create_symlink(data / "keys", data / "dir-link");
  EXPECT_EQ(read("keys/id", KeyFileLinks::Refuse), "ok: key");
  // The link's target lies inside the data directory as well, and it is refused all the same.
  EXPECT_EQ(read("dir-link/id", KeyFileLinks::Refuse), through_link);
  std::filesystem::create_symlink(data, tmp / "data-link");
  // Here the link is the data directory's own path, which is the starting point and not part of
  // the requested path.
  EXPECT_EQ(error_of([&] { store_read_key_file("keys/id", tmp / "data-link", KeyFileLinks::Refuse); }), "ok");
}

TEST_F(KeyFiles, SaveMakesPrivateFilesAndRefusesEmptyContent) {
  auto keys = data / "new" / "keys";
  // Neither "new" nor "keys" exists yet, so the call has to create both levels.
  EXPECT_EQ(error_of([&] { store_save_key_file(data / "new", ""); }), "bad_param: 参数错误: 私钥内容为空");
  EXPECT_TRUE(std::filesystem::is_directory(keys)) << "the directory is made before the check";

  // The returned path is relative to the directory passed in, so it is joined to data / "new"
  // again before the file is opened. Saving the same content twice gives two files, so the name
  // does not come from the content.
  auto a = store_save_key_file(data / "new", "KEY");
  auto b = store_save_key_file(data / "new", "KEY");
  EXPECT_NE(a, b);
  // The 26 characters are digits and capitals without I, L, O and U.
  EXPECT_TRUE(std::regex_match(a.string(), std::regex("keys/[0-9A-HJKMNP-TV-Z]{26}\\.pem"))) << a;
  for (const auto& p : {data / "new" / a, data / "new" / b}) {
    std::ifstream in(p, std::ios::binary);
    // "KEY" was passed without a line end, and the saved file has one added.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "KEY\n");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file-type bits from st_mode. What remains must be exactly read and write
    // for the owner, with nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat dir {};
  ASSERT_EQ(::stat(keys.c_str(), &dir), 0);
  // The directory also needs the execute bit, without which its owner could not reach the files in
  // it.
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace pelorix::store

// Reads and writes of `ai_conversation` and `ai_message`.
#include "store/conversations.hpp"

#include "base/error.hpp"
#include "store/ids.hpp"
#include "store/json_field.hpp"
#include "store/row_columns.hpp"

namespace pelorix::store {

// Needs a statement already stepped onto a row. Columns are looked up by name, so `SELECT *` works
// whatever order the table has them in; a missing column or a NULL in one of these throws Db.
ConversationRow store_read_conversation_row(Statement& st) {
  return ConversationRow{st.text("id"), st.text("title"), st.text("scope_json"), st.int64("created_at"),
                         st.int64("updated_at")};
}

// The token counts are the two columns that may be NULL, read as nullopt; a NULL in another column
// throws Db.
MessageRow store_read_message_row(Statement& st) {
  return MessageRow{st.text("id"),           st.text("conversation_id"), st.text("role"),
                    st.text("content_json"), st.opt_int64("tokens_in"),  st.opt_int64("tokens_out"),
                    st.int64("created_at")};
}

ConversationRow store_create_ai_conversation(Connection& conn, const std::string& title, const json& scope) {
  const std::string id = store_new_id();
  // One clock reading serves both time columns, so a new conversation starts with the two exactly
  // equal.
  const std::int64_t now = store_now_ms();
  conn.execute("INSERT INTO ai_conversation(id, title, scope_json, created_at, updated_at) VALUES(?,?,?,?,?)", id,
               title, json_dump(scope), now, now);
  // The reply comes from the table rather than from the arguments, through the same reader as
  // other rows, so it holds the scope as the serialised text that was stored.
  auto st = conn.prepare("SELECT * FROM ai_conversation WHERE id = ?");
  st.bind_all(id);
  if (!st.step()) throw AppError(ErrorKind::NotFound, "会话 " + id);
  return store_read_conversation_row(st);
}

// The parameters are taken by value because they then live in the coroutine's frame until the
// awaited work ends; that is what lets the lambda capture them by reference while it runs on
// another thread. The other pool overloads here rely on the same.
awaitable<ConversationRow> store_create_ai_conversation(StorePool pool, std::string title, json scope) {
  co_return co_await pool.run([&](Connection& c) { return store_create_ai_conversation(c, title, scope); });
}

void store_touch_ai_conversation(Connection& conn, const std::string& id) {
  conn.execute("UPDATE ai_conversation SET updated_at=? WHERE id=?", store_now_ms(), id);
}

awaitable<void> store_touch_ai_conversation(StorePool pool, std::string id) {
  co_await pool.run([&](Connection& c) { store_touch_ai_conversation(c, id); });
}

void store_insert_ai_message(Connection& conn, const std::string& conversation_id, const std::string& role,
                             const json& content, std::optional<std::int64_t> tokens_in,
                             std::optional<std::int64_t> tokens_out) {
  const std::string id = store_new_id();
  const std::string text = json_dump(content);
  // Read before the insert, while the touch below reads the clock again for itself. A message
  // stamped 1000 may thus leave its conversation at 1001.
  const std::int64_t created_at = store_now_ms();
  conn.execute(
      "INSERT INTO ai_message(id, conversation_id, role, content_json, tokens_in, tokens_out, created_at)\n"
      "             VALUES(?,?,?,?,?,?,?)",
      id, conversation_id, role, text, tokens_in, tokens_out, created_at);
  // Reached only when the insert succeeded: a refused one throws first, and the conversation's
  // time stays as it was.
  store_touch_ai_conversation(conn, conversation_id);
}

awaitable<void> store_insert_ai_message(StorePool pool, std::string conversation_id, std::string role, json content,
                                        std::optional<std::int64_t> tokens_in, std::optional<std::int64_t> tokens_out) {
  co_await pool.run(
      [&](Connection& c) { store_insert_ai_message(c, conversation_id, role, content, tokens_in, tokens_out); });
}

std::vector<MessageRow> store_list_ai_messages(Connection& conn, const std::string& conversation_id) {
  // Times are in milliseconds, so two messages can share one; the id then settles their order, and
  // repeated reads list them alike.
  auto st = conn.prepare("SELECT * FROM ai_message WHERE conversation_id = ? ORDER BY created_at, id");
  st.bind_all(conversation_id);
  std::vector<MessageRow> out;
  while (st.step()) out.push_back(store_read_message_row(st));
  return out;
}

awaitable<std::vector<MessageRow>> store_list_ai_messages(StorePool pool, std::string conversation_id) {
  co_return co_await pool.run([&](Connection& c) { return store_list_ai_messages(c, conversation_id); });
}

// Takes the row by value so a caller can move it in and its strings are passed on without a copy.
// Only the scope text is parsed.
Conversation conversation_row_to_info(ConversationRow row) {
  return Conversation{std::move(row.id), std::move(row.title), store_parse_json_field(row.scope_json), row.created_at,
                      row.updated_at};
}

ConversationMessage conversation_message_from_row(MessageRow row) {
  return ConversationMessage{std::move(row.id),  std::move(row.conversation_id), std::move(row.role),
                             store_parse_json_field(row.content_json), row.tokens_in, row.tokens_out,
                             row.created_at};
}

// Keys are camelCase here, unlike the row's field names, and `scope` goes out as nested JSON, not
// as a string of JSON.
json conversation_to_json(const Conversation& c) {
  return json{{"id", c.id}, {"title", c.title}, {"scope", c.scope}, {"createdAt", c.created_at},
              {"updatedAt", c.updated_at}};
}

// Both token keys are present in every message, with or without a count, so a reader need not test
// for a missing key.
json conversation_message_to_json(const ConversationMessage& m) {
  return json{{"id", m.id},
              {"conversationId", m.conversation_id},
              {"role", m.role},
              {"content", m.content},
              {"tokensIn", json_or_null(m.tokens_in)},
              {"tokensOut", json_or_null(m.tokens_out)},
              {"createdAt", m.created_at}};
}

}  // namespace pelorix::store

// The assistant's conversations and their messages, as the browser lists,
// creates and deletes them. Messages are written by the agent loop.
#include "ai/agent/chat_job.hpp"
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/ai_records.hpp"
#include "store/conversations.hpp"

namespace pelorix::commands {

using store::Connection;


// Creates a conversation on request, where ai_chat creates one for a first message. A title left
// out becomes empty text and a scope left out a default AiScope, so the store is given both in any
// case.
awaitable<json> ai_conversation_create(const CallRecord& call, std::optional<std::string> title,
                                       std::optional<records::AiScope> scope) {
  std::string named = title.value_or("");
  auto document = ai::conversation_scope_document(scope.value_or(records::AiScope{}));
  auto row =
      co_await store::store_create_ai_conversation(store_pool(call.state), std::move(named), std::move(document));
  co_return store::conversation_to_json(store::conversation_row_to_info(std::move(row)));
}

awaitable<json> ai_conversation_list(const CallRecord& call) {
  // The rows are read to the end inside the callback, while the connection is at hand, and turned
  // into JSON after it; an empty table gives an empty array.
  auto rows = co_await store_pool(call.state).run([](Connection& c) {
    auto st = c.prepare("SELECT * FROM ai_conversation ORDER BY updated_at DESC");
    std::vector<store::ConversationRow> out;
    while (st.step()) out.push_back(store::store_read_conversation_row(st));
    return out;
  });
  json out = json::array();
  for (auto& r : rows) out.push_back(store::conversation_to_json(store::conversation_row_to_info(std::move(r))));
  co_return out;
}

// Two statements on their own: a failure of the second leaves the
// conversation without messages, never messages without their conversation.
awaitable<json> ai_conversation_delete(const CallRecord& call, std::string id) {
  const auto& pool = store_pool(call.state);
  // The callback borrows id, which lives in this coroutine's frame until the co_await is over. The
  // number of rows removed is not looked at, so an unknown id is not told from a known one here.
  co_await pool.run([&](Connection& c) { c.execute("DELETE FROM ai_message WHERE conversation_id = ?", id); });
  co_await pool.run([&](Connection& c) { c.execute("DELETE FROM ai_conversation WHERE id = ?", id); });
  co_return nullptr;
}

// Does not check first that the conversation exists; the messages keep the order the store returns
// them in.
awaitable<json> ai_messages(const CallRecord& call, std::string conversation_id) {
  auto rows = co_await store::store_list_ai_messages(store_pool(call.state), conversation_id);
  json out = json::array();
  for (auto& r : rows) out.push_back(store::conversation_message_to_json(store::conversation_message_from_row(std::move(r))));
  co_return out;
}

std::vector<CommandFn> ai_conversation_commands() {
  using records::bind;
  // The texts in angle brackets are the JSON keys, in the order of the body's parameters after the
  // call: conversationId fills conversation_id.
  return {
      bind<ai_conversation_create, "title", "scope">("ai_conversation_create", "Conversation"),
      bind<ai_conversation_list>("ai_conversation_list", "list of Conversation"),
      bind<ai_conversation_delete, "id">("ai_conversation_delete", "null"),
      bind<ai_messages, "conversationId">("ai_messages", "list of ConversationMessage"),
  };
}

}  // namespace pelorix::commands

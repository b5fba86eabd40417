// The assistant's conversations and their messages. The AI commands and
// the agent loop call these; listing and deleting conversations are their
// own statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "store/connection.hpp"
#include "store/pool.hpp"

namespace pelorix::store {

struct ConversationRow {
  std::string id;
  std::string title;
  std::string scope_json;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;  // creation, a new message, or a touch
};

struct MessageRow {
  std::string id;
  std::string conversation_id;
  std::string role;
  std::string content_json;
  std::optional<std::int64_t> tokens_in;
  std::optional<std::int64_t> tokens_out;
  std::int64_t created_at = 0;
};

// Reply records: the stored JSON read back leniently ({} and a warning).
struct Conversation {
  std::string id;
  std::string title;
  json scope;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct ConversationMessage {
  std::string id;
  std::string conversation_id;
  std::string role;
  json content;
  std::optional<std::int64_t> tokens_in;
  std::optional<std::int64_t> tokens_out;
  std::int64_t created_at = 0;
};

ConversationRow store_read_conversation_row(Statement& st);
MessageRow store_read_message_row(Statement& st);

// A new conversation (created_at = updated_at = now), read back; NotFound
// "会话 {id}" when it cannot be.
ConversationRow store_create_ai_conversation(Connection& conn, const std::string& title, const json& scope);
awaitable<ConversationRow> store_create_ai_conversation(StorePool pool, std::string title, json scope);

// Moves updated_at to now; an unknown id changes nothing and is no error.
void store_touch_ai_conversation(Connection& conn, const std::string& id);
awaitable<void> store_touch_ai_conversation(StorePool pool, std::string id);

// Adds a message, then touches its conversation (so the conversation's
// updated_at is not before the message's created_at). Db when the
// conversation does not exist (foreign key); then nothing is stored.
void store_insert_ai_message(Connection& conn, const std::string& conversation_id, const std::string& role,
                             const json& content, std::optional<std::int64_t> tokens_in,
                             std::optional<std::int64_t> tokens_out);
awaitable<void> store_insert_ai_message(StorePool pool, std::string conversation_id, std::string role, json content,
                                        std::optional<std::int64_t> tokens_in, std::optional<std::int64_t> tokens_out);

// Oldest first, then by id; empty for an unknown conversation.
std::vector<MessageRow> store_list_ai_messages(Connection& conn, const std::string& conversation_id);
awaitable<std::vector<MessageRow>> store_list_ai_messages(StorePool pool, std::string conversation_id);

Conversation conversation_row_to_info(ConversationRow row);
ConversationMessage conversation_message_from_row(MessageRow row);
json conversation_to_json(const Conversation& c);
json conversation_message_to_json(const ConversationMessage& m);

}  // namespace pelorix::store

// Records of the AI settings and AI commands: the provider configuration,
// model profiles and their stored list, the permission configuration, the
// scope of a conversation, the chat and takeover arguments, the agent's task
// list entry, and the user's answer to a confirmation request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace pelorix::records {

// The API key is held in a wiping buffer: configurations are copied per
// job and per command, and no copy may leave the key behind when freed.
struct ProviderConfig {
  std::string base_url;
  SecretBuffer api_key;
  std::string model;
  float temperature = 0.3f;
  std::uint64_t context_window = 32768;
  std::optional<std::string> proxy;
  bool stream = true;

  static constexpr std::string_view record_name = "ProviderConfig";
  static const auto& fields() {
    static const auto f = records::fields(
        field("baseUrl", &ProviderConfig::base_url), field("apiKey", &ProviderConfig::api_key),
        field("model", &ProviderConfig::model), field("temperature", &ProviderConfig::temperature, 0.3f),
        field("contextWindow", &ProviderConfig::context_window, std::uint64_t{32768}),
        field("proxy", &ProviderConfig::proxy), field("stream", &ProviderConfig::stream, true));
    return f;
  }
};

// Unlike ProviderConfig, a profile has no defaults.
struct ModelProfile {
  std::string id;
  std::string name;
  std::string base_url;
  SecretBuffer api_key;
  std::string model;
  float temperature = 0;
  std::uint64_t context_window = 0;
  std::optional<std::string> proxy;
  bool stream = false;

  static constexpr std::string_view record_name = "ModelProfile";
  static const auto& fields() {
    static const auto f = records::fields(
        field("id", &ModelProfile::id), field("name", &ModelProfile::name), field("baseUrl", &ModelProfile::base_url),
        field("apiKey", &ModelProfile::api_key), field("model", &ModelProfile::model),
        field("temperature", &ModelProfile::temperature), field("contextWindow", &ModelProfile::context_window),
        field("proxy", &ModelProfile::proxy), field("stream", &ModelProfile::stream));
    return f;
  }
};

struct ModelProfileStore {
  std::vector<ModelProfile> profiles;
  std::optional<std::string> active_id;

  static constexpr std::string_view record_name = "ModelProfileStore";
  static const auto& fields() {
    static const auto f = records::fields(defaulted("profiles", &ModelProfileStore::profiles),
                                          field("activeId", &ModelProfileStore::active_id, std::nullopt));
    return f;
  }
};

enum class PermissionMode : std::uint8_t { ReadOnly, ReadWrite, Silent };
template <>
struct EnumNames<PermissionMode> {
  static constexpr std::string_view type_name = "PermissionMode";
  static constexpr std::array<std::string_view, 3> names{"read_only", "read_write", "silent"};
};

struct PermissionConfig {
  PermissionMode mode = PermissionMode::ReadOnly;
  std::vector<std::string> danger_rules;

  static constexpr std::string_view record_name = "PermissionConfig";
  static const auto& fields() {
    static const auto f =
        records::fields(field("mode", &PermissionConfig::mode), defaulted("dangerRules", &PermissionConfig::danger_rules));
    return f;
  }
};

struct AiScope {
  std::optional<std::string> session_id;
  std::optional<std::string> tab_id;
  std::optional<std::string> conn_id;
  std::optional<std::string> asset_id;

  static constexpr std::string_view record_name = "AiScope";
  static const auto& fields() {
    static const auto f = records::fields(field("sessionId", &AiScope::session_id), field("tabId", &AiScope::tab_id),
                                          field("connId", &AiScope::conn_id), field("assetId", &AiScope::asset_id));
    return f;
  }
};

struct AiChatArgs {
  std::optional<std::string> conversation_id;
  AiScope scope;
  std::string message;
  std::optional<std::string> selection;
  // Each a data URL, or the Base64 text of a PNG image.
  std::optional<std::vector<std::string>> images;
  std::optional<bool> plan_mode;

  static constexpr std::string_view record_name = "AiChatArgs";
  static const auto& fields() {
    static const auto f = records::fields(
        field("conversationId", &AiChatArgs::conversation_id), field("scope", &AiChatArgs::scope),
        field("message", &AiChatArgs::message), field("selection", &AiChatArgs::selection),
        field("images", &AiChatArgs::images), field("planMode", &AiChatArgs::plan_mode));
    return f;
  }
};

struct TakeoverEnterArgs {
  std::string tab_id;

  static constexpr std::string_view record_name = "TakeoverEnterArgs";
  static const auto& fields() {
    static const auto f = records::fields(field("tabId", &TakeoverEnterArgs::tab_id));
    return f;
  }
};

enum class TodoStatus : std::uint8_t { Pending, InProgress, Completed };
template <>
struct EnumNames<TodoStatus> {
  static constexpr std::string_view type_name = "TodoStatus";
  static constexpr std::array<std::string_view, 3> names{"pending", "in_progress", "completed"};
};

// One entry of the agent's task list, written inside agent events.
struct TodoItem {
  std::string content;
  TodoStatus status = TodoStatus::Pending;

  static constexpr std::string_view record_name = "TodoItem";
  static const auto& fields() {
    static const auto f = records::fields(field("content", &TodoItem::content), field("status", &TodoItem::status));
    return f;
  }
};

// The user's answer to a confirmation request.
enum class ConfirmDecision : std::uint8_t { Allow, AllowSession, Deny };
template <>
struct EnumNames<ConfirmDecision> {
  static constexpr std::string_view type_name = "ConfirmDecision";
  static constexpr std::array<std::string_view, 3> names{"allow", "allow_session", "deny"};
};

}  // namespace pelorix::records

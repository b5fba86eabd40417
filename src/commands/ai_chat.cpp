// ai_chat: one message to the assistant. The command makes sure the message
// has a conversation, registers the job, starts it and answers at once;
// everything else reaches the browser on the channel.
#include "ai/agent/chat_job.hpp"
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/ai_records.hpp"
#include "store/conversations.hpp"
#include "store/ids.hpp"

namespace pelorix::commands {

awaitable<json> ai_chat(const CallRecord& call, records::AiChatArgs args, Channel channel) {
  auto& state = app_state(call);
  std::string conversation_id;
  if (args.conversation_id) {
    conversation_id = *args.conversation_id;  // used as given, even when no such conversation exists
  } else {
    auto create = store::store_create_ai_conversation(store_pool(state), ai::conversation_title_from_message(args.message),
                                                      ai::conversation_scope_document(args.scope));
    conversation_id = (co_await std::move(create)).id;
  }

  auto job = ai::ai_job_context_new(store::store_new_id());
  state.ai_jobs->insert(job);
  ai::AgentRun run{
      ai::ToolEnv{state.sessions, state.store, state.db_conns, args.scope, job},
      state.ai_jobs,
      state.ai,
      state.recon,
      std::move(channel),
      conversation_id,
      std::move(args.message),
      std::move(args.selection),
      args.images.value_or(std::vector<std::string>{}),
      args.plan_mode.value_or(false),
  };
  ai::spawn_chat_job(call.app.io, std::move(run));
  co_return json{{"jobId", job->id}, {"conversationId", conversation_id}};
}

std::vector<CommandFn> ai_chat_commands() {
  using records::bind;
  return {
      bind<ai_chat, "args", "channel">("ai_chat", "JSON value"),
  };
}

}  // namespace pelorix::commands

// The agent loop (agent_loop.hpp).
#include "ai/agent/agent_loop.hpp"

#include <cmath>

#include <fmt/format.h>

#include "ai/agent/agent_events.hpp"
#include "ai/guard/guard.hpp"
#include "ai/provider/ai_event.hpp"
#include "ai/provider/chat_request.hpp"
#include "ai/provider/provider_client.hpp"
#include "ai/provider/truncate.hpp"
#include "ai/tools/file_change.hpp"
#include "ai/tools/file_edit.hpp"
#include "ai/tools/plan_mode.hpp"
#include "ai/tools/prompt_texts.hpp"
#include "ai/tools/tool_catalogue.hpp"
#include "records/json_text.hpp"
#include "records/record.hpp"
#include "base/awaitable.hpp"
#include "base/log.hpp"
#include "base/white_space.hpp"
#include "store/audit.hpp"
#include "store/conversations.hpp"

namespace pelorix::ai {
namespace {

using records::ChatMessage;

// The stored rows as the model sees them; a row that is not a readable
// message is left out.
std::vector<ChatMessage> history_from_rows(const std::vector<store::MessageRow>& rows) {
  std::vector<ChatMessage> out;
  for (const auto& row : rows) {
    // The try is inside the loop so that one unreadable row costs only itself and not the rest of
    // the conversation.
    try {
      out.push_back(records::read_text<ChatMessage>(row.content_json));
    } catch (const std::exception&) {
    }
  }
  return out;
}

// The lower bound also keeps the divisor in turns() from being zero: a configured 0 becomes 1000.
std::uint64_t clamp_window(std::uint64_t w) { return std::clamp<std::uint64_t>(w, 1000, 2000000); }

enum class Asked { Run, Refused };

// One run's working state; lives as long as the run.
struct Turns {
  // Refers to the parameter held in run_agent_loop's coroutine frame, so this object must not
  // outlive that call.
  AgentRun& run;
  records::PermissionMode mode;
  std::vector<std::string> danger_rules;
  std::vector<ToolSpec> tools;
  std::vector<ChatMessage> history;
  // Must be set before turns() runs, which divides by it.
  std::uint64_t window = 0;
  std::uint32_t turn = 0;
  // Counts requests started, including one that then fails. The turn number differs: it is raised
  // before the limit check and so can pass the limit without a request.
  std::uint32_t model_calls = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  // Set by a reply that nearly fills the window and consumed before the next request.
  bool compact = false;
  // Set on cancellation or a failed request, both of which have an error event of their own; it
  // suppresses the stored answer and the done event.
  bool stopped = false;
  bool ended = false;  // a plan was submitted
  std::string answer{};

  void send(const json& e) const { channel_send(run.channel, e); }

  void cancelled() {
    stopped = true;
    send(event::error("已取消", false));
  }

  // Chat APIs expect an answer for each tool call id in the history, so each way out of handle()
  // goes through here, refusals included.
  void tool_message(const std::string& call_id, std::string text) {
    history.push_back(chat_message_tool(call_id, std::move(text)));
  }

  // Waits for the user's answer; cancellation counts as a refusal.
  awaitable<Asked> ask(const ToolCall& call, const json& args, const GuardDecision& d) {
    const auto& name = call.function.name;
    // A category approved earlier in this job skips both the preview and the question.
    if (d.category && run.env.job->approved(std::string(*d.category))) co_return Asked::Run;

    json preview = nullptr;
    {
      // The snapshot lives only in this block, so the file contents it holds are released before
      // the wait for the user, which may be long.
      auto snap = co_await capture_file_snapshot(run.env, name, args);
      if (snap) {
        if (auto p = file_change_preview(*snap)) preview = to_json(*p);
      }
    }
    auto& job = *run.env.job;
    // Cleared before the event goes out. A leftover decision would otherwise answer this question,
    // and clearing after the event could wipe out a quick reply.
    job.decision.store(std::nullopt);
    send(event::confirm_required(call.id, name, args, d.level == RiskLevel::Danger ? "danger" : "needs_confirm",
                                 fmt::format("{} {}\n{}", name, call.function.arguments, d.message), d.message,
                                 std::move(preview)));
    auto outcome = co_await ai_wait_decision(run.env.job);
    // An outcome that holds no decision, as on cancellation, gives a null pointer here and is
    // treated like Deny.
    const auto* decision = std::get_if<records::ConfirmDecision>(&outcome);
    if (!decision || *decision == records::ConfirmDecision::Deny) co_return Asked::Refused;
    // Not remembered for "danger", nor for "unknown": one approval would
    // otherwise let every unclassified command run for the rest of the job.
    if (*decision == records::ConfirmDecision::AllowSession && d.category && *d.category != "danger" &&
        *d.category != "unknown")
      job.approve(std::string(*d.category));
    co_return Asked::Run;
  }

  // One tool call of a reply, from its toolCall event to its toolResult.
  awaitable<void> handle(const ToolCall& call) {
    const auto& name = call.function.name;
    const json args = parse_tool_arguments(call.function.arguments);
    send(event::tool_call(call.id, name, args, tool_call_summary(name, args)));

    // Plan mode is checked before the guard, so a call it blocks never leads to a question to the
    // user.
    if (run.plan_mode) {
      if (auto refusal = plan_mode_check(name)) {
        const std::string summary = fmt::format("计划模式下被拦截：{}", name);
        send(event::tool_result(call.id, false, summary, summary + "\n" + std::string(*refusal), false, std::nullopt));
        tool_message(call.id, std::string(*refusal) + "\n（系统拦截，不是你调错了）");
        co_return;
      }
    }

    // A name outside the catalogue has no row; it still passes through the guard, with an empty
    // context.
    const ToolRow* row = tool_row(name);
    const GuardContext where = row && row->context ? row->context(run.env, args) : GuardContext{};
    const GuardDecision d = guard_decide(mode, danger_rules, name, args, where);
    // The gate is acted on before the guard's decision, so the user is not asked to confirm a
    // write that the gate turns down anyway.
    if (auto gate = write_gate_check(name, run.env.job->tool_state, args)) {
      send(event::tool_result(call.id, false, truncate_with_ellipsis(gate->text, 400), gate->text, gate->truncated,
                              gate->exit_code));
      tool_message(call.id, gate->text);
      co_return;
    }

    // The refusal is also told to the model, with advice to take another way, so that the loop can
    // go on without repeating the same call.
    if (d.decision == GuardAction::Refuse) {
      const std::string m = fmt::format("已拒绝：{}", d.message);
      send(event::tool_result(call.id, false, m, m, false, std::nullopt));
      tool_message(call.id, fmt::format("被系统拒绝：{}。请改用安全的方式完成任务；若确有必要，提示用户切换权限档位，不要反复重试。",
                                        d.message));
      co_return;
    }
    if (d.decision == GuardAction::Ask) {
      auto asking = ask(call, args, d);
      if (co_await std::move(asking) == Asked::Refused) {
        send(event::tool_result(call.id, false, "用户拒绝了该操作", "用户拒绝了该操作。", false, std::nullopt));
        tool_message(call.id, "用户拒绝了此操作。请询问用户希望怎么做。");
        co_return;
      }
    }

    // Reached only by calls that were allowed or confirmed, so the audit record below covers calls
    // that ran and not refused ones.
    ToolRun ran = co_await run_tool_with_file_change(run.env, name, args);
    const ToolOutcome& o = ran.outcome;
    if (ran.change) send(event::file_change(call.id, ran.change->path, ran.change->before, ran.change->after));

    if (run.env.store) {
      store::AuditRecord audit{"ai", "exec", run.env.scope.session_id, run.env.scope.asset_id,
                               json{{"tool", name}, {"args", args}}, o.exit_code, std::nullopt};
      co_await store::store_record_audit(*run.env.store, std::move(audit));
    }

    // The event carries a summary cut at 400 and a text cut at 65536, while the history gets the
    // outcome's text as it is.
    send(event::tool_result(call.id, o.ok, truncate_with_ellipsis(o.text, 400), truncate_with_ellipsis(o.text, 65536),
                            o.truncated, o.exit_code));
    tool_message(call.id, o.text);

    const AfterCall after = row ? row->after : AfterCall::Nothing;
    if (after == AfterCall::Todos) send(event::todos(run.env.job->tool_state.todos()));
    if (after == AfterCall::Plan) {
      // The run ends only if a plan is really held in the tool state; otherwise the loop continues
      // with the tool's result.
      if (auto plan = run.env.job->tool_state.plan()) {
        send(event::plan_submitted(*plan));
        answer = *plan;
        ended = true;
      }
    }
  }

  // One model call raced with the job's cancellation; none when the run stopped.
  awaitable<std::optional<ChatResult>> ask_model(const ProviderClient& client) {
    ChatStreamSink sink(run.channel);
    // Both failures end the run, but differently: a cancellation is reported as final, a provider
    // error as retryable. Either way the caller sees an empty result and must send no further
    // error.
    try {
      auto call = chat_completion(client, history, tools, sink, run.env.job->cancel);
      ++model_calls;
      co_return co_await std::move(call);
    } catch (const ChatCancelled&) {
      cancelled();
    } catch (const AppError& e) {
      log_error("ai", "模型请求失败", {{"error", e.display()}});
      stopped = true;
      send(event::error(fmt::format("模型请求失败：{}", e.display()), true));
    }
    co_return std::nullopt;
  }

  // Each pass checks for cancellation, counts the turn, compacts if the last reply asked for it,
  // calls the model and runs the requested tools. It ends on a reply without tool calls, a
  // submitted plan, a cancellation, a failed request or the turn limit.
  awaitable<void> turns(const ProviderClient& client) {
    for (;;) {
      if (run.env.job->cancel->raised()) {
        cancelled();
        co_return;
      }
      // The increment comes first, so the pass after the last allowed one reports the limit
      // without calling the model.
      if (++turn > kMaxAgentTurns) {
        send(event::error(fmt::format("已达到最大轮次 {}，停止执行", kMaxAgentTurns), false));
        co_return;
      }
      if (compact) {
        compact = false;
        if (auto n = agent_compact_tool_results(history); n > 0)
          send(event::status("compacting", fmt::format("上下文接近窗口上限，已压缩 {} 条早期工具结果", n), turn));
      }

      auto result = co_await ask_model(client);
      if (!result) co_return;

      tokens_in += result->usage.prompt_tokens;
      tokens_out += result->usage.completion_tokens;
      // The prompt size of this request measures how full the history is. With a window of 128000,
      // 96000 prompt tokens give 75.0 and trigger compaction before the next request, which will
      // be longer still.
      const double used = static_cast<double>(result->usage.prompt_tokens) / static_cast<double>(window) * 100.0;
      if (std::isfinite(used) && used >= 75.0) compact = true;
      Usage u = result->usage;
      u.context_window = window;
      send(event::usage(u));

      if (result->tool_calls.empty()) {
        answer = std::move(result->content);
        co_return;
      }
      // The assistant message with its calls has to enter the history before the tool messages
      // that answer it.
      const auto calls = push_assistant_calls(history, result->content, std::move(result->tool_calls));
      for (const auto& call : calls) {
        // Checked between calls so that a cancellation stops the rest of a batch. No event is sent
        // here: the check at the top of the loop sends it, once.
        if (run.env.job->cancel->raised()) {
          stopped = true;
          break;
        }
        co_await handle(call);
        // Calls that follow a submitted plan in the same reply are not run.
        if (ended) co_return;
      }
    }
  }
};

// Parameters are taken by value because the coroutine frame must own them across the suspension.
// Without a store this does nothing, and a failed insert does not end the run.
awaitable<void> store_ignoring_failure(std::shared_ptr<store::StorePool> pool, std::string conversation_id,
                                       std::string role, json content, std::optional<std::int64_t> in,
                                       std::optional<std::int64_t> out) {
  if (!pool) co_return;
  try {
    auto insert = store::store_insert_ai_message(*pool, std::move(conversation_id), std::move(role), std::move(content),
                                                 in, out);
    co_await std::move(insert);
  } catch (const std::exception&) {
  }
}

}  // namespace

// Replaces old tool results by a short placeholder and keeps the last four whole: of six, the
// first two are replaced. The messages themselves stay, so each call id still has its answer.
std::size_t agent_compact_tool_results(std::vector<ChatMessage>& history) {
  std::vector<std::size_t> tools;
  for (std::size_t i = 0; i < history.size(); ++i)
    if (history[i].role == "tool") tools.push_back(i);
  if (tools.size() <= 4) return 0;
  std::size_t replaced = 0;
  // Written as k + 4 < size so that nothing is subtracted from an unsigned size.
  for (std::size_t k = 0; k + 4 < tools.size(); ++k) {
    auto& content = history[tools[k]].content;
    // A result no longer than the placeholder would gain nothing. This also skips results
    // compacted earlier, so the returned count covers new replacements only.
    if (content.is_string() && content.get_ref<const std::string&>().size() > prompts::kCompactedToolResult.size()) {
      content = std::string(prompts::kCompactedToolResult);
      ++replaced;
    }
  }
  return replaced;
}

PELORIX_FRAME_ALLOCATOR_REPORT_OFF
awaitable<void> run_agent_loop(AgentRun run) {
  // Mode and danger rules are copied once, so the whole run is judged by the permissions in force
  // at its start.
  const auto permission = run.ai->permission();
  Turns t{run, permission.mode, permission.danger_rules, tool_definitions(), {}};

  // The rows are read before the new user message is stored below; in the other order that message
  // would appear twice in the history.
  std::vector<store::MessageRow> rows;
  if (run.env.store) {
    try {
      rows = co_await store::store_list_ai_messages(*run.env.store, run.conversation_id);
    } catch (const std::exception&) {
    }
  }
  AgentContext ctx = co_await gather_agent_context(run.env, *run.recon, run.selection);
  fit_context_budget(ctx);
  const std::string context_text = append_context_blocks(ctx);

  // The order is system prompt, earlier conversation, environment, new message. The environment
  // text is not stored with the conversation, so each run gathers its own and old snapshots do not
  // pile up.
  t.history.push_back(chat_message_system(std::string(prompts::kSystemPrompt)));
  for (auto& m : history_from_rows(rows)) t.history.push_back(std::move(m));
  if (!trim_white_space(context_text).empty()) t.history.push_back(chat_message_user("[环境上下文]\n" + context_text));
  t.history.push_back(chat_message_user_with_images(run.message, run.images));

  {
    // Only the number of images is stored, not their data. The row is written before the model is
    // called, so the question is kept even if the run fails.
    auto stored = store_ignoring_failure(
        run.env.store, run.conversation_id, "user",
        json{{"role", "user"}, {"content", run.message}, {"imageCount", run.images.size()}}, std::nullopt, std::nullopt);
    co_await std::move(stored);
  }
  t.send(event::status("thinking", std::nullopt, 0));

  const ProviderClient client = provider_http_client(run.ai->provider());
  t.window = clamp_window(client.config().context_window);

  {
    co_await t.turns(client);
  }

  const std::string job_id = run.env.job->id;
  // A stopped run stores no assistant row, so a partial run leaves no empty answer in the history.
  if (!t.stopped) {
    auto stored = store_ignoring_failure(run.env.store, run.conversation_id, "assistant",
                                         json{{"role", "assistant"}, {"content", t.answer}},
                                         static_cast<std::int64_t>(t.tokens_in), static_cast<std::int64_t>(t.tokens_out));
    co_await std::move(stored);
  }
  // Done for stopped runs too, since the user's message was added in any case.
  if (run.env.store) {
    try {
      co_await store::store_touch_ai_conversation(*run.env.store, run.conversation_id);
    } catch (const std::exception&) {
    }
  }
  // The last event of a run that was not stopped; a stopped one has already ended with its error
  // event.
  if (!t.stopped) t.send(event::done(t.answer, std::min(t.model_calls, kMaxAgentTurns), t.tokens_in, t.tokens_out));
  // Released last, so the job stays registered, and can be found for cancelling, until its final
  // event is out.
  run.jobs->release(job_id);
}
PELORIX_FRAME_ALLOCATOR_REPORT_ON

}  // namespace pelorix::ai

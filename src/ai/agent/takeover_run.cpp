// The terminal takeover (takeover_run.hpp).
#include "ai/agent/takeover_run.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "ai/agent/agent_events.hpp"
#include "ai/agent/agent_log.hpp"
#include "ai/tools/tab_guard.hpp"
#include "ai/guard/guard.hpp"
#include "ai/provider/ai_event.hpp"
#include "ai/provider/chat_request.hpp"
#include "ai/provider/provider_client.hpp"
#include "ai/tools/prompt_texts.hpp"
#include "ai/tools/server_tools.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_row.hpp"
#include "records/json_text.hpp"
#include "base/log.hpp"
#include "base/race.hpp"
#include "base/utf8_chars.hpp"
#include "session/registry.hpp"
#include "store/audit.hpp"
#include "store/ids.hpp"
#include "terminal/terminal_tab.hpp"

namespace pelorix::ai {
namespace {

using records::ChatMessage;

std::vector<ToolSpec> takeover_tools() {
  return {
      {"read_screen", "读取当前屏幕（纯文本 + 光标位置）", json{{"type", "object"}, {"properties", json::object()}}},
      {"send_keys", "向终端发送按键。特殊键：<enter> <ctrl+c> <tab> <up> <down>。",
       json{{"type", "object"},
            {"properties", {{"keys", {{"type", "string"}}}, {"enter", {{"type", "boolean"}}}}},
            {"required", json::array({"keys"})}}},
      {"wait_for", "等待屏幕出现某正则（超时返回失败）",
       json{{"type", "object"},
            {"properties", {{"pattern", {{"type", "string"}}}, {"timeout_ms", {{"type", "number"}}}}},
            {"required", json::array({"pattern", "timeout_ms"})}}},
      {"done", "任务完成或无法继续时调用，带总结。",
       json{{"type", "object"},
            {"properties", {{"summary", {{"type", "string"}}}, {"success", {{"type", "boolean"}}}}},
            {"required", json::array({"summary", "success"})}}},
  };
}

std::string takeover_system_prompt(std::string_view instruction) {
  return fmt::format(
      "{}\n\n你现在处于【接管模式】：直接操作一个真实的交互式终端（可能是 apt/vim/mysql 等 TUI）。每一步只做一个动作，先 "
      "read_screen 观察再行动。汇报节奏（硬性要求）：每发起一个动作之前，先用一两句话把因果说清楚 ——「看到 "
      "<屏幕上的关键信息>；因为 <你的判断>；所以下一步 <要做的动作>」。这段话会实时展示给用户 —— "
      "沉默地连续调用动作工具是不允许的。任务：{}",
      prompts::kSystemPrompt, instruction);
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Raises `either` once `a` or `b` is raised, or stops when `done` is.
awaitable<void> relay(std::shared_ptr<AsyncEvent> a, std::shared_ptr<AsyncEvent> b, std::shared_ptr<AsyncEvent> done,
                      std::shared_ptr<AsyncEvent> either) {
  auto wa = a->wait();
  auto wb = b->wait();
  auto wd = done->wait();
  auto first = co_await race(std::move(wa), std::move(wb), std::move(wd));
  if (first.index() != 2) either->raise();
}

struct Takeover {
  TakeoverRun& run;
  std::shared_ptr<AiJobContext> job;
  TakeoverToken token;
  std::shared_ptr<terminal::TerminalTab> tab;
  std::vector<ChatMessage> messages;
  std::vector<ToolSpec> tools = takeover_tools();
  std::uint32_t step = 0;
  std::string answer = "接管结束";
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  bool finished = false;
  std::string screen_text;
  std::string why;  // the model's text of this step, for the audit rows

  bool stopped() const { return token->raised() || job->cancel->raised(); }
  void send(const json& e) const { channel_send(run.channel, e); }

  void refuse(const std::string& call_id, const std::string& text) {
    send(event::tool_result(call_id, false, text, "", false, std::nullopt));
    messages.push_back(chat_message_tool(call_id, text));
  }
  void tool_message(const std::string& call_id, std::string text) {
    messages.push_back(chat_message_tool(call_id, std::move(text)));
  }

  // Ends the takeover (banner) and sends done for the endings that finish normally.
  void end(std::string_view reason, bool send_done) {
    takeover_finish(*run.takeovers, *run.sessions, run.tab_id, token, reason);
    release(send_done);
  }
  // The last steps of every ending (the done tool has already finished the
  // takeover itself).
  void release(bool send_done) {
    if (send_done) send(event::done(answer, step, tokens_in, tokens_out));
    run.jobs->release(run.job_id);
  }

  awaitable<void> quiet_wait() {
    for (int sleeps = 0; sleeps < 200 && !stopped(); ++sleeps) {
      const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(store::store_now_ms(), 0));
      const auto last = tab->last_output_ms.load();
      if ((now > last ? now - last : 0) > 299) break;
      co_await sleep_for(std::chrono::milliseconds(100));
    }
  }

  awaitable<void> done_tool(const ToolCall& call, const json& args) {
    const std::string summary = tool_arg_str(args, "summary").value_or("任务结束");
    bool success = true;
    if (args.is_object() && args.contains("success") && args["success"].is_boolean()) success = args["success"].get<bool>();
    send(event::tool_call(call.id, "done", args, fmt::format("结束：{}", summary)));
    send(event::tool_result(call.id, success, success ? "任务完成" : "任务失败", summary, false, std::nullopt));
    answer = summary;
    takeover_finish(*run.takeovers, *run.sessions, run.tab_id, token, success ? "任务完成" : "任务失败");
    finished = true;
    tool_message(call.id, "已结束");
    co_return;
  }

  awaitable<void> send_keys_tool(const ToolCall& call, const json& args) {
    const std::string keys = tool_arg_str(args, "keys").value_or("");
    const bool enter = tool_arg_true(args, "enter");
    send(event::tool_call(call.id, "send_keys", args, takeover_input_echo(keys, enter)));
    if (!run.allow_write) co_return refuse(call.id, "只读接管模式：send_keys 被全部拒绝");

    // Judged as send_keys' row judges keys, with what the tab holds: what
    // was typed since its line last ran, by this takeover or any job (a
    // command typed in pieces is judged whole), and what earlier lines may
    // have left running; the user's danger rules do not apply.
    const GuardVerdict v = send_keys_row.classify(json{{"keys", keys}, {"enter", enter}}, {}, tab_guard_context(*tab));
    if (v.level == RiskLevel::HardFloor) co_return refuse(call.id, fmt::format("被拒绝：{}", v.reason));
    if (v.level != RiskLevel::Safe) {
      job->decision.store(std::nullopt);
      send(event::confirm_required(call.id, "send_keys", json{{"keys", keys}}, "needs_confirm",
                                   fmt::format("AI 要输入：{}（{}）", keys, v.reason), v.reason, nullptr));
      auto got = co_await ai_wait_decision(job, token);
      if (std::holds_alternative<WaitCancelled>(got)) co_return refuse(call.id, "用户已夺回控制权，本次输入取消");
      if (std::get<records::ConfirmDecision>(got) == records::ConfirmDecision::Deny)
        co_return refuse(call.id, "用户拒绝了此输入");
    }

    auto typing = type_keys(*tab, keys, enter);
    if (auto failed = co_await std::move(typing)) co_return refuse(call.id, failed->text);
    if (run.store) {
      store::AuditRecord row{"ai",
                             "takeover",
                             tab->session_id,
                             std::nullopt,
                             json{{"keys", keys}, {"enter", enter}, {"tab", run.tab_id},
                                  {"why", std::string(utf8_head_chars(why, 500))}},
                             0,
                             std::nullopt};
      co_await store::store_record_audit(*run.store, std::move(row));
    }
    send(event::tool_result(call.id, true, "已发送", "", false, std::nullopt));
    tool_message(call.id, "已发送");
  }

  awaitable<void> wait_for_tool(const ToolCall& call, const json& args) {
    const std::string pattern = tool_arg_str(args, "pattern").value_or("");
    const std::uint64_t timeout = std::min<std::uint64_t>(tool_arg_u64(args, "timeout_ms").value_or(10000), 60000);
    send(event::tool_call(call.id, "wait_for", args, fmt::format("等待出现：{}", pattern)));
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(pattern, opts);  // a pattern that does not compile never matches
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    bool matched = false;
    std::string text;
    for (;;) {
      if (stopped()) break;
      text = join_lines(terminal::terminal_tail_lines(*tab, 30));
      if (re.ok() && RE2::PartialMatch(text, re)) {
        matched = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      co_await sleep_for(std::chrono::milliseconds(200));
    }
    const std::string summary =
        matched ? "模式已出现" : stopped() ? "等待被取消（用户夺回或任务取消）" : "等待超时";
    send(event::tool_result(call.id, matched, summary, text, false, std::nullopt));
    tool_message(call.id, summary);
  }

  // The model call, raced with both tokens; which one ended it, if any.
  enum class Stop { None, TookBack, Cancelled };
  awaitable<std::pair<Stop, std::optional<ChatResult>>> ask_model(const ProviderClient& client) {
    auto either = std::make_shared<AsyncEvent>();
    auto finished_call = std::make_shared<AsyncEvent>();
    asio::co_spawn(co_await asio::this_coro::executor, relay(token, job->cancel, finished_call, either),
                   asio::detached);
    ChatStreamSink sink(run.channel);
    std::optional<ChatResult> result;
    std::exception_ptr failure;
    try {
      result = co_await chat_completion(client, messages, tools, sink, either);
    } catch (const ChatCancelled&) {
    } catch (...) {
      failure = std::current_exception();
    }
    finished_call->raise();
    if (failure) std::rethrow_exception(failure);
    if (result) co_return std::pair{Stop::None, std::move(result)};
    co_return std::pair{token->raised() ? Stop::TookBack : Stop::Cancelled, std::nullopt};
  }

  awaitable<void> steps(const ProviderClient& client) {
    for (;;) {
      if (stopped()) co_return end("已取消", true);
      if (++step > run.max_steps) {
        answer = "达到步数上限，接管终止";
        co_return end("步数上限", true);
      }
      co_await quiet_wait();
      const auto snap = terminal::terminal_screen_snapshot(*tab);
      screen_text = snap.text;
      send(event::screen(run.tab_id, snap.text));
      messages.push_back(chat_message_user(fmt::format("当前屏幕（光标 r{} c{}，空闲 {}ms）：\n{}", snap.cursor_row,
                                                       snap.cursor_col, snap.last_output_ms_ago, snap.text)));

      std::pair<Stop, std::optional<ChatResult>> got;
      try {
        got = co_await ask_model(client);
      } catch (const AppError& e) {
        end("模型请求失败", false);
        send(event::error(e.display(), true));
        throw;
      }
      if (got.first == Stop::TookBack) co_return end("用户夺回", true);
      if (got.first == Stop::Cancelled) co_return end("已取消", true);
      ChatResult& r = *got.second;
      tokens_in += r.usage.prompt_tokens;
      tokens_out += r.usage.completion_tokens;
      why = r.content;
      if (r.tool_calls.empty()) {
        messages.push_back(chat_message_assistant(r.content, {}));
        answer = r.content;
        co_return end("模型停止", true);
      }
      const auto calls = push_assistant_calls(messages, r.content, std::move(r.tool_calls));
      for (const auto& call : calls) {
        if (stopped()) break;
        const json args = parse_tool_arguments(call.function.arguments);
        const auto& name = call.function.name;
        if (name == "done") {
          co_await done_tool(call, args);
          break;
        }
        if (name == "send_keys") {
          co_await send_keys_tool(call, args);
        } else if (name == "wait_for") {
          co_await wait_for_tool(call, args);
        } else if (name == "read_screen") {
          tool_message(call.id, screen_text);
        } else {
          tool_message(call.id, fmt::format("未知动作 {}", name));
        }
      }
      if (finished) co_return release(true);
    }
  }
};

// `token` is set once the takeover has begun, so the task can hand the tab
// back whatever ends the run.
awaitable<void> run_takeover(TakeoverRun& run, TakeoverToken& token) {
  auto job = ai_job_context_new(run.job_id);
  run.jobs->insert(job);
  try {
    token = takeover_begin(*run.takeovers, *run.sessions, run.tab_id);
  } catch (const AppError&) {
    run.jobs->release(run.job_id);
    throw;
  }
  std::shared_ptr<terminal::TerminalTab> tab;
  try {
    tab = session::session_get_tab(*run.sessions, run.tab_id);
  } catch (const AppError&) {
    takeover_finish(*run.takeovers, *run.sessions, run.tab_id, token, "终端不存在");
    run.jobs->release(run.job_id);
    throw AppError(ErrorKind::NotFound, "终端标签");
  }
  Takeover t{run, job, token, tab};
  std::optional<ProviderClient> client;
  try {
    client.emplace(provider_http_client(run.ai->provider()));
  } catch (const AppError&) {
    t.end("模型未配置", false);
    throw;
  }
  t.messages.push_back(chat_message_system(takeover_system_prompt(run.instruction)));
  t.messages.push_back(chat_message_user(fmt::format("请开始接管完成这个任务：{}", run.instruction)));
  co_await t.steps(*client);
}

awaitable<void> takeover_task(TakeoverRun run) {
  std::string failure;
  TakeoverToken token;
  try {
    co_await run_takeover(run, token);
    co_return;
  } catch (const AppError& e) {
    failure = e.display();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log_error(kAgentLogTarget, "接管失败", {{"error", failure}});
  channel_send(run.channel, event::error(fmt::format("接管失败：{}", failure), true));
  // Whatever went wrong, the tab is handed back (no second banner when the
  // run already ended it) and the job ends.
  if (token) takeover_finish(*run.takeovers, *run.sessions, run.tab_id, token, "接管失败");
  run.jobs->release(run.job_id);
}

}  // namespace

std::string takeover_input_echo(std::string_view keys, bool enter) {
  return enter ? fmt::format("输入：{} ⏎", keys) : fmt::format("输入：{}", keys);
}

void spawn_takeover_job(asio::any_io_executor io, TakeoverRun run) {
  if (run.max_steps == 0) run.max_steps = 1;
  // A strand of its own: the job's races (a model call or a command against
  // its cancellation) must not have their two sides run on two threads at
  // once, or a cancellation can be lost and the race wait for ever.
  asio::co_spawn(asio::make_strand(io), takeover_task(std::move(run)), [](std::exception_ptr) {});
}

}  // namespace pelorix::ai

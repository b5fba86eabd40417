// Chat jobs (chat_job.hpp).
#include "ai/agent/chat_job.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "ai/agent/agent_events.hpp"
#include "ai/agent/agent_log.hpp"
#include "ai/guard/guard_text.hpp"
#include "records/record.hpp"
#include "base/log.hpp"
#include "base/utf8_chars.hpp"
#include "base/white_space.hpp"

namespace pelorix::ai {
namespace {

// The line's words (split at Unicode white space) joined by one space.
std::string join_words(std::string_view line) {
  std::string out;
  for (std::string_view word : guard_words(line)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

awaitable<void> chat_task(AgentRun run) {
  auto channel = run.channel;
  auto jobs = run.jobs;
  const std::string job_id = run.env.job->id;
  std::string failure;
  bool bug = false;
  try {
    co_await run_agent_loop(std::move(run));
    co_return;
  } catch (const AppError& e) {
    failure = e.display();
  } catch (...) {
    bug = true;
  }
  if (bug) {
    log_error(kAgentLogTarget, "AI 任务 panic，本轮已中断");
    channel_send(channel, event::error("AI 任务内部出错了，本轮已中断。可以重发一次试试。", true));
  } else {
    log_error(kAgentLogTarget, "agent 运行失败", {{"error", failure}});
    channel_send(channel, event::error(fmt::format("AI 任务失败：{}", failure), true));
  }
  jobs->release(job_id);
}

}  // namespace

std::string conversation_title_from_message(std::string_view message) {
  for (std::size_t pos = 0;;) {
    const std::size_t nl = message.find('\n', pos);
    std::string_view line = message.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (!trim_white_space(line).empty()) {
      std::string title = join_words(line);
      if (utf8_char_count(title) > 24) title = std::string(utf8_head_chars(title, 24)) + "…";
      return title;
    }
    if (nl == std::string_view::npos) return {};
    pos = nl + 1;
  }
}

json conversation_scope_document(const records::AiScope& scope) {
  return json{{"scope", records::to_value(scope)}};
}

void spawn_chat_job(asio::any_io_executor io, AgentRun run) {
  // A strand of its own: the job's races (a model call or a command against
  // its cancellation) must not have their two sides run on two threads at
  // once, or a cancellation can be lost and the race wait for ever.
  asio::co_spawn(asio::make_strand(io), chat_task(std::move(run)), [](std::exception_ptr) {});
}

}  // namespace pelorix::ai

// The assistant's environment context (agent_context.hpp).
#include "ai/agent/agent_context.hpp"

#include <fmt/format.h>

#include "ai/tools/server_tools.hpp"
#include "ai/tools/tool_executor.hpp"
#include "base/error.hpp"
#include "base/utf8_chars.hpp"
#include "base/white_space.hpp"
#include "store/assets.hpp"
#include "store/ids.hpp"
#include "terminal/terminal_tab.hpp"

namespace pelorix::ai {
namespace {

// An entry is reused up to and including 59999 ms of age; at 60000 ms it is stale.
constexpr std::uint64_t kReconMaxAgeMs = 59999;
constexpr std::size_t kContextBudget = 65536;

// Trims the end only. The trimmed view points into s, so its offset is the length of the leading
// white space: for "  a b \n" the offset is 2 and the trimmed length 3, and the first 5 bytes, "
// a b", are kept. The result is a view of s and must not outlive its buffer.
std::string_view trim_end(std::string_view s) {
  std::string_view t = trim_white_space(s);
  return t.empty() ? t : s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// The order is tested first because the unsigned subtraction would wrap if the clock had stepped
// back; an entry dated in the future counts as fresh.
bool stale(std::uint64_t taken_ms, std::uint64_t now_ms) {
  return now_ms > taken_ms && now_ms - taken_ms > kReconMaxAgeMs;
}

}  // namespace

// Hands out a copy made under the lock, so a later put cannot change the text under the caller. A
// stale entry is only passed over here; put is what removes it.
std::optional<std::string> ReconCache::fresh(const std::string& session_id, std::uint64_t now_ms) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  if (it == entries_.end() || stale(it->second.taken_ms, now_ms)) return std::nullopt;
  return it->second.text;
}

void ReconCache::put(const std::string& session_id, std::uint64_t taken_ms, std::string text) {
  std::lock_guard lock(mu_);
  // Purging against the new snapshot's time keeps the map from growing with sessions that are no
  // longer probed.
  std::erase_if(entries_, [&](const auto& e) { return stale(e.second.taken_ms, taken_ms); });
  entries_[session_id] = Entry{taken_ms, std::move(text)};
}

std::size_t ReconCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

const std::vector<std::string>& recon_commands() {
  static const std::vector<std::string> commands = {
      "hostname; uname -a; whoami; uptime",
      "df -h | head -15",
      "free -m 2>/dev/null | head -5",
      "ss -lntp 2>/dev/null | head -25 || netstat -lntp 2>/dev/null | head -25",
      "systemctl --failed --no-pager 2>/dev/null | head -15",
      "echo \"== docker ps（总数 $(docker ps -q 2>/dev/null | wc -l)）==\"; docker ps --format '{{.Names}} {{.Status}}' "
      "2>/dev/null | head -60",
  };
  return commands;
}

// No lock is held while the commands run, so two callers that both miss the cache both probe the
// host, and the later put wins.
awaitable<std::string> recon_snapshot(ReconCache& cache, const std::string& session_id,
                                      std::shared_ptr<Transport> transport) {
  // A negative clock value becomes 0 instead of a huge unsigned one. The time is taken before the
  // first command, so a slow probe uses up part of its own minute.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(store::store_now_ms(), 0));
  if (auto text = cache.fresh(session_id, now)) co_return *text;

  std::string out;
  for (const auto& command : recon_commands()) {
    try {
      auto result = co_await transport->exec(command, std::chrono::seconds(8));
      auto [capped, cut] = cap_tool_output(result.stdout_text);
      // Only the end is trimmed, because leading blanks carry the column alignment of tables such
      // as the header of `free`.
      out += fmt::format("$ {}\n{}\n", command, trim_end(capped));
      if (cut) out += "（上一条命令输出超出预算已截断）\n";
    } catch (const AppError& e) {
      // A failed command becomes text in the snapshot and the next one still runs. That text is
      // cached too, so the failure is not retried until the entry goes stale.
      out += fmt::format("$ {}\n<侦察命令失败: {}>\n", command, e.display());
    }
  }
  cache.put(session_id, now, out);
  co_return out;
}

// Each source is optional: a missing session, asset or tab leaves its members empty and is not an
// error. The selection is stored first so that it survives the early returns.
awaitable<AgentContext> gather_agent_context(const ToolEnv& env, ReconCache& cache,
                                             std::optional<std::string> selection) {
  AgentContext ctx;
  ctx.selection = std::move(selection);
  const auto& scope = env.scope;
  if (!scope.session_id || !env.sessions) co_return ctx;
  std::shared_ptr<session::Session> s;
  try {
    s = session::session_get(*env.sessions, *scope.session_id);
  } catch (const AppError&) {
    co_return ctx;
  }
  auto transport = session::session_transport(*s);

  AgentConnection conn{s->name, s->kind, std::nullopt, transport ? transport->cwd() : std::nullopt};
  if (scope.asset_id && env.store) {
    try {
      auto asset = co_await store::store_get_asset(*env.store, *scope.asset_id);
      if (asset.host) conn.host = fmt::format("{}:{}", *asset.host, asset.port.value_or(0));
    } catch (const AppError&) {
    }
  }
  ctx.connection = std::move(conn);
  if (transport) {
    ctx.recon = co_await recon_snapshot(cache, *scope.session_id, transport);
  }

  if (scope.tab_id) {
    try {
      auto tab = session::session_get_tab(*env.sessions, *scope.tab_id);
      ctx.screen = terminal::terminal_screen_snapshot(*tab).text;
      ctx.lines = terminal::terminal_tail_lines(*tab, 80);
    } catch (const AppError&) {
    }
  }
  co_return ctx;
}

// Counts bytes, with one more per line for the newline that joins it. The selection goes first and
// whole: with 40000 bytes of other text and 30000 selected, the sum of 70000 is over 65536, so the
// selection is dropped and the cuts below are applied as well.
void fit_context_budget(AgentContext& ctx) {
  std::size_t total = (ctx.screen ? ctx.screen->size() : 0) + (ctx.recon ? ctx.recon->size() : 0);
  for (const auto& l : ctx.lines) total += l.size() + 1;
  if (ctx.selection) {
    if (total + ctx.selection->size() <= kContextBudget) return;
    ctx.selection.reset();
  } else if (total <= kContextBudget) {
    return;
  }
  if (ctx.recon) ctx.recon = std::string(utf8_head_chars(*ctx.recon, 8000));
  if (ctx.screen && ctx.screen->size() > 16000) ctx.screen = std::string(utf8_head_chars(*ctx.screen, 16000));
  // Drops from the front, since the newest output is at the end.
  if (ctx.lines.size() > 40) ctx.lines.erase(ctx.lines.begin(), ctx.lines.end() - 40);
}

std::string append_context_blocks(const AgentContext& ctx) {
  std::string out;
  if (ctx.connection) {
    out += "[会话上下文]\n";
    out += fmt::format("- 连接：{}（{}）\n", ctx.connection->name, records::enum_name(ctx.connection->kind));
    if (ctx.connection->host) out += fmt::format("- 主机：{}\n", *ctx.connection->host);
    if (ctx.connection->cwd) out += fmt::format("- 当前目录：{}\n", *ctx.connection->cwd);
  }
  if (!ctx.lines.empty()) {
    out += "[终端最近输出]\n";
    // The terminal text keeps its tail, where the latest output is, while the snapshot below keeps
    // its head, where the first commands are.
    out += utf8_tail_chars(join_lines(ctx.lines), 8000);
    out += '\n';
  }
  if (ctx.recon && !ctx.recon->empty()) {
    out += "[环境侦察快照]\n";
    out += utf8_head_chars(*ctx.recon, 12000);
    out += '\n';
  }
  if (ctx.selection && !ctx.selection->empty()) {
    out += "[用户选中的文本]\n";
    out += *ctx.selection;
    out += '\n';
  }
  return out;
}

}  // namespace pelorix::ai

// server_run: the boot sequence of `serve`, in its fixed order, then serving
// until a stop signal and the graceful stop. Each step below is named for
// what it does; the order matters where a comment says why.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "ai/provider/ai_settings.hpp"
#include "bin/subcommands.hpp"
#include "commands/app_state.hpp"
#include "commands/session_services.hpp"
#include "commands/table.hpp"
#include "db/mysql_query.hpp"
#include "server/banner.hpp"
#include "server/blob_sweep.hpp"
#include "base/build_info.hpp"
#include "base/crash.hpp"
#include "base/error.hpp"
#include "server/http_server.hpp"
#include "base/io_loops.hpp"
#include "server/hub.hpp"
#include "base/log.hpp"
#include "server/platform.hpp"
#include "base/spawn.hpp"
#include "server/static_files.hpp"
#include "session/channel_closed.hpp"
#include "session/close_tab.hpp"
#include "store/builtin_asset.hpp"
#include "store/data_dir_lock.hpp"
#include "store/migrations.hpp"
#include "store/store.hpp"
#include "sync/token.hpp"
#include "vault/vault_start.hpp"

namespace pelorix {
namespace {

namespace fs = std::filesystem;

// The built-in asset and the sync token only log their failures: the
// server still starts without them.
awaitable<void> ensure_builtin_asset(const store::StorePool& pool) {
  try {
    auto name = co_await pool.run(store::ensure_builtin_asset);
    log_info("boot", "内置本地资产就绪", {{"asset", name}});
  } catch (const AppError& e) {
    log_warn("boot", "内置本地资产创建失败", {{"error", e.display()}});
  }
}

awaitable<void> ensure_sync_token(const store::StorePool& pool, bool sync_only) {
  try {
    co_await sync::sync_ensure_token(pool);
    log_info("boot", "同步令牌已就绪",
             {{"hint", sync_only ? "用 `pelorix-server token` 查看" : "浏览器版「设置 → 资产同步」里可以查看"}});
  } catch (const AppError& e) {
    log_warn("boot", "同步令牌初始化失败，桌面端同步将不可用", {{"error", e.display()}});
  }
}

// The signals that stop the server gracefully: SIGHUP (its terminal or
// session went away) and SIGQUIT stop it as SIGTERM and SIGINT do, rather
// than end it at once with the newest commits left in the write-ahead log.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Completes on the first stop signal. The signal set stays installed for
// the rest of the process, so a second signal during the stop does nothing.
awaitable<void> shutdown_on_signal(std::shared_ptr<asio::signal_set> signals) {
  boost::system::error_code ec;
  bool ok = true;
  for (int signal : kStopSignals) {
    signals->add(signal, ec);
    ok = ok && !ec;
  }
  if (ok) co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  log_info("boot", "收到退出信号，正在优雅关闭");
  // Later signals are swallowed.
  signals->async_wait([](auto, auto) {});
}

// SIGUSR1 and SIGUSR2 ask nothing of this server: each is noted and
// ignored for the rest of the process (main ignores them until serving).
awaitable<void> note_user_signals(std::shared_ptr<asio::signal_set> signals) {
  boost::system::error_code ec;
  signals->add(SIGUSR1, ec);
  signals->add(SIGUSR2, ec);
  while (true) {
    auto [wait_ec, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return;
    log_info("boot", "收到信号，已忽略（停止服务请发 SIGTERM）", {{"signal", signal == SIGUSR1 ? "SIGUSR1" : "SIGUSR2"}});
  }
}

// How often the stop looks again for tabs whose input is stuck.
constexpr auto kStuckInputSweep = std::chrono::milliseconds(100);

// Until the last connection has ended, closes the tabs with a write under
// way: a request waiting on a shell that never reads would hold the stop
// for ever. It looks again and again, since a request already running when
// the stop began may start its write later. The shells end with the
// process anyway.
awaitable<void> close_stuck_tabs_until(std::shared_ptr<AppState> app, std::shared_ptr<std::atomic<bool>> served) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!served->load()) {
    session::session_close_tabs_with_stuck_input(*app->sessions, app->app.emitter.get());
    timer.expires_after(kStuckInputSweep);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Whether a file can be written, tried for real: a permission check alone
// passes for root, which a read-only mount or an immutable file still
// refuses. errno of the failure, or 0.
int write_refused(const fs::path& dir) {
  const fs::path probe = dir / (".pelorix-write-check-" + std::to_string(::getpid()));
  auto create = [&] { return ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); };
  int fd = create();
  // One of this number that ended before removing it (a server in a
  // container often has the same number at every start).
  if (fd < 0 && errno == EEXIST && ::unlink(probe.c_str()) == 0) fd = create();
  if (fd < 0) return errno;
  int err = ::write(fd, "x", 1) == 1 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  ::unlink(probe.c_str());
  return err;
}

// The store's files that exist must open for writing: a data.db restored
// by another user (root's, 0644) would otherwise open read-only, serve
// reads and fail every write. A link is followed, as the store follows it
// (a data.db kept on another disk).
void check_store_files_writable(const fs::path& dir) {
  for (const char* name : {"data.db", "data.db-wal", "data.db-shm"}) {
    const fs::path file = dir / name;
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != ENOENT) {
      throw StartupFailure("数据库文件不可写 " + file.string() + ": " + std::strerror(errno));
    }
  }
}

// A MySQL console closed by the stop: its statements still running end
// within a moment (their watch sees the close), and so do the calls that
// wait on them. Its outcome does not matter: the process is ending.
awaitable<void> close_console(std::shared_ptr<db::MysqlPool> pool) {
  try {
    auto closing = db::mysql_close(std::move(pool));  // named first (see runtime.hpp)
    co_await std::move(closing);
  } catch (const AppError&) {
  }
}

// The stop's grace is over and the calls still running are cut: what they
// wait on elsewhere is ended too. Redis commands and commands on SSH
// targets end with their calls' cancellation (the first closes its
// connection, the second asks the server to KILL the command); a MySQL
// statement cannot be interrupted from outside, so its console is closed.
void end_peer_waits(AppState& app, const asio::any_io_executor& ex) {
  for (auto& conn : app.db_conns->take_all()) {
    if (conn.mysql) spawn_detached(ex, close_console(std::move(conn.mysql)));
  }
}

// The data directory, made when missing. It must also be writable: the
// database and its write-ahead log, the logs and the staged files are all
// created in it, and without that each later step would fail in its own
// words, none naming the directory. One that others may read or enter is
// made private to the server's user; what it was is returned, for the log
// (which does not exist yet).
struct LoosenedDir {
  std::string mode;   // as it was, "0755"
  std::string error;  // why it could not be changed; empty when it was
};
std::optional<LoosenedDir> open_data_dir(const fs::path& dir) {
  try {
    store::ensure_private_dir(dir);
  } catch (const AppError& e) {
    throw StartupFailure("无法创建数据目录 " + dir.string() + ": " + e.text());
  }
  if (int err = write_refused(dir)) throw StartupFailure("数据目录不可写 " + dir.string() + ": " + std::strerror(err));
  check_store_files_writable(dir);

  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return std::nullopt;
  char was[8];
  std::snprintf(was, sizeof was, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (::chmod(dir.c_str(), 0700) != 0) return LoosenedDir{was, std::strerror(errno)};
  return LoosenedDir{was, ""};
}

void log_loosened_dir(const fs::path& dir, const LoosenedDir& was) {
  if (was.error.empty()) {
    log_warn("boot", "数据目录对其他用户开放，已收紧为 0700", {{"dir", dir.string()}, {"mode", was.mode}});
  } else {
    log_warn("boot", "数据目录对其他用户开放，且无法收紧为 0700",
             {{"dir", dir.string()}, {"mode", was.mode}, {"error", was.error}});
  }
}

// "Pelorix 服务端就绪" with what this build is and where it listens: the
// configured address, and the bound one beside it when they differ (a port
// of 0 asks the system for one).
void log_ready(const asio::ip::tcp::endpoint& configured, const asio::ip::tcp::endpoint& bound) {
  const std::string addr = endpoint_text(configured);
  const std::string actual = endpoint_text(bound);
  const auto version = std::string(build_version());
  const auto commit = std::string(build_commit());
  const auto schema = store::store_schema_version();
  if (actual == addr) {
    log_info("boot", "Pelorix 服务端就绪", {{"addr", addr}, {"version", version}, {"commit", commit}, {"schema", schema}});
  } else {
    log_info("boot", "Pelorix 服务端就绪",
             {{"addr", addr}, {"bound", actual}, {"version", version}, {"commit", commit}, {"schema", schema}});
  }
}

// The steps after the store has opened, then serving.
awaitable<void> start_and_serve(asio::io_context& io, ServeOptions& options, std::optional<fs::path> web_root,
                                const store::StorePool& pool) {
  // The vault (never fails start-up; the root key is wiped once applied),
  // the built-in local asset and the sync token.
  const SecretBuffer* root_key = options.master_key ? &*options.master_key : nullptr;
  auto vault = co_await vault::vault_start(pool, root_key);
  if (options.master_key) options.master_key->wipe();
  co_await ensure_builtin_asset(pool);
  co_await ensure_sync_token(pool, options.sync_only);
  // The AI settings: the active model profile and the permissions (never fails).
  auto ai = co_await ai::ai_settings_start(pool);

  // The event hub and the application state the routes and every command reach.
  auto hub = Hub::create();
  auto app = std::make_shared<AppState>(options.reply_budget_bytes);
  app->app.data_dir = options.data_dir;
  app->app.emitter = hub;
  app->app.io = io.get_executor();
  app->platform = detect_platform();
  app->sync_only = options.sync_only;
  app->store = std::make_shared<store::StorePool>(pool);
  app->vault = vault;
  app->ai = ai;
  commands::session_services_start(*app);
  // A browser's channel socket that ended leaves the tabs it viewed. Held
  // weakly: the state holds the hub, which holds this hook.
  hub->set_channel_closed_hook([weak = std::weak_ptr<AppState>(app)](const std::string& channel_id) {
    if (auto st = weak.lock(); st && st->sessions) session::session_channel_closed(st->sessions, st->app, channel_id);
  });

  // The command table of the mode.
  CommandMap commands = options.sync_only ? commands::rpc_map_sync_only() : commands::rpc_map_full();
  log_info("boot", "RPC 表已装载", {{"commands", commands.size()}, {"sync_only", options.sync_only}});
  if (commands.empty()) throw AppError(ErrorKind::Internal, "RPC 表为空：命令表没有登记任何命令");

  // The web root check: a missing index.html is reported, RPC and
  // WebSockets still work.
  if (web_root) {
    std::error_code ec;
    if (!fs::exists(*web_root / "index.html", ec)) {
      log_warn("boot", "web root 里没有 index.html：前端不会加载（RPC 与 WS 仍然可用）", {{"root", web_root->string()}});
    }
  }

  // What the routes read besides.
  app->web_root = web_root;
  app->commands = std::move(commands);
  app->hub = hub;
  app->boundary = browser_boundary_from_env();

  // The staging store's expiry sweep, for the life of the process.
  if (!options.sync_only) spawn_detached(io.get_executor(), blob_sweep_task(options.data_dir));

  // Bind, announce readiness, serve until the stop signal and the graceful
  // stop have ended.
  IoLoops* loops = nullptr;
  try {
    loops = &connection_loops();
  } catch (const std::exception& e) {
    throw StartupFailure("无法启动连接线程: " + failure_text(e));
  }
  auto server = std::make_shared<HttpServer>(io, app, loops, options.http_limits);
  try {
    server->bind(options.listen);
  } catch (const boost::system::system_error& e) {
    throw StartupFailure(endpoint_text(options.listen) + " 监听失败: " + e.code().message());
  }
  log_ready(options.listen, server->local_endpoint());
  // From here a fault that escapes the runtime is recorded and survived.
  set_escape_handler(nullptr);

  spawn_detached(io.get_executor(), note_user_signals(std::make_shared<asio::signal_set>(io)));
  auto signals = std::make_shared<asio::signal_set>(io);
  auto served = std::make_shared<std::atomic<bool>>(false);
  auto stop = [](std::shared_ptr<asio::signal_set> signals, std::shared_ptr<HttpServer> server,
                 std::shared_ptr<AppState> app, std::shared_ptr<std::atomic<bool>> served) -> awaitable<void> {
    co_await shutdown_on_signal(signals);
    server->stop();
    co_await close_stuck_tabs_until(app, served);
  };
  spawn_detached(io.get_executor(), stop(signals, server, app, served));
  std::function<void()> at_cut = std::bind(end_peer_waits, std::ref(*app), asio::any_io_executor(io.get_executor()));
  auto serving = server->serve(std::move(at_cut));  // named first (see runtime.hpp)
  co_await std::move(serving);
  served->store(true);

  // WebSockets and background tasks are not waited for.
  hub->close_all();
}

// Everything after logging exists: the boot steps in order, then serving.
awaitable<void> boot_and_serve(asio::io_context& io, ServeOptions options) {
  // Web root, the start line and the non-loopback banner (shown even when a
  // later step fails).
  std::optional<fs::path> web_root;
  if (!options.sync_only) web_root = options.web_root ? *options.web_root : find_web_root();
  log_info("boot", "Pelorix 服务端启动中",
           {{"mode", options.sync_only ? "onlyServer（只做资产同步）" : "完整版（浏览器界面）"},
            {"data_dir", options.data_dir.string()},
            {"web_root", web_root ? web_root->string() : std::string("(无)")}});
  log_boot_banner(options.listen, options.sync_only);

  // The store; a failure ends start-up.
  std::optional<store::StorePool> pool;
  try {
    std::filesystem::path db_path = options.data_dir / "data.db";
    auto opened = co_await store::store_open(db_path);
    pool.emplace(std::move(opened));
  } catch (const AppError& e) {
    log_error("boot", "SQLite 打开失败", {{"error", e.display()}});
    throw;
  }

  // Whether serving ended or a later step failed, the store is closed
  // before the process ends (it ends without destructors, and tasks that
  // are not waited for hold the pool), so data.db alone holds every commit.
  std::exception_ptr failure;
  try {
    co_await start_and_serve(io, options, std::move(web_root), *pool);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  co_await store::store_close(*pool);
  if (failure) std::rethrow_exception(failure);
  log_info("boot", "Pelorix 服务端已退出");
}

}  // namespace

awaitable<void> server_run(asio::io_context& io, ServeOptions options) {
  // Data directory and its lock (before anything is written there: a
  // second server must not even add to the first one's log), then logging
  // and the crash log inside it, so that every later step can log.
  auto loosened = open_data_dir(options.data_dir);
  auto lock = store::DataDirLock::take(options.data_dir);
  if (!lock) throw StartupFailure("数据目录 " + options.data_dir.string() + " 已被另一个进程使用");
  fs::path logs_dir = options.data_dir / "logs";
  try {
    store::ensure_private_dir(logs_dir);
  } catch (const std::exception&) {
    // init_logging reports the fallback itself
  }
  auto log_guard = init_logging(logs_dir, options.log_keep_days);
  install_panic_hook(logs_dir);
  if (loosened) log_loosened_dir(options.data_dir, *loosened);

  // A failure from here on is in the log too, after the lines that led to
  // it; the entry prints the same text.
  std::exception_ptr failure;
  try {
    co_await boot_and_serve(io, std::move(options));
  } catch (const std::exception& e) {
    log_error("boot", "Pelorix 服务端启动失败", {{"error", failure_text(e)}});
    failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pelorix

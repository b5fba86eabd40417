/*
 * Turns the command line and the environment into one decided run of the program. cli_parse yields
 * either a filled Cli or the exit code to end with, 0 after help or version and 2 after a usage
 * error; resolve_run_mode then picks the kind of run and fills in the defaults. Values from the
 * command line are checked by the parser's own validators, those from variables by hand after it,
 * so that each error names what the user really set. The master key has to be read before its
 * variable is wiped, and the wipe comes before the checks of the other variables, which may return
 * early.
 */
#include "server/cli.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <tuple>

#include <CLI/CLI.hpp>

#include "base/build_info.hpp"
#include "server/browser_boundary.hpp"
#include "server/cli_texts.hpp"
#include "store/migrations.hpp"

namespace pelorix {
namespace {

using boost::asio::ip::tcp;
namespace ip = boost::asio::ip;

constexpr const char* kAbout = "Pelorix 服务端 —— 浏览器版（舟台 / 自建）与 onlyServer（只做资产同步）";

// Read from the environment only, listed before the examples.
constexpr const char* kEnvironment =
    "只从环境变量读取：\n"
    "  PELORIX_ALLOWED_HOSTS       经本机回环地址访问时另外接受的 Host，逗号分隔，写作 主机 或 主机:端口\n"
    "                              （反向代理把浏览器的主机名转来时要列出它）；默认无\n"
    "  PELORIX_ALLOWED_ORIGINS     另外放行的页面来源，逗号分隔，写作 scheme://主机[:端口]；默认无\n"
    "  PELORIX_LOG                 日志级别：trace / debug / info / warn / error / off，默认 info；\n"
    "                              其他值也按 info 运行\n"
    "  PELORIX_LOG_KEEP_DAYS       日志文件保留的天数（按 UTC 日期，1–36500），更早的在启动时和每天换文件时删除；\n"
    "                              默认 14；crash.log 不删\n"
    "  PELORIX_HTTP_LIMIT_MS       仅供测试：把三项 30 秒的 HTTP 时限换成这么多毫秒（100–3600000）；部署时不设\n"
    "  PELORIX_STOP_GRACE          收到停止信号后等进行中请求的秒数（0–3600），默认 10；\n"
    "                              过后仍在运行的调用以停止错误中止，然后关闭数据库退出\n"
    "  PELORIX_REPLY_BUDGET_MIB    等客户端读走的大回复（256 KiB 起）合计可占的内存，单位 MiB（1–65536），默认 64\n"
    "  PELORIX_KEEP_CORES          为 1 时保留 core 文件并允许调试器读取进程内存（仅供调试；默认不保留）\n"
    "  PELORIX_PLATFORM            为 vantrel（不分大小写）时表示运行在舟台上，不提供端口转发\n"
    "  NO_COLOR                    非空时，退回控制台的日志不带颜色（控制台不是终端时本来就不带）\n"
    "本机终端与命令还会用到 HOME、SHELL、PATH、LANG / LC_ALL / LC_CTYPE，\n"
    "SSH 的 agent 认证用 SSH_AUTH_SOCK。\n"
    "\n";

// The order of precedence told in the last lines is carried out by the fallback lambda in
// cli_parse and the defaults in resolve_run_mode; a change there must be made here too.
constexpr const char* kExamples =
    "示例：\n"
    "  # 完整版：浏览器界面 + 全部命令（岚舟舟箱容器走的就是这条，且不带任何参数）\n"
    "  pelorix-server --listen 0.0.0.0:8080 --web-root /opt/pelorix/web\n"
    "\n"
    "  # onlyServer：只做资产同步，放在公网服务器上当中转；根密钥从只有 root 可读的文件\n"
    "  # 进环境变量，不上命令行\n"
    "  PELORIX_MASTER_KEY=\"$(cat /etc/pelorix/master.key)\" \\\n"
    "    pelorix-server --sync-only --listen 0.0.0.0:9000 --data-dir /var/lib/pelorix\n"
    "\n"
    "  # 取（或首次生成）同步令牌 —— 只把令牌写 stdout，可以直接命令替换\n"
    "  TOKEN=$(pelorix-server token)\n"
    "\n"
    "  # 服务运行中做一份一致的备份（data.db 与 keys/、files/），以服务的用户运行\n"
    "  pelorix-server backup /backup/pelorix-$(date +%F)\n"
    "\n"
    "配置优先级：命令行 > 环境变量（PELORIX_LISTEN / PELORIX_DATA_DIR / PELORIX_WEB_ROOT /\n"
    "PELORIX_MASTER_KEY）> 内置默认。";

// Shared by the --listen validator and the check of PELORIX_LISTEN, so both sources give the same
// reason.
constexpr const char* kBadListen = "不是 IP:PORT 形式的监听地址（IPv6 写作 [地址]:端口，不接受主机名）";
constexpr const char* kEmptyPath = "路径不能为空";

// Goes to stderr, which keeps stdout free for output that scripts capture, such as the token.
void usage_error(const CLI::App& app, std::string_view what) {
  std::cerr << "错误: " << what << "\n\n" << cli_usage_line(app) << "详见 " << kProgramName << " --help\n";
}

// A variable's value that cannot be used, reported under the variable's
// own name (the user set that, not the option).
int bad_variable(const CLI::App& app, std::string_view name, std::string_view value, std::string_view why) {
  // Returns the exit code of a usage error, so that cli_parse can report and leave in one
  // statement.
  usage_error(app, std::string(name) + "=" + std::string(value) + ": " + std::string(why));
  return 2;
}

// The parser reads a validator's empty result as a pass and other text as the error message.
std::string non_empty_path(const std::string& v) { return v.empty() ? kEmptyPath : std::string(); }

std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits at most keep v within 99999, so the sum cannot overflow before the range check.
  // Leading zeros pass ("00080" is 80), and so does port 0; a sign or a space does not.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Local shells, sshfs and tools started later must not inherit the key, and
// the process's own environment block (readable in /proc) must not keep it.
void forget_master_key_env() {
  // getenv points into the environment block itself, so the bytes are zeroed in place. This must
  // come before unsetenv, which removes the entry but does not promise to erase its memory, and
  // after which the value can no longer be found.
  if (char* value = std::getenv("PELORIX_MASTER_KEY")) sodium_memzero(value, std::strlen(value));
  ::unsetenv("PELORIX_MASTER_KEY");
}

// The HTTP limits a test asked for; false (after the usage error) for a
// value that is not one.
bool read_http_limits_env(const CLI::App& app, HttpLimits& limits) {
  const char* v = std::getenv(kHttpLimitEnv);
  // An empty value counts as unset here, whereas read_stop_grace_env hands one to its parser.
  if (!v || *v == '\0') return true;
  auto asked = http_limits_with(v);
  if (!asked) {
    usage_error(app, std::string(kHttpLimitEnv) + "=" + v + ": 需要 " + std::to_string(kHttpLimitMinMs) + " 到 " +
                         std::to_string(kHttpLimitMaxMs) + " 之间的整数毫秒");
    return false;
  }
  // Replaces the whole set of limits, stop_grace included, so this has to run before
  // read_stop_grace_env or the grace set there would be lost.
  limits = *asked;
  return true;
}

// The stop's grace the environment sets; false (after the usage error) for
// a value that is not one.
bool read_stop_grace_env(const CLI::App& app, HttpLimits& limits) {
  const char* v = std::getenv(kStopGraceEnv);
  if (!v) return true;
  auto grace = stop_grace_with(v);
  if (!grace) {
    // The exit code is dropped here; cli_parse returns 2 itself on false.
    bad_variable(app, kStopGraceEnv, v, "需要 0 到 " + std::to_string(kStopGraceMaxSeconds) + " 之间的整数秒");
    return false;
  }
  limits.stop_grace = *grace;
  return true;
}

}  // namespace

// Accepts numeric addresses only, and a port is required. Brackets decide the family: with them
// the text is read as IPv6, without them as IPv4.
std::optional<tcp::endpoint> parse_listen_address(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The size is tested before the character after the bracket is read, so "[::1]" is refused for
    // its missing port without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    std::string zone;
    // inet_pton takes no zone, so it is cut off first: "fe80::1%eth0" becomes "fe80::1" and
    // "eth0". A "%" with nothing after it is refused.
    if (auto pct = host.find('%'); pct != std::string::npos) {
      zone = host.substr(pct + 1);
      host.resize(pct);
      if (zone.empty()) return std::nullopt;
    }
    in6_addr raw{};
    if (::inet_pton(AF_INET6, host.c_str(), &raw) != 1) return std::nullopt;
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &raw, 16);
    unsigned long scope = 0;
    if (!zone.empty()) {
      char* end = nullptr;
      scope = std::strtoul(zone.c_str(), &end, 10);
      // A zone that is all digits is the interface index itself, so "2" is scope 2. Otherwise it
      // is looked up as a name, and an index of 0 means this machine has no such interface.
      if (*end != '\0') {
        scope = ::if_nametoindex(zone.c_str());
        if (scope == 0) return std::nullopt;
      }
    }
    return tcp::endpoint(ip::address_v6(bytes, scope), *port);
  }
  // The last colon is the one that splits, so an IPv6 address without brackets leaves colons in
  // the host: "::1:80" gives "::1", which the IPv4 parse below refuses, as it does a name such as
  // "localhost".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  in_addr raw{};
  // inet_pton accepts only the strict dotted-quad form.
  if (::inet_pton(AF_INET, host.c_str(), &raw) != 1) return std::nullopt;
  return tcp::endpoint(ip::address_v4(ntohl(raw.s_addr)), *port);
}

// Writes the form parse_listen_address reads. The brackets are needed because an IPv6 address
// would otherwise run into its port.
std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

std::string version_text() {
  return std::string(kProgramName) + " " + std::string(build_version()) + "（提交 " + std::string(build_commit()) +
         "，数据库结构版本 " + std::to_string(store::store_schema_version()) + "）";
}

// Works in three stages: declare the options, parse, then fill from the environment what the
// command line left out. An int result means the program is to end with that code, its message
// already printed.
std::variant<Cli, int> cli_parse(int argc, char** argv) {
  CLI::App app{kAbout, kProgramName};
  // Before the flags and subcommands, which take these over when made.
  app.formatter(cli_help_formatter());
  app.option_defaults()->group("选项");
  app.set_help_flag("-h,--help", "显示本帮助并退出；在子命令后给出时，显示该子命令的帮助");
  app.set_version_flag("-V,--version", version_text(), "显示版本、构建所在的提交和数据库结构版本，然后退出");
  // The first part is made a std::string because two character pointers cannot be added.
  app.footer(std::string(kEnvironment) + kExamples);
  // No subcommand at all is allowed and ends up as serve; two at once are a usage error.
  app.require_subcommand(0, 1);

  Cli cli;
  // The options write into these strings by reference, so they must live until the parse is over.
  // They are moved on into cli only after the fallback to the variables.
  std::string listen, data_dir, web_root, master_key;
  app.add_flag("--sync-only", cli.sync_only,
               "只做资产同步：只挂 /sync/rpc 与 /healthz，且只注册同步需要的三条命令。给「公网服务器上只当同步中转」用：浏览器界面与 "
               "/rpc 都不在，同步令牌只能读写资产库 —— 导出全部资产与分组（带 withCreds 时连凭据明文），导入会覆盖它们。"
               "对端导入的私钥路径和凭据里的文件引用原样存、原样导出：本机不打开这些文件，也不告诉对端它们在本机是否存在；"
               "只有本机用户经 /rpc 设置的私钥文件，导出时才带上内容 —— 这就是 onlyServer 的形态。");
  // The environment variables are read here rather than by the parser, so
  // that a bad value is reported under the variable's name, not the
  // option's; their name and default are on each option's second line.
  auto* listen_opt =
      app.add_option("--listen", listen,
                     "监听地址。默认 0.0.0.0:8080 是给容器用的（平台从容器网络另一侧访问），裸机上照默认跑会把服务暴露出去，请按需显式指定。"
                     "\n环境变量 PELORIX_LISTEN；默认 0.0.0.0:8080")
          ->option_text("IP:PORT")
          ->check(
              [](const std::string& v) { return parse_listen_address(v) ? std::string() : kBadListen + (": " + v); },
              "IP:PORT");
  auto* data_opt = app.add_option("--data-dir", data_dir,
                                  "数据目录（SQLite、日志、令牌都落在这里）。"
                                  "\n环境变量 PELORIX_DATA_DIR；默认 /vtlapp/var 存在时为 /vtlapp/var/pelorix，否则为工作目录下的 data")
                       ->option_text("DIR")
                       ->check(non_empty_path, "DIR");
  auto* web_opt = app.add_option("--web-root", web_root,
                                 "前端静态资源目录（构建产物 dist）。只在不带 --sync-only 时用得上。"
                                 "\n环境变量 PELORIX_WEB_ROOT；默认 /app/dist、dist、../dist 中第一个含 index.html 的，都没有则为 /app/dist")
                      ->option_text("DIR")
                      ->check(non_empty_path, "DIR");
  // Has no validator, unlike the paths: an empty key is accepted and means none.
  auto* key_opt = app.add_option("--master-key", master_key,
                                 "凭据库根密钥。不提供则凭据库保持未初始化（密码类资产的同步会失败）。"
                                 "\n环境变量 PELORIX_MASTER_KEY（优先用它：命令行参数对本机所有用户可见）；默认无")
                      ->option_text("KEY");

  // fallthrough lets the main options follow the subcommand's name, as in "token --data-dir DIR";
  // without it they would have to stand before it.
  auto* serve = app.add_subcommand("serve", "启动服务（默认动作）。")->fallthrough()->group("子命令");
  auto* token = app.add_subcommand("token", "打印本实例的同步令牌；没有就生成一个（幂等，不会改动已有令牌）。")
                    ->fallthrough()
                    ->group("子命令");
  auto* rotate =
      app.add_subcommand("rotate-token", "重新生成同步令牌并打印 —— 旧令牌立即失效（怀疑令牌泄漏时用它）。")
          ->fallthrough()
          ->group("子命令");
  std::string backup_dest;
  auto* backup = app.add_subcommand("backup",
                                    "把数据目录做一份一致的备份到 DEST：data.db 经 SQLite 的在线备份复制（服务运行中也一致），"
                                    "再复制 keys/ 与 files/。DEST 须不存在或为空目录。")
                     ->fallthrough()
                     ->group("子命令");
  backup->add_option("DEST", backup_dest, "备份目录（新建为 0700）")->required()->check(non_empty_path, "DEST");
  // The empty group keeps this subcommand out of the help text. It has no fallthrough, so the main
  // options are not accepted after its name.
  auto* table = app.add_subcommand("command-table", "以 JSON 打印命令表（名称、参数、返回类型）。")->group("");

  try {
    // The parser reports help and version requests as exceptions derived from ParseError, so their
    // handlers must stand before that one, or asking for help would end as a usage error with code
    // 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp& e) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    usage_error(app, cli_error_text(e));
    // The option's value may already have been stored when a later argument fails, so this path
    // clears both copies, the string and the variable, before it leaves.
    wipe_string(master_key);
    forget_master_key_env();
    return 2;
  }

  // An option absent from the command line falls back to its variable. A
  // variable that is set is a value, even when empty: an empty address or
  // path is no address or path, and is refused like the option's would be.
  // The master key alone takes an empty value as none, as the vault does.
  auto fallback = [](CLI::Option* opt, std::string& value, const char* env) {
    // The option wins whenever it was given, and the variable is then not even read. The result
    // says whether value now holds something from either source; false leaves the default to the
    // caller.
    if (opt->count() > 0) return true;
    const char* v = std::getenv(env);
    if (!v) return false;
    value = v;
    return true;
  };
  // The && order matters: fallback fills master_key before it is tested for empty.
  if (fallback(key_opt, master_key, "PELORIX_MASTER_KEY") && !master_key.empty()) {
    cli.master_key = SecretBuffer(master_key);
  }
  wipe_string(master_key);
  // Done even when the key came from the option, since the variable may be set as well and child
  // processes would inherit it.
  forget_master_key_env();
  // The command line's values were checked by the parser; the variables'
  // are checked here, each reported under its own name.
  if (fallback(listen_opt, listen, "PELORIX_LISTEN")) {
    cli.listen = parse_listen_address(listen);
    // Can fail only for a value from the variable, since the parser has already put the option's
    // through the same function; naming the variable is therefore right.
    if (!cli.listen) return bad_variable(app, "PELORIX_LISTEN", listen, kBadListen);
  }
  for (auto [opt, value, env, target] : {std::tuple{data_opt, &data_dir, "PELORIX_DATA_DIR", &cli.data_dir},
                                         std::tuple{web_opt, &web_root, "PELORIX_WEB_ROOT", &cli.web_root}}) {
    // With neither source the target stays unset, and default_data_dir later stands in for a
    // missing data directory.
    if (!fallback(opt, *value, env)) continue;
    if (value->empty()) return bad_variable(app, env, *value, kEmptyPath);
    *target = *value;
  }
  // Read by the browser boundary at start-up; checked here so that a list
  // that could never match fails at once instead of refusing every page.
  for (auto [env, problem] : {std::pair{"PELORIX_ALLOWED_ORIGINS", &allowed_origins_problem},
                              std::pair{"PELORIX_ALLOWED_HOSTS", &allowed_hosts_problem}}) {
    const char* v = std::getenv(env);
    if (!v) continue;
    // A variable that is set but empty passes, as a list without entries has no bad one.
    if (auto why = problem(v)) return bad_variable(app, env, v, *why);
  }
  // The order is needed, as the first call overwrites the limits that the second one adjusts. The
  // || stops at the first failure, so one error is printed, not two.
  if (!read_http_limits_env(app, cli.http_limits) || !read_stop_grace_env(app, cli.http_limits)) return 2;
  if (const char* v = std::getenv(kLogKeepDaysEnv)) {
    auto days = log_keep_days_from(v);
    // The range in this message is written out by hand, unlike the others built from constants, so
    // it must be kept in step with log_keep_days_from and the help text.
    if (!days) return bad_variable(app, kLogKeepDaysEnv, v, "需要 1 到 36500 之间的整数天数");
    cli.log_keep_days = *days;
  }
  if (const char* v = std::getenv(kReplyBudgetEnv)) {
    auto bytes = reply_budget_with(v);
    if (!bytes) return bad_variable(app, kReplyBudgetEnv, v, "需要 1 到 " + std::to_string(kReplyBudgetMaxMib) + " 之间的整数 MiB");
    cli.reply_budget_bytes = *bytes;
  }

  // At most one of these holds, as require_subcommand allows no more than one. With none, command
  // is not set here, and resolve_run_mode reads an empty one as Serve.
  if (serve->parsed()) cli.command = Subcommand::Serve;
  if (token->parsed()) cli.command = Subcommand::Token;
  if (rotate->parsed()) cli.command = Subcommand::RotateToken;
  if (table->parsed()) cli.command = Subcommand::CommandTable;
  if (backup->parsed()) {
    cli.command = Subcommand::Backup;
    cli.backup_dest = backup_dest;
  }
  return cli;
}

std::filesystem::path default_data_dir() {
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined counts as absent and
  // the choice falls to "data", relative to the working directory.
  if (std::filesystem::is_directory("/vtlapp/var", ec)) return "/vtlapp/var/pelorix";
  return "data";
}

// Takes the Cli by value so that the key and the paths can be moved out of it. The kinds of run
// are tested one by one, and what is left at the end is serve.
RunMode resolve_run_mode(Cli cli) {
  auto data_dir = cli.data_dir ? *cli.data_dir : default_data_dir();
  auto command = cli.command.value_or(Subcommand::Serve);
  if (command == Subcommand::CommandTable) return CommandTableRun{};
  if (command == Subcommand::Backup) return BackupRun{std::move(data_dir), cli.backup_dest};
  // Token and RotateToken share one kind of run, told apart by its second field, which is true for
  // a rotation.
  if (command != Subcommand::Serve) {
    return TokenRun{std::move(data_dir), command == Subcommand::RotateToken, cli.sync_only};
  }
  ServeOptions opts;
  opts.data_dir = std::move(data_dir);
  opts.web_root = std::move(cli.web_root);
  // Only a serving run is given the key; the other kinds return above without it.
  opts.master_key = std::move(cli.master_key);
  // Listens on all IPv4 interfaces, port 8080, when no address was given; the --listen help text
  // states the same default and must change with it.
  opts.listen = cli.listen.value_or(tcp::endpoint(ip::address_v4::any(), 8080));
  opts.sync_only = cli.sync_only;
  opts.http_limits = cli.http_limits;
  opts.log_keep_days = cli.log_keep_days;
  opts.reply_budget_bytes = cli.reply_budget_bytes;
  return opts;
}

}  // namespace pelorix

// The command line: subcommands serve / token / rotate-token and five global
// options, each falling back to its PELORIX_* environment variable, then to
// a built-in default.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "base/secret_buffer.hpp"
#include "base/log.hpp"
#include "server/http_limits.hpp"
#include "server/reply_budget.hpp"

namespace pelorix {

inline constexpr const char* kProgramName = "pelorix-server";

enum class Subcommand { Serve, Token, RotateToken, Backup, CommandTable };

struct Cli {
  bool sync_only = false;
  std::optional<boost::asio::ip::tcp::endpoint> listen;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> web_root;
  std::optional<SecretBuffer> master_key;
  std::optional<Subcommand> command;
  HttpLimits http_limits;
  unsigned log_keep_days = kLogKeepDaysDefault;
  std::filesystem::path backup_dest;
  std::size_t reply_budget_bytes = kReplyBudgetBytes;
};

struct ServeOptions {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> web_root;
  std::optional<SecretBuffer> master_key;
  boost::asio::ip::tcp::endpoint listen;
  bool sync_only = false;
  HttpLimits http_limits;
  unsigned log_keep_days = kLogKeepDaysDefault;
  std::size_t reply_budget_bytes = kReplyBudgetBytes;
};

struct TokenRun {
  std::filesystem::path data_dir;
  bool rotate = false;
  bool sync_only = false;
};

// `backup DEST`: a consistent copy of the data directory while a server
// may run on it.
struct BackupRun {
  std::filesystem::path data_dir;
  std::filesystem::path dest;
};

// Prints the command table (hidden from the help: it is for the tests and
// for whoever writes a client).
struct CommandTableRun {};

using RunMode = std::variant<ServeOptions, TokenRun, BackupRun, CommandTableRun>;

// Parses argv. Returns the Cli, or the exit status when the process must end
// now (help and version: 0 after printing; a malformed line: 2 after the
// usage error on stderr). The master key's environment variable is removed
// from the process so child processes never inherit it.
std::variant<Cli, int> cli_parse(int argc, char** argv);

RunMode resolve_run_mode(Cli cli);

// What --version prints: the program's name, version, the commit of the
// build and the database schema version.
std::string version_text();
std::filesystem::path default_data_dir();

// "IP:PORT" or "[IPv6(%zone)]:PORT"; host names are refused.
std::optional<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);
// The usual text form: address:port, IPv6 in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace pelorix

// The command line's own texts, in Chinese like the rest of the server: the
// help's layout (the usage line, the headings, a subcommand's help listing
// the options it takes) and the parser's error messages.
#pragma once

#include <memory>
#include <string>

namespace CLI {
class App;
class Error;
class Formatter;
}  // namespace CLI

namespace pelorix {

// The help formatter every App of the command line uses. A subcommand's
// help lists the program's options too: they are global, and a subcommand
// takes them before or after its word.
std::shared_ptr<CLI::Formatter> cli_help_formatter();

// "用法: pelorix-server [选项] [子命令]" and a line break.
std::string cli_usage_line(const CLI::App& app);

// A parser error in Chinese, naming the argument or option it is about
// ("多余的参数: --bogus", "--listen 缺少取值（IP:PORT）", a check's own
// text after its option's name).
std::string cli_error_text(const CLI::Error& e);

}  // namespace pelorix

// The docker command line and its runner; see cli.hpp.
#include "docker/cli.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/peer_text.hpp"
#include "base/white_space.hpp"
#include "transport/shell_quote.hpp"
#include "transport/winrm/powershell.hpp"

namespace pelorix::docker {
namespace {

// What of docker's error output an error text carries: its first lines
// say what went wrong; a flood of it says nothing more.
constexpr std::size_t kErrorStderrBytes = 4096;

}  // namespace

// The switch has no default label, so a compiler can warn when a new AssetKind is not placed here;
// the return after it covers values outside the enumeration.
QuoteForm quote_form_for(AssetKind transport_kind) noexcept {
  switch (transport_kind) {
    case AssetKind::Winrm: return QuoteForm::PowerShell;
    case AssetKind::Ssh:
    case AssetKind::Docker:
    case AssetKind::Local:
    case AssetKind::Mysql:
    case AssetKind::Redis: return QuoteForm::Posix;
  }
  return QuoteForm::Posix;
}

std::string shell_word(std::string_view value, QuoteForm form) {
  return form == QuoteForm::PowerShell ? winrm::winrm_ps_quote(value) : shell_quote(value);
}

// Puts one space between words and none before the first, so command_line can join the text
// straight after "docker ".
void DockerArgs::append(std::string_view w) {
  if (!text_.empty()) text_ += ' ';
  text_ += w;
}

// Nothing is quoted here, so a caller value passed this way would be open to the shell's expansion
// and word splitting.
DockerArgs& DockerArgs::word(std::string_view fixed) {
  append(fixed);
  return *this;
}

// The check looks at the raw value because quoting would not help: the shell strips the quotes and
// docker would still see the leading "-".
DockerArgs& DockerArgs::name(std::string_view value) {
  if (value.starts_with('-')) throw AppError(ErrorKind::BadParam, fmt::format("docker 名称不能以 - 开头: {}", value));
  return this->value(value);
}

DockerArgs& DockerArgs::value(std::string_view value) {
  append(shell_word(value, form_));
  return *this;
}

std::string DockerArgs::command_line() const { return "docker " + text_; }

// The parameters are taken by value so that the coroutine's frame owns them while it is suspended
// in exec.
awaitable<std::string> run_docker(std::shared_ptr<Transport> transport, DockerArgs args,
                                  std::chrono::nanoseconds limit) {
  std::string line = args.command_line();
  ExecOutput out = co_await transport->exec(line, limit);
  if (out.truncated)
    log_warn("pelorix_lib::docker::cli", "输出触发原始字节熔断，结果可能不完整", {{"command", line}});
  // All three conditions must hold to fail: exit 1 with "[]" on stdout is returned as a result,
  // exit 1 with only a newline throws.
  if (out.exit_code && *out.exit_code != 0 && trim_white_space(out.stdout_text).empty())
    throw AppError(ErrorKind::Internal, fmt::format("docker 命令失败（{}）: {}", *out.exit_code,
                                                    peer_text(trim_white_space(out.stderr_text), kErrorStderrBytes)));
  co_return std::move(out.stdout_text);
}

awaitable<std::string> docker_exec_sh(std::shared_ptr<Transport> transport, QuoteForm form, std::string container,
                                      std::string command, std::chrono::nanoseconds limit) {
  DockerArgs args(form);
  // The command passes through value, not name, so it may start with "-"; as one quoted word its
  // spaces, pipes and variables reach the container's sh untouched by the target's shell.
  args.word("exec").name(container).word("sh").word("-c").value(command);
  co_return co_await run_docker(std::move(transport), std::move(args), limit);
}

}  // namespace pelorix::docker

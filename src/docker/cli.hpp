// Docker on a target through its command-line tool, run by the session's
// transport: how a docker command line is put together from fixed words
// and caller values, and the runner that takes one invocation to its end.
// Nothing is cached and no Docker socket is used; every call runs docker
// again. The console commands and the assistant's container tools share
// these functions, so a rule here (quoting, the "-" refusal, what counts
// as a failure) holds for both.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/runtime.hpp"
#include "transport/transport.hpp"

namespace pelorix::docker {

// How a caller value becomes one word of the shell that runs the line: a
// POSIX shell (SSH, local) or PowerShell (WinRM).
enum class QuoteForm { Posix, PowerShell };

// PowerShell for a WinRM transport, POSIX for an SSH or local one.
QuoteForm quote_form_for(AssetKind transport_kind) noexcept;

// `value` as exactly one word in `form`: shell_quote's single quotes, or
// PowerShell's literal (see winrm_ps_quote).
std::string shell_word(std::string_view value, QuoteForm form);

// The argument part of one docker command line, built word by word so a
// caller value can only ever be one quoted word.
class DockerArgs {
 public:
  explicit DockerArgs(QuoteForm form) : form_(form) {}

  // A fixed word (subcommand, flag, format template), written as given.
  DockerArgs& word(std::string_view fixed);
  // A container id or name, an image or a new name. BadParam when it
  // starts with "-": docker would read it as a flag (`exec --privileged`),
  // and no docker name, id or image starts so.
  DockerArgs& name(std::string_view value);
  // Any other caller value (a shell command for a container's sh).
  DockerArgs& value(std::string_view value);

  QuoteForm form() const noexcept { return form_; }
  const std::string& text() const noexcept { return text_; }
  // "docker " and the arguments.
  std::string command_line() const;

 private:
  void append(std::string_view w);
  QuoteForm form_;
  std::string text_;
};

// Runs `docker <args>` to its end under `limit` and gives its stdout as
// received. Failures of the execution itself (time-out, lost link) pass
// unchanged. A non-zero exit with nothing but white space on stdout is
// Internal "docker 命令失败（{code}）: {stderr trimmed}" (stderr shown as
// printable text, at most 4 KiB of it); with anything
// else on stdout it is a success (inspecting an unknown container prints
// [] and exits 1), and so is an absent exit status. Truncated output is
// logged as a warning and used.
awaitable<std::string> run_docker(std::shared_ptr<Transport> transport, DockerArgs args,
                                  std::chrono::nanoseconds limit);

// `docker exec <container> sh -c <command>`: the command runs in the
// container's shell, as one argument, so its expansions happen there. A
// caller putting its own values into `command` quotes them POSIX first.
awaitable<std::string> docker_exec_sh(std::shared_ptr<Transport> transport, QuoteForm form, std::string container,
                                      std::string command, std::chrono::nanoseconds limit);

}  // namespace pelorix::docker

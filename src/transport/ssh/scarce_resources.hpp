// What an SSH connection costs the server: descriptors (its socket, the
// library's copy of it, its thread's wake-up) and a thread of its own. When
// the process has none of one left, the connect fails saying so, and the
// log gets a warning: the system's own text ("Too many open files", a
// socket that cannot be copied) names neither the cause nor that it lies
// with this server rather than with the remote host.
#pragma once

#include <string_view>

namespace pelorix::ssh {

// Whether `err` (an errno value) means no descriptor is left, for the
// process or for the whole system.
bool out_of_descriptors(int err) noexcept;

// Ssh "文件描述符紧张，无法建立 SSH 连接（{step}）..." and a WARN line;
// `step` names what could not be made.
[[noreturn]] void throw_out_of_descriptors(std::string_view step);

// Ssh "线程紧张，无法建立 SSH 连接..." and a WARN line.
[[noreturn]] void throw_out_of_threads();

}  // namespace pelorix::ssh

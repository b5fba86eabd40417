// The crash log: an exception that escapes a command, a pump or any
// detached task is a programming fault. It is recorded in logs/crash.log
// and echoed on standard error, and only that piece of work ends; the
// server keeps serving.
#pragma once

#include <exception>
#include <filesystem>
#include <string_view>

namespace pelorix {

// Sets where crash records go and installs a terminate handler that records
// the fault before the process ends. Call once, after init_logging.
void install_panic_hook(const std::filesystem::path& logs_dir);

// Appends "===== PANIC @ unix_ms N =====", the description and the stack
// of the calling thread to crash.log, and prints it on standard error
// with the "[Pelorix] " prefix. Never throws.
void write_crash_log(std::string_view description) noexcept;

// The description of a caught exception: its type and what() text.
std::string describe_exception(std::exception_ptr ep);

}  // namespace pelorix

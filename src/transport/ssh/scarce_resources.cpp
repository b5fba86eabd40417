#include "transport/ssh/scarce_resources.hpp"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/log.hpp"

namespace pelorix::ssh {

bool out_of_descriptors(int err) noexcept { return err == EMFILE || err == ENFILE; }

void throw_out_of_descriptors(std::string_view step) {
  log_warn("ssh", "文件描述符紧张，SSH 连接失败", {{"step", std::string(step)}});
  throw AppError(ErrorKind::Ssh,
                 fmt::format("文件描述符紧张，无法建立 SSH 连接（{}）：服务端打开的文件数已达上限", step));
}

void throw_out_of_threads() {
  log_warn("ssh", "线程紧张，SSH 连接失败");
  throw AppError(ErrorKind::Ssh, "线程紧张，无法建立 SSH 连接：服务端无法再创建线程");
}

}  // namespace pelorix::ssh

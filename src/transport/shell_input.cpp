// Stalled shell input; see shell_input.hpp.
#include "transport/shell_input.hpp"

#include <string>

namespace pelorix {

AppError shell_input_stalled(std::chrono::milliseconds limit) {
  // Whole seconds are rounded down, so 1500 ms reads as 1 秒. Shorter limits stay in milliseconds,
  // as 999 ms would otherwise read as 0 秒.
  const std::string waited = limit >= std::chrono::seconds(1)
                                 ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " 秒"
                                 : std::to_string(limit.count()) + " 毫秒";
  return AppError(ErrorKind::Timeout, "终端 " + waited + "未接收输入，写入已中止（已送达的部分保留）");
}

}  // namespace pelorix

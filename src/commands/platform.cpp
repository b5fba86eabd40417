// The platform this server runs on, for the front end's platform switches.
#include "commands/families.hpp"

namespace pelorix::commands {

awaitable<json> app_platform(const CallRecord&) { co_return "linux"; }

std::vector<CommandFn> platform_commands() {
  using records::bind;
  return {
      bind<app_platform>("app_platform", "text"),
  };
}

}  // namespace pelorix::commands

// The app_ family: what the front end asks of the server itself (the
// platform it runs on, for the front end's platform switches; the vault's
// and the server's summary).
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "vault/app_info.hpp"

namespace pelorix::commands {

awaitable<json> app_platform(const CallRecord&) { co_return "linux"; }

awaitable<json> app_info(const CallRecord& call) { co_return vault::app_info(vault_of(call.state)); }

std::vector<CommandFn> app_commands() {
  using records::bind;
  return {
      bind<app_platform>("app_platform", "text"),
      bind<app_info>("app_info", "JSON value"),
  };
}

}  // namespace pelorix::commands

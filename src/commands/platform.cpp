// The platform this server runs on, for the front end's platform switches.
#include "commands/bodies.hpp"

namespace pelorix::commands {

awaitable<json> app_platform(const CallRecord&) { co_return "linux"; }

}  // namespace pelorix::commands

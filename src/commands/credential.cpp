// Credential commands outside the vault_ family: decode (done by the
// table), call the vault library, shape the reply. A plain secret is moved
// into a wiping buffer and the received copy wiped.
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "commands/received_secrets.hpp"
#include "records/store_args.hpp"
#include "vault/credentials.hpp"

namespace pelorix::commands {

awaitable<json> credential_save(const CallRecord& call, std::string name, std::string kind, std::string secret) {
  auto s = take_secret(secret);
  auto id = co_await vault::credential_save(vault_of(call.state), std::move(name), std::move(kind), s, call.entry);
  co_return json{{"id", id}};
}

awaitable<json> credential_update(const CallRecord& call, records::UpdateCredentialArgs args) {
  WipeReceivedOnExit<records::UpdateCredentialArgs> wipe{args};
  co_await vault::credential_update(vault_of(call.state), args, call.entry);
  co_return nullptr;
}

std::vector<CommandFn> credential_commands() {
  using records::bind;
  return {
      bind<credential_update, "args">("credential_update", "null"),
      bind<credential_save, "name", "kind", "secret">("credential_save", "JSON value"),
  };
}

}  // namespace pelorix::commands

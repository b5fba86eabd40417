// Vault commands: decode (done by the table),
// call the vault library, shape the reply. Passwords and plain secrets are
// moved into wiping buffers and the received copies wiped.
#include <memory>
#include <optional>
#include <string>

#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/store_args.hpp"
#include "base/error.hpp"
#include "base/secret_buffer.hpp"
#include "commands/received_secrets.hpp"
#include "vault/credentials.hpp"
#include "vault/master_password.hpp"
#include "vault/os_protected.hpp"

namespace pelorix::commands {
namespace {

// An empty list gives an empty array, not null, because the array is made before the loop.
json list_json(const std::vector<vault::CredentialInfo>& infos) {
  json out = json::array();
  for (const auto& info : infos) out.push_back(vault::to_json(info));
  return out;
}

}  // namespace

awaitable<json> vault_status(const CallRecord& call) { co_return vault::to_json(vault::vault_get_status(vault_of(call.state))); }

// The password is a by-value parameter, so it is this coroutine's own copy and can be emptied
// before the first suspension. The secret buffer is a local, so it stays alive until the awaited
// call has finished, and is destroyed on a throw as well.
awaitable<json> vault_init_master(const CallRecord& call, std::string password) {
  auto pw = take_secret(password);
  co_await vault::vault_init_master(vault_of(call.state), pw);
  co_return nullptr;
}

awaitable<json> vault_init_dpapi(const CallRecord& call) {
  co_await vault::vault_init_os_protected(vault_of(call.state));
  co_return nullptr;
}

awaitable<json> vault_unlock(const CallRecord& call, std::string password) {
  auto pw = take_secret(password);
  co_await vault::vault_unlock(vault_of(call.state), pw);
  co_return nullptr;
}

// The vault call here is not awaited, so nothing suspends before the reply; the handler is a
// coroutine only to have the same form as the others in the table.
awaitable<json> vault_lock(const CallRecord& call) {
  vault::vault_lock(vault_of(call.state));
  co_return nullptr;
}

// Both passwords are taken over before the await, so neither received string is still filled while
// the change runs.
awaitable<json> vault_change_password(const CallRecord& call, std::string old_password, std::string new_password) {
  auto old_pw = take_secret(old_password);
  auto new_pw = take_secret(new_password);
  co_await vault::vault_change_password(vault_of(call.state), old_pw, new_pw);
  co_return nullptr;
}

awaitable<json> vault_set_credential(const CallRecord& call, records::SetCredentialArgs args) {
  // Set up before the call so that the wipe happens on a normal return and on an exception alike.
  // It works on args itself, so args must stay intact until the awaited call, which reads it, is
  // over.
  WipeReceivedOnExit<records::SetCredentialArgs> wipe{args};
  auto id = co_await vault::vault_set_credential(vault_of(call.state), args, call.entry);
  co_return json{{"id", id}};
}

awaitable<json> vault_list_credentials(const CallRecord& call) {
  co_return list_json(co_await vault::vault_list_credentials(vault_of(call.state)));
}

awaitable<json> vault_reveal_credential(const CallRecord& call, std::string id) {
  co_return vault::to_json(co_await vault::vault_reveal_credential(vault_of(call.state), std::move(id)));
}

awaitable<json> vault_delete_credential(const CallRecord& call, std::string id) {
  co_await vault::vault_delete_credential(vault_of(call.state), std::move(id));
  co_return nullptr;
}

// Each quoted name in the angle brackets goes with the handler's parameter at the same position
// after the call record. For the password change, "oldPassword" fills old_password and
// "newPassword" fills new_password; swapping them would still compile, as both are strings. The
// last string describes the reply, so it reads "null" for handlers that return nullptr.
std::vector<CommandFn> vault_commands() {
  using records::bind;
  return {
      bind<vault_status>("vault_status", "VaultStatus"),
      bind<vault_init_master, "password">("vault_init_master", "null"),
      bind<vault_init_dpapi>("vault_init_dpapi", "null"),
      bind<vault_unlock, "password">("vault_unlock", "null"),
      bind<vault_lock>("vault_lock", "null"),
      bind<vault_change_password, "oldPassword", "newPassword">("vault_change_password", "null"),
      bind<vault_set_credential, "args">("vault_set_credential", "JSON value"),
      bind<vault_reveal_credential, "id">("vault_reveal_credential", "CredentialReveal"),
      bind<vault_list_credentials>("vault_list_credentials", "list of CredentialInfo"),
      bind<vault_delete_credential, "id">("vault_delete_credential", "null"),
  };
}

}  // namespace pelorix::commands

#include "transport/ssh/authenticate.hpp"

#include <cstdlib>

#include "base/error.hpp"
#include "transport/ssh/agent_client.hpp"
#include "transport/ssh/private_key.hpp"
#include "transport/ssh/library_error.hpp"

namespace pelorix::ssh {
namespace {

bool outcome(ssh_session session, int rc) {
  if (rc == SSH_AUTH_SUCCESS) return true;
  if (rc == SSH_AUTH_ERROR) throw AppError(ErrorKind::Ssh, library_error_text(session, "认证出错"));
  return false;  // denied, or partial success: no second method is tried
}

bool with_password(ssh_session session, const std::string& user, PasswordAuth& a) {
  SecretBuffer pw = with_nul(a.password.view());
  return outcome(session, ssh_userauth_password(session, user.c_str(), reinterpret_cast<const char*>(pw.data())));
}

// The library picks the RSA signature hash from the server's
// server-sig-algs extension; other key types need none.
bool with_key(ssh_session session, const std::string& user, const KeyPtr& key) {
  return outcome(session, ssh_userauth_publickey(session, user.c_str(), key.get()));
}

bool with_agent(ssh_session session, const std::string& user) {
  const char* env = std::getenv("SSH_AUTH_SOCK");
  if (!env || !*env) throw AppError(ErrorKind::Ssh, "SSH Agent 不可用: 未设置 SSH_AUTH_SOCK");
  const std::string path = env;
  std::size_t identities = 0;
  {
    std::optional<AgentClient> agent;
    try {
      agent.emplace(path);
    } catch (const AgentError& e) {
      throw AppError(ErrorKind::Ssh, std::string("SSH Agent 不可用: ") + e.what());
    }
    try {
      identities = agent->list_identities().size();
    } catch (const AgentError& e) {
      throw AppError(ErrorKind::Ssh, std::string("Agent 身份列表失败: ") + e.what());
    }
  }
  // Checked here so that an empty agent costs no request to the server.
  if (identities == 0) throw AppError(ErrorKind::Ssh, "Agent 无可用身份");
  // The library offers the agent's identities in the agent's order and
  // stops at the first accepted one; an error there is a signing failure
  // or a lost connection, which ends the method without trying further.
  ssh_options_set(session, SSH_OPTIONS_IDENTITY_AGENT, path.c_str());
  int rc = ssh_userauth_agent(session, user.c_str());
  if (rc == SSH_AUTH_ERROR) throw AppError(ErrorKind::Ssh, library_error_text(session, "Agent 认证失败"));
  return rc == SSH_AUTH_SUCCESS;
}

template <class F>
KeyPtr decode_or_throw(std::string_view prefix, F decode) {
  try {
    return decode();
  } catch (const KeyError& e) {
    throw AppError(ErrorKind::Ssh, std::string(prefix) + e.what());
  }
}

}  // namespace

void wipe_secrets(SshAuth& auth) noexcept {
  std::visit(
      [](auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, PasswordAuth>) a.password.wipe();
        if constexpr (std::is_same_v<T, KeyFileAuth> || std::is_same_v<T, KeyTextAuth>) {
          if (a.passphrase) a.passphrase->wipe();
          a.passphrase.reset();
        }
        if constexpr (std::is_same_v<T, KeyTextAuth>) a.text.wipe();
      },
      auth);
}

bool authenticate(ssh_session session, const std::string& user, SshAuth& auth) {
  struct Wiper {
    SshAuth& auth;
    ~Wiper() { wipe_secrets(auth); }
  } wiper{auth};
  return std::visit(
      [&](auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, PasswordAuth>) {
          return with_password(session, user, a);
        } else if constexpr (std::is_same_v<T, KeyFileAuth>) {
          auto key = decode_or_throw("私钥加载失败: ", [&] { return load_private_key_file(a.path, a.passphrase); });
          return with_key(session, user, key);
        } else if constexpr (std::is_same_v<T, KeyTextAuth>) {
          auto key = decode_or_throw("私钥解析失败: ", [&] { return decode_private_key(a.text, a.passphrase); });
          return with_key(session, user, key);
        } else {
          return with_agent(session, user);
        }
      },
      auth);
}

}  // namespace pelorix::ssh

// Session: one live connection to one target (an SSH server, the server's
// own machine, a WinRM host, a Docker host over SSH), shared by reference
// between the registry and every task working on it. Its status and idle
// time sit behind short locks that are never held across a suspension; the
// transport is replaced as a whole by a reconnection. Its tabs are the
// registry's tab entries that name it (SessionRegistry::tabs).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "transport/transport.hpp"

namespace pelorix::session {

enum class SessionStatus : std::uint8_t { Connecting, Connected, Reconnecting, Disconnected, Failed };

// "connecting", "connected", "reconnecting", "disconnected", "failed".
std::string_view session_status_text(SessionStatus s) noexcept;

// Connecting, connected and reconnecting sessions are live: opening the
// same asset again joins them.
bool session_status_live(SessionStatus s) noexcept;

// SSH, WinRM and Docker sessions are rebuilt when their link drops; a
// local one never is.
bool session_kind_reconnectable(AssetKind kind) noexcept;

// Whether a reconnection gives the session's login-shell tabs new shells:
// those of an SSH link (WinRM tabs are line tabs, a local session is never
// reconnected).
bool session_kind_reopens_shells(AssetKind kind) noexcept;

// Whether the session's terminals are line tabs (each line run as one
// command) rather than shells of its transport: only WinRM has no shell.
bool session_kind_uses_line_tabs(AssetKind kind) noexcept;

class Session {
 public:
  Session(std::string id, std::string name, AssetKind kind, std::optional<std::string> asset_id,
          std::shared_ptr<Transport> transport, std::int64_t created_at, std::uint8_t encoding);

  const std::string id;
  const std::string name;
  const AssetKind kind;  // Ssh, Local, Winrm or Docker; never changes
  const std::optional<std::string> asset_id;
  const std::int64_t created_at;  // Unix milliseconds
  const std::uint8_t encoding;    // character-set index new tabs start with
  std::atomic<std::uint32_t> reconnect_attempts{0};

  std::shared_ptr<Transport> transport() const;
  void replace_transport(std::shared_ptr<Transport> t);
  // Puts an OfflineTransport in the link's place and hands the link back
  // for its disconnect; an offline session hands back its offline one.
  std::shared_ptr<Transport> release_link();

  SessionStatus status() const;
  void set_status(SessionStatus s);
  // Stores `desired` only when the status is `expected`; true when it did.
  bool compare_set_status(SessionStatus expected, SessionStatus desired);

  // The one reconnection flow a session may run at a time: true when this
  // caller claimed it and must end it with end_reconnect. A flag of its own
  // rather than the visible status, which a declined flow must leave as it
  // was.
  bool claim_reconnect() noexcept { return !reconnect_claimed_.exchange(true); }
  void end_reconnect() noexcept { reconnect_claimed_.store(false); }

  std::optional<std::int64_t> idle_since() const;
  void set_idle_since(std::optional<std::int64_t> ms);

 private:
  mutable std::shared_mutex transport_mu_;
  std::shared_ptr<Transport> transport_;
  std::atomic<bool> reconnect_claimed_{false};
  mutable std::mutex status_mu_;
  SessionStatus status_ = SessionStatus::Connected;
  mutable std::mutex idle_mu_;
  std::optional<std::int64_t> idle_since_;
};

}  // namespace pelorix::session

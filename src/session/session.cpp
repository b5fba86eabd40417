// The Session record.
#include "session/session.hpp"

#include "transport/offline_transport.hpp"

namespace pelorix::session {
namespace {

// The kind of link an offline stand-in names when the session has no
// transport at all to ask.
AssetKind link_kind_of(AssetKind session_kind) noexcept {
  switch (session_kind) {
    case AssetKind::Winrm: return AssetKind::Winrm;
    case AssetKind::Ssh:
    case AssetKind::Docker:
    case AssetKind::Local:
    case AssetKind::Mysql:
    case AssetKind::Redis: return AssetKind::Ssh;
  }
  // Reached only by a value that none of the cases names.
  return AssetKind::Ssh;
}

}  // namespace

std::string_view session_status_text(SessionStatus s) noexcept {
  static constexpr std::string_view kNames[] = {"connecting", "connected", "reconnecting", "disconnected", "failed"};
  // The enumerator's value is the index, so the names must keep the order of SessionStatus:
  // Reconnecting is 2 and gives "reconnecting". A new status needs its name at the same position,
  // or the read goes past the array.
  return kNames[static_cast<std::size_t>(s)];
}

bool session_status_live(SessionStatus s) noexcept {
  return s == SessionStatus::Connecting || s == SessionStatus::Connected || s == SessionStatus::Reconnecting;
}

bool session_kind_reconnectable(AssetKind kind) noexcept {
  switch (kind) {
    case AssetKind::Ssh:
    case AssetKind::Winrm:
    case AssetKind::Docker: return true;
    case AssetKind::Local:
    case AssetKind::Mysql:
    case AssetKind::Redis: return false;
  }
  return false;
}

bool session_kind_reopens_shells(AssetKind kind) noexcept {
  // Narrower than session_kind_reconnectable: a WinRM session gets a new transport and the notice
  // in its tabs, but reconnect_session opens no shell for them.
  switch (kind) {
    case AssetKind::Ssh:
    case AssetKind::Docker: return true;
    case AssetKind::Winrm:
    case AssetKind::Local:
    case AssetKind::Mysql:
    case AssetKind::Redis: return false;
  }
  return false;
}

bool session_kind_uses_line_tabs(AssetKind kind) noexcept {
  switch (kind) {
    case AssetKind::Winrm: return true;
    case AssetKind::Ssh:
    case AssetKind::Docker:
    case AssetKind::Local:
    case AssetKind::Mysql:
    case AssetKind::Redis: return false;
  }
  return false;
}

// A new session starts as Connected, not idle and with no reconnect attempts counted, so a caller
// that needs another status sets it afterwards.
Session::Session(std::string id_, std::string name_, AssetKind kind_, std::optional<std::string> asset_id_,
                 std::shared_ptr<Transport> transport, std::int64_t created_at_, std::uint8_t encoding_)
    : id(std::move(id_)),
      name(std::move(name_)),
      kind(kind_),
      asset_id(std::move(asset_id_)),
      created_at(created_at_),
      encoding(encoding_),
      transport_(std::move(transport)) {}

std::shared_ptr<Transport> Session::transport() const {
  // The returned copy keeps the transport alive for its user even if a reconnection swaps it out
  // meanwhile.
  std::shared_lock lock(transport_mu_);
  return transport_;
}

void Session::replace_transport(std::shared_ptr<Transport> t) {
  std::unique_lock lock(transport_mu_);
  transport_.swap(t);
  // The old transport is released here, after the lock.
}

std::shared_ptr<Transport> Session::release_link() {
  std::unique_lock lock(transport_mu_);
  if (dynamic_cast<OfflineTransport*>(transport_.get())) return transport_;
  // The link's own kind is preferred over the session's, as the two can differ: a Docker session
  // without a transport falls back to Ssh.
  const AssetKind link_kind = transport_ ? transport_->kind() : link_kind_of(kind);
  std::shared_ptr<Transport> offline = std::make_shared<OfflineTransport>(link_kind);
  transport_.swap(offline);
  // After the swap this variable holds the former link, which is null when there was none.
  return offline;
}

SessionStatus Session::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Session::set_status(SessionStatus s) {
  std::lock_guard lock(status_mu_);
  status_ = s;
}

bool Session::compare_set_status(SessionStatus expected, SessionStatus desired) {
  // Test and store share one lock, so a change made by another task in between cannot be
  // overwritten: with Connected expected and Failed stored, Failed stays.
  std::lock_guard lock(status_mu_);
  if (status_ != expected) return false;
  status_ = desired;
  return true;
}

std::optional<std::int64_t> Session::idle_since() const {
  std::lock_guard lock(idle_mu_);
  return idle_since_;
}

// An empty value means not idle; session_unregister_tab stamps a time when the last tab goes.
void Session::set_idle_since(std::optional<std::int64_t> ms) {
  std::lock_guard lock(idle_mu_);
  idle_since_ = ms;
}

}  // namespace pelorix::session

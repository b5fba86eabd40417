// AppError: the one error type every command and every area library throws.
// Each kind has a stable code text that clients test and a Chinese message
// for the user; the dispatcher turns it into the {code, message, detail}
// record of a failed call.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace pelorix {

// Order matters: it is the index of the code table.
enum class ErrorKind : std::uint8_t {
  Io, Db, Migrate, Ssh, HostKeyPending, Sftp, WinRm, Disconnected, Unsupported,
  NotFound, BadParam, VaultLocked, VaultNotInit, VaultAlreadyInit, BadMasterPassword,
  Decrypt, Forbidden, NotController, NeedsConfirm, Timeout, AiProvider, Crypto, Internal,
};
// The number of kinds: Internal stays last.
inline constexpr int kErrorKindCount = static_cast<int>(ErrorKind::Internal) + 1;

// What a host key awaiting the user's confirmation carries.
struct HostKeyInfo {
  std::string host;
  std::uint16_t port = 0;
  std::string key_type;
  std::string fingerprint;
};

class AppError : public std::exception {
 public:
  // `text` fills the message's placeholder; kinds without data ignore it.
  explicit AppError(ErrorKind kind, std::string text = {});
  static AppError host_key_pending(HostKeyInfo info);

  ErrorKind kind() const noexcept { return kind_; }
  // The carried text (for Io/Db/Migrate: the wrapped error's own text).
  const std::string& text() const noexcept { return text_; }
  const std::optional<HostKeyInfo>& host_key() const noexcept { return host_key_; }

  std::string_view code() const noexcept;
  const std::string& display() const noexcept { return display_; }
  // Structural form for diagnostic log lines only, e.g. `Ssh("...")`.
  std::string diagnostic() const;
  const char* what() const noexcept override { return display_.c_str(); }

 private:
  ErrorKind kind_;
  std::string text_;
  std::optional<HostKeyInfo> host_key_;
  std::string display_;
};

// {code, message, detail?}: detail only for HostKeyPending.
nlohmann::json error_to_rpc_body(const AppError& err);

// Shorthands for the most common throws.
[[noreturn]] void throw_bad_param(std::string_view name, std::string_view why);
[[noreturn]] void throw_internal(std::string text);

}  // namespace pelorix

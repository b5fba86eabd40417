/*
 * Builds the texts of an AppError and the JSON body a failed call returns. The kind indexes one
 * constant table for its name, code and message template; the constructor fills the template once
 * into display_, which what() and the body then read. A pending host key takes its own route
 * through host_key_pending, which replaces that text and attaches the key's details.
 */
#include "base/error.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelorix {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view code;
  std::string_view message;  // "{}" is the carried text
};

// Rows stand in the order of ErrorKind: BadParam has value 10 and so reads the eleventh row. A
// missing row would still compile, shifting later kinds or leaving the last one with empty texts.
constexpr std::array<KindInfo, kErrorKindCount> kKinds{{
    {"Io", "io", "IO 错误: {}"},
    {"Db", "db", "数据库错误: {}"},
    {"Migrate", "db_migrate", "数据库迁移错误: {}"},
    {"Ssh", "ssh", "SSH 错误: {}"},
    {"HostKeyPending", "host_key_pending", "主机指纹待确认 {}"},
    {"Sftp", "sftp", "SFTP 错误: {}"},
    {"WinRm", "winrm", "WinRM 错误: {}"},
    {"Disconnected", "disconnected", "连接已断开，请停止操作并提示用户重新连接。({})"},
    {"Unsupported", "unsupported", "不支持的操作: {}"},
    {"NotFound", "not_found", "未找到: {}"},
    {"BadParam", "bad_param", "参数错误: {}"},
    {"VaultLocked", "vault_locked", "凭据库已锁定，请先解锁"},
    {"VaultNotInit", "vault_not_init", "凭据库尚未初始化"},
    {"VaultAlreadyInit", "vault_already_init", "凭据库已初始化，不能重复初始化"},
    {"BadMasterPassword", "bad_master_password", "主密码错误"},
    {"Decrypt", "decrypt", "凭据解密失败: {}"},
    {"Forbidden", "forbidden", "操作被拒绝: {}"},
    {"NotController", "not_controller", "终端正在其他设备上操作中"},
    {"NeedsConfirm", "needs_confirm", "该操作需要用户确认: {}"},
    {"Timeout", "timeout", "操作超时: {}"},
    {"AiProvider", "ai_provider", "AI 提供方错误: {}"},
    {"Crypto", "crypto", "加密错误: {}"},
    {"Internal", "internal", "内部错误: {}"},
}};

const KindInfo& info(ErrorKind k) { return kKinds[static_cast<std::size_t>(k)]; }

// Without a default label the compiler can warn when a new kind is not sorted into either group.
// HostKeyPending counts as carrying no text because its data lives in host_key_.
bool carries_text(ErrorKind k) {
  switch (k) {
    case ErrorKind::VaultLocked:
    case ErrorKind::VaultNotInit:
    case ErrorKind::VaultAlreadyInit:
    case ErrorKind::BadMasterPassword:
    case ErrorKind::NotController:
    case ErrorKind::HostKeyPending:
      return false;
    case ErrorKind::Io:
    case ErrorKind::Db:
    case ErrorKind::Migrate:
    case ErrorKind::Ssh:
    case ErrorKind::Sftp:
    case ErrorKind::WinRm:
    case ErrorKind::Disconnected:
    case ErrorKind::Unsupported:
    case ErrorKind::NotFound:
    case ErrorKind::BadParam:
    case ErrorKind::Decrypt:
    case ErrorKind::Forbidden:
    case ErrorKind::NeedsConfirm:
    case ErrorKind::Timeout:
    case ErrorKind::AiProvider:
    case ErrorKind::Crypto:
    case ErrorKind::Internal:
      return true;
  }
  return true;
}

// Fills the single "{}" of a template without fmt parsing the carried text.
std::string fill(std::string_view tmpl, std::string_view text) {
  // Only the template is searched, so braces in the text survive: "未找到: {}" with "a{}b" gives
  // "未找到: a{}b".
  auto at = tmpl.find("{}");
  if (at == std::string_view::npos) return std::string(tmpl);
  std::string out;
  out.reserve(tmpl.size() + text.size());
  out.append(tmpl.substr(0, at)).append(text).append(tmpl.substr(at + 2));
  return out;
}

}  // namespace

AppError::AppError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {
  // Reads text_, since the parameter has already been moved from.
  display_ = carries_text(kind) ? fill(info(kind).message, text_) : std::string(info(kind).message);
}

AppError AppError::host_key_pending(HostKeyInfo hk) {
  AppError e(ErrorKind::HostKeyPending);
  // The constructor left the raw template here; it is replaced before hk is moved away below.
  e.display_ = fmt::format("主机指纹待确认 {}:{} {} {}", hk.host, hk.port, hk.key_type, hk.fingerprint);
  e.host_key_ = std::move(hk);
  return e;
}

// The view points into the constant table, so it stays valid after the error is gone.
std::string_view AppError::code() const noexcept { return info(kind_).code; }

std::string AppError::diagnostic() const {
  if (host_key_) {
    return fmt::format("HostKeyPending {{ host: {:?}, port: {}, key_type: {:?}, fingerprint: {:?} }}",
                       host_key_->host, host_key_->port, host_key_->key_type, host_key_->fingerprint);
  }
  if (!carries_text(kind_)) return std::string(info(kind_).name);
  // {:?} quotes and escapes the text, so a line break in it cannot split the log line: NotFound
  // with a"b gives NotFound("a\"b").
  return fmt::format("{}({:?})", info(kind_).name, text_);
}

nlohmann::json error_to_rpc_body(const AppError& err) {
  nlohmann::json body = {{"code", err.code()}, {"message", err.display()}};
  // Without a host key the body has no detail member at all, rather than a null one.
  if (const auto& hk = err.host_key()) {
    body["detail"] = {{"host", hk->host}, {"port", hk->port}, {"keyType", hk->key_type},
                      {"fingerprint", hk->fingerprint}};
  }
  return body;
}

void throw_bad_param(std::string_view name, std::string_view why) {
  // The name ends up inside the kind's own message: "port" and "太大" display as "参数错误: 参数 port:
  // 太大".
  throw AppError(ErrorKind::BadParam, fmt::format("参数 {}: {}", name, why));
}

void throw_internal(std::string text) { throw AppError(ErrorKind::Internal, std::move(text)); }

}  // namespace pelorix

#include "sync/link.hpp"

#include "base/ascii.hpp"
#include "records/record.hpp"
#include "base/log.hpp"
#include "base/white_space.hpp"
#include "store/settings.hpp"

namespace pelorix::sync {

std::string token_kind_for_url(std::string_view url) {
  return ascii_lower(url).find(kPlatformPublicDomain) != std::string::npos ? "box" : "server";
}

records::SyncLink normalize_sync_link(records::SyncLink link) {
  if (link.token_kind == "box" || link.token_kind == "server") return link;
  if (link.token_kind != "app") {
    if (!trim_white_space(link.token).empty())
      log_info("sync", "连接配置用的是已废弃的令牌类型，已清空所存令牌（需要重新粘一次）", {{"old_kind", link.token_kind}});
    link.token.clear();
  }
  link.token_kind = token_kind_for_url(link.url);
  return link;
}

records::SyncLink load_sync_link(store::Connection& conn) {
  records::SyncLink link;
  if (auto text = store::store_get_setting(conn, kSyncLinkKey)) {
    try {
      link = records::read_text<records::SyncLink>(*text);
    } catch (const std::exception&) {
      link = records::SyncLink{};
    }
  }
  return normalize_sync_link(std::move(link));
}

records::SyncLink store_sync_link(store::Connection& conn, const records::SyncLinkArgs& args) {
  records::SyncLink link = load_sync_link(conn);
  link.url = std::string(trim_white_space(args.url));
  if (args.token_kind) link.token_kind = *args.token_kind == "box" ? "box" : "server";
  if (args.token) link.token = std::string(trim_white_space(*args.token));
  if (args.insecure) link.insecure = *args.insecure;
  std::string text;
  try {
    text = records::to_text(link);
  } catch (const std::exception& e) {
    throw AppError(ErrorKind::Internal, std::string("序列化连接配置失败: ") + e.what());
  }
  store::store_put_setting(conn, kSyncLinkKey, text);
  return link;
}

AppError sync_outbound_refused() {
  return AppError(ErrorKind::Unsupported,
                  "出站同步只在桌面版可用：舟台上的服务端是被同步的一端，不需要主动连别人");
}

}  // namespace pelorix::sync

/*
 * Judges by the listening address alone whether a warning is due, picks its text by mode, then
 * sends it twice: as a log record with fields and as a framed block on standard error.
 */
#include "server/banner.hpp"

#include <cstdio>
#include <string>

#include "server/cli.hpp"
#include "base/log.hpp"

namespace pelorix {
namespace {

constexpr const char* kFullWarning =
    "⚠ 完整版：`/rpc` 与浏览器界面没有任何自身鉴权，能连上这个端口的人即\n"
    "拥有完整控制权 —— 终端、文件、Docker、凭据库。\n"
    "公网部署请改用 `--sync-only`（onlyServer），或只监听 127.0.0.1 再由带鉴权\n"
    "的反向代理转发。";

constexpr const char* kSyncOnlyWarning =
    "onlyServer 模式：能连上这个端口、又拿到同步令牌的人，可以读写你的资产库\n"
    "（含密码类凭据）。请确保端口没有直接暴露在公网，或用防火墙只放行对端地址。";

// The character takes three bytes in UTF-8, so it is appended as a string: 64 times, 192 bytes.
std::string rule() {
  std::string r;
  for (int i = 0; i < 64; ++i) r += "═";
  return r;
}

}  // namespace

bool is_loopback_listen(const boost::asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

void log_boot_banner(const boost::asio::ip::tcp::endpoint& listen, bool sync_only) {
  if (is_loopback_listen(listen.address())) return;
  const char* text = sync_only ? kSyncOnlyWarning : kFullWarning;
  std::string addr = endpoint_text(listen);
  log_warn("boot", std::string("非回环地址监听：") + text, {{"addr", addr}, {"sync_only", sync_only}});
  std::string block = "\n" + rule() + "\n⚠  Pelorix 服务端正在非回环地址 " + addr + " 上监听\n" + text + "\n" + rule() + "\n\n";
  std::fwrite(block.data(), 1, block.size(), stderr);
  std::fflush(stderr);
}

}  // namespace pelorix

// TakeoverRegistry: which terminal tabs the assistant is driving. A takeover
// is nothing but a cancellation token registered under the tab's id; the loop
// that drives the tab watches its token, and whoever ends the takeover
// (the loop itself, the exit command, or a user typing into the tab) cancels
// it. Tokens are compared by identity, so a takeover that was replaced can
// neither remove its successor's entry nor write a second end banner.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "session/registry.hpp"
#include "base/async_event.hpp"

namespace pelorix::ai {

using TakeoverToken = std::shared_ptr<AsyncEvent>;

// White on red, written into the tab when a takeover begins.
inline constexpr std::string_view kTakeoverStartBanner =
    "\r\n\x1b[41;37m[AI 正在操作此终端 — 按 Esc 或任意键夺回]\x1b[0m\r\n";
inline constexpr std::string_view kReasonUserTookBack = "用户夺回控制权";
inline constexpr std::string_view kReasonUserExit = "用户退出";

// Black on yellow, with the reason the takeover ended.
std::string takeover_end_banner(std::string_view reason);

// One per process; never persisted. The lock is only held to change or read
// the map, never across a banner write.
class TakeoverRegistry {
 public:
  // Registers `token` for the tab; returns the token it replaced, if any.
  TakeoverToken insert(const std::string& tab_id, TakeoverToken token);
  std::optional<TakeoverToken> lookup(const std::string& tab_id) const;
  // Removes the tab's entry only when it still holds this very token.
  bool remove_if_same(const std::string& tab_id, const TakeoverToken& token);
  // Removes the tab's entry whatever it holds; returns it.
  TakeoverToken remove(const std::string& tab_id);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, TakeoverToken> entries_;
};

// Feeds `text` into the tab as if the shell had printed it (replay, screen)
// and sends it to the tab's channels. A missing tab is skipped; nothing is
// reported. The text never reaches the shell.
void takeover_announce(const session::SessionRegistry& sessions, const std::string& tab_id, std::string_view text);

// Starts a takeover of an existing tab (NotFound "终端标签 {}" otherwise):
// a new token replaces and cancels any older one, then the start banner is
// announced.
TakeoverToken takeover_begin(TakeoverRegistry& reg, const session::SessionRegistry& sessions,
                             const std::string& tab_id);

// Ends the takeover that owns `token`: cancels it and, only when the entry
// still held it, announces the end banner with `reason`.
void takeover_finish(TakeoverRegistry& reg, const session::SessionRegistry& sessions, const std::string& tab_id,
                     const TakeoverToken& token, std::string_view reason);

}  // namespace pelorix::ai

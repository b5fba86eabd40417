// The sync token and the origin id of this instance.
//
// The token (`sync.token`) is the only credential of the sync endpoint: 32
// random bytes as 43 characters of URL-safe Base64 without padding. It is
// shown to the local user and never logged. The origin id (`sync.origin`)
// is 8 lower-case hex digits that label this instance's digests and bundles.
// A stored value counts as missing when it is absent or only white space;
// a present value is used exactly as stored.
//
// The Connection& forms block (inside `pool.run` / `offload`); the StorePool
// forms are awaitable. Store failures come through unchanged (Db).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/connection.hpp"
#include "store/pool.hpp"

namespace pelorix::sync {

inline constexpr std::string_view kSyncTokenKey = "sync.token";
inline constexpr std::string_view kSyncOriginKey = "sync.origin";
// The request header that carries the token on /sync/rpc.
inline constexpr std::string_view kSyncTokenHeader = "x-pelorix-sync-token";

// A fresh token from the OS's secure random source; touches no storage.
std::string sync_new_token();

// The stored token, or a fresh one stored now when it is missing. Read and
// write run in one immediate transaction, so two first callers agree.
std::string sync_ensure_token(store::Connection& conn);
awaitable<std::string> sync_ensure_token(store::StorePool pool);

// Stores a fresh token unconditionally and returns it; the old one stops
// working at once.
std::string sync_rotate_token(store::Connection& conn);
awaitable<std::string> sync_rotate_token(store::StorePool pool);

// The origin id, created and stored on first use.
std::string sync_origin_id(store::Connection& conn);
awaitable<std::string> sync_origin_id(store::StorePool pool);

// Admits or refuses a presented token, in this order: no usable stored
// token -> Forbidden "服务端尚未生成同步令牌"; empty presented text ->
// "缺少同步令牌"; a length or content mismatch -> "同步令牌不正确". The
// content compare takes the same time wherever the first difference lies.
void check_sync_token(const std::optional<std::string>& stored, std::string_view presented);
void check_sync_token(store::Connection& conn, std::string_view presented);
awaitable<void> check_sync_token(store::StorePool pool, std::string presented);

// The header value as the check takes it: the value when every byte is a
// horizontal tab or 0x20-0x7E, else (and when absent) the empty text.
std::string_view sync_token_from_header(std::optional<std::string_view> header);

}  // namespace pelorix::sync

// The stored link to a peer (setting `sync.link`) and the outbound commands
// that would use it. This server is the end that peers synchronise with:
// the link is kept for the shared front end, but it never connects out.
#pragma once

#include <string>
#include <string_view>

#include "records/sync_records.hpp"
#include "base/error.hpp"
#include "store/connection.hpp"

namespace pelorix::sync {

inline constexpr std::string_view kSyncLinkKey = "sync.link";
// The hosting platform's public domain: a peer whose URL contains it is
// reached with a "box" token.
inline constexpr std::string_view kPlatformPublicDomain = "vantrel.app";

// "box" when the URL, ASCII letters lower-cased, contains the platform's
// public domain; "server" otherwise.
std::string token_kind_for_url(std::string_view url);

// Brings the token kind to "box" or "server". "app" is decided by the URL
// and keeps its token; any other obsolete kind also drops the token (it was
// issued for another scheme) and logs one INFO line when a token was there.
records::SyncLink normalize_sync_link(records::SyncLink link);

// Blocking. The stored link, normalised (nothing is written back); an
// unreadable or absent one gives the default link. Store errors unchanged.
records::SyncLink load_sync_link(store::Connection& conn);

// Blocking. Merges `args` into the loaded link and stores it: the URL and a
// given token trimmed, a given kind "box" only when exactly "box".
records::SyncLink store_sync_link(store::Connection& conn, const records::SyncLinkArgs& args);

// Unsupported: outbound sync exists only in the desktop edition.
AppError sync_outbound_refused();

}  // namespace pelorix::sync

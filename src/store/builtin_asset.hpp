// The built-in local asset: the one asset that stands for the machine the
// server runs on. Start-up and the local-session command make sure it
// exists and is live; a live row is never rewritten, so a name the user
// gave it stays.
#pragma once

#include <string>
#include <string_view>

#include "store/connection.hpp"

namespace pelorix::store {

inline constexpr std::string_view kBuiltinAssetId = "01J0PELORIXLOCALDEVICE0001";
inline constexpr std::string_view kBuiltinAssetName = "当前设备";

// Blocking. Inserts the row when it is missing, clears `deleted_at` (and
// stamps `updated_at`) when it is soft-deleted, and leaves a live row alone.
// Returns the asset's name as stored afterwards. Db on failure.
std::string ensure_builtin_asset(Connection& conn);

}  // namespace pelorix::store

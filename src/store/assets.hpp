// The asset repository: rows of the `asset` table as the server reads them,
// the reply the asset commands give (AssetInfo, written from the row), the
// options map that connecting code reads, and the writes behind the asset
// commands. Deleting is a soft delete: the row stays as a tombstone so sync
// peers learn of it.
//
// One asset is one record here, AssetRow; the others are the forms the
// wire fixes, each derived from it or read into it where it is used:
// - AssetInfo, the commands' reply, is the row written with its options
//   parsed (asset_info_write); it has no struct of its own.
// - records::AssetPayload is the sync bundle's form, which peers read and
//   write: its field list and order (the array form counts them), its
//   record name in their error texts and `optionsJson` carried unparsed.
//   It lives in records, below this area, where the sync bundle is read.
// - records::AssetCreateArgs and AssetUpdateArgs are what the commands
//   accept: no id or times, and three-state fields for an update (absent
//   keeps, null clears), which a stored row cannot express.
//
// The Connection& forms block (run them through StorePool::run); the
// StorePool forms are the same reads for coroutines of other areas.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/store_args.hpp"
#include "base/call_entry.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/runtime.hpp"
#include "store/connection.hpp"
#include "store/pool.hpp"

namespace pelorix::store {

struct AssetRow {
  std::string id;
  std::optional<std::string> group_id;
  std::string kind;
  std::string name;
  std::optional<std::string> host;
  std::optional<std::int32_t> port;  // none: the kind's default port
  std::optional<std::string> username;
  std::optional<std::string> auth_kind;
  std::optional<std::string> key_path;
  std::optional<std::string> cred_id;
  std::string options_json;  // "{}" when there are none
  std::string tags;
  std::string note;
  std::int64_t sort = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;  // set: a tombstone
  bool builtin = false;
  // This server's own user chose key_path (through /rpc); a path that came
  // from a sync peer is never opened for an export.
  bool key_path_local = false;
};

// Member name to value of an asset's options object.
using AssetOptions = std::map<std::string, json, std::less<>>;

// Reads the current row of a "SELECT * FROM asset" statement by column name.
// Db when a column is missing, NULL where it may not be, or out of range.
AssetRow store_read_asset_row(Statement& st);

// The positions of the asset columns in a statement's result, for reading
// many rows without a name lookup per column and row. Db when one is missing.
struct AssetColumns {
  explicit AssetColumns(Statement& st);
  int id, group_id, kind, name, host, port, username, auth_kind, key_path, cred_id, options_json, tags, note, sort,
      created_at, updated_at, deleted_at, builtin, key_path_local;
};
AssetRow store_read_asset_row(Statement& st, const AssetColumns& columns);
// The same into `row`, whose strings keep their storage.
void store_read_asset_row_into(Statement& st, const AssetColumns& columns, AssetRow& row);

// Live assets (or every row, tombstones included), ordered by sort, then name.
std::vector<AssetRow> store_list_assets(Connection& conn, bool include_deleted);
awaitable<std::vector<AssetRow>> store_list_assets(StorePool pool, bool include_deleted);
// The live assets as the JSON text of an AssetInfo array, written row by row
// (the list reply; no rows or tree are held in between).
std::string store_list_assets_text(Connection& conn);

// The row with this id, live or soft-deleted; NotFound "资产 {id}".
AssetRow store_get_asset(Connection& conn, const std::string& id);
awaitable<AssetRow> store_get_asset(StorePool pool, std::string id);

// The options object's members; anything that is not a JSON object gives an
// empty map. Never fails. Text that does not read (not JSON, or nested too
// deep for the stored-JSON reader) is logged as a damaged field.
AssetOptions asset_parse_options(std::string_view options_json);

// The row as the asset commands return it (the AssetInfo reply): all 18
// members, none left out when null, `options` the stored text parsed
// leniently (bad JSON: {} and a warning) and key_path_local not shown.
json asset_info_to_json(const AssetRow& row);
// The same reply written as text, for lists.
void asset_info_write(JsonWriter& w, const AssetRow& row);

// Inserts a live asset (sort 0, both times now) and reads it back. `args.name`
// must already be trimmed and non-empty; the other texts are stored as sent.
// Its key path counts as chosen here when `entry` is Local. Db on a failing
// insert (e.g. a group or credential id that names no row).
AssetRow store_create_asset(Connection& conn, const records::AssetCreateArgs& args, CallEntry entry);

// Merges `args` into the stored row (absent keeps, null clears, a value
// replaces; `name`, `options`, `tags`, `note` are only replaced) and writes
// every editable column with a new updated_at. `args.name`, when given, must
// already be trimmed; an empty one is stored. A `keyPath` that is given (a
// value or null) counts as chosen here when `entry` is Local, as from a peer
// otherwise. NotFound when no row has the id.
AssetRow store_update_asset(Connection& conn, const records::AssetUpdateArgs& args, CallEntry entry);

// Stamps deleted_at (updated_at stays). BadParam for the built-in asset,
// NotFound for an unknown id. A second delete moves deleted_at again.
void store_delete_asset(Connection& conn, const std::string& id);

// At most 100 live assets whose name, host, user name, note or tags contain
// `q`, folding ASCII letters only. `%` and `_` in `q` act as LIKE wildcards;
// `q` is only ever bound.
std::vector<AssetRow> store_search_assets(Connection& conn, std::string_view q);
// The same matches as the JSON text of an AssetInfo array. Takes `q`: its
// buffer becomes the pattern, so a long query is not copied again.
std::string store_search_assets_text(Connection& conn, std::string q);

}  // namespace pelorix::store

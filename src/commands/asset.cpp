// Asset commands and the private-key file commands: decode (done by the
// table), call the store's asset repository, shape the reply.
#include <string>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/store_args.hpp"
#include "base/json.hpp"
#include "base/secret_buffer.hpp"
#include "store/assets.hpp"
#include "store/key_files.hpp"
#include "base/white_space.hpp"

namespace pelorix::commands {
namespace {

using store::Connection;

// The one shape for a single asset, shared by get, create and update.
json info_json(const store::AssetRow& row) { return store::asset_info_to_json(row); }

}  // namespace

awaitable<CommandResult> asset_list(const CallRecord& call) {
  // Thousands of rows: written straight to text, not built as a tree.
  auto text = co_await store_pool(call.state).run([](Connection& c) { return store::store_list_assets_text(c); });
  co_return CommandResult::ready_text(std::move(text));
}

awaitable<json> asset_get(const CallRecord& call, std::string id) {
  auto row = co_await store_pool(call.state).run([&](Connection& c) { return store::store_get_asset(c, id); });
  co_return info_json(std::move(row));
}

awaitable<json> asset_create(const CallRecord& call, records::AssetCreateArgs args) {
  // Trimmed before the check, so a name of nothing but blanks is refused and one typed with blanks
  // around it is stored without them.
  args.name = std::string(trim_white_space(args.name));
  if (args.name.empty()) throw AppError(ErrorKind::BadParam, "资产名称不能为空");
  auto row = co_await store_pool(call.state).run([&](Connection& c) {
    return store::store_create_asset(c, args, call.entry);
  });
  co_return info_json(std::move(row));
}

// A name left out stays out, which keeps it apart from a name that is present but empty.
awaitable<json> asset_update(const CallRecord& call, records::AssetUpdateArgs args) {
  // Unlike create, a name left empty by trimming is stored.
  if (args.name) args.name = std::string(trim_white_space(*args.name));
  auto row = co_await store_pool(call.state).run([&](Connection& c) {
    return store::store_update_asset(c, args, call.entry);
  });
  co_return info_json(std::move(row));
}

awaitable<json> asset_delete(const CallRecord& call, std::string id) {
  co_await store_pool(call.state).run([&](Connection& c) { store::store_delete_asset(c, id); });
  co_return nullptr;
}

awaitable<CommandResult> asset_search(const CallRecord& call, std::string q) {
  auto text = co_await store_pool(call.state).run([&](Connection& c) {
    // q is moved out through the captured reference, so the callback is good for one run and q is
    // not to be read afterwards.
    return store::store_search_assets_text(c, std::move(q));
  });
  co_return CommandResult::ready_text(std::move(text));
}

awaitable<json> asset_save_key_file(const CallRecord& call, std::string content) {
  const auto& data_dir = call.app.data_dir;
  WipeOnExit wipe{content};  // a private key's text
  // Trimming needs content still whole: the guard above is declared earlier and leaves scope at
  // the end of the body, after the file is written or an exception is thrown.
  auto trimmed = trim_white_space(content);
  // File work goes through offload, apart from the database pool. The callback borrows locals,
  // which stay in this frame while the body waits.
  auto path = co_await offload([&] { return store::store_save_key_file(data_dir, trimmed); });
  // A path on Linux is bytes and need not be UTF-8, while JSON text must be, so the path in the
  // reply can differ from the one on disk.
  co_return json{{"path", utf8_lossy(path.string())}};
}

awaitable<json> asset_read_key_file(const CallRecord& call, std::string path) {
  const auto& data_dir = call.app.data_dir;
  // The path comes first here and the data directory second, the reverse of store_save_key_file.
  auto text = co_await offload([&] { return store::store_read_key_file(path, data_dir); });
  co_return json(std::move(text));
}

std::vector<CommandFn> asset_commands() {
  using records::bind;
  // asset_list and asset_search are bound like the rest although they return a CommandResult: bind
  // takes both kinds of reply.
  return {
      bind<asset_list>("asset_list", "list of AssetInfo"),
      bind<asset_get, "id">("asset_get", "AssetInfo"),
      bind<asset_create, "args">("asset_create", "AssetInfo"),
      bind<asset_update, "args">("asset_update", "AssetInfo"),
      bind<asset_delete, "id">("asset_delete", "null"),
      bind<asset_search, "q">("asset_search", "list of AssetInfo"),
      bind<asset_save_key_file, "content">("asset_save_key_file", "JSON value"),
      bind<asset_read_key_file, "path">("asset_read_key_file", "text"),
  };
}

}  // namespace pelorix::commands

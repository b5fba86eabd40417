// The mount commands: sshfs mounts on the server host (fs/mount.hpp). The
// session id a caller passes is only recorded; nothing is looked up.
#include "commands/app_state.hpp"
#include "commands/families.hpp"
#include "records/fs_args.hpp"
#include "fs/mount.hpp"
#include "store/audit.hpp"
#include "store/ids.hpp"

namespace pelorix::commands {
namespace {

// One audit row per attempt, written before the reply whatever the
// outcome; a failed insert does not change the reply.
awaitable<void> mount_audit(const CallRecord& call, std::optional<std::string> session_id, json payload,
                            const std::optional<AppError>& failure) {
  payload["ok"] = !failure;
  if (failure) payload["error"] = failure->display();
  store::AuditRecord record{"user", "mount", std::move(session_id), std::nullopt, std::move(payload),
                            failure ? 1 : 0, std::nullopt};
  co_await store::store_record_audit(store_pool(call.state), std::move(record));
}

}  // namespace

awaitable<json> mount_capability(const CallRecord&) { co_return nullptr; }

awaitable<json> mount_list(const CallRecord&, std::optional<bool>) {
  auto mounts = co_await mounts::list_sshfs_mounts();
  json out = json::array();
  for (const auto& m : mounts) out.push_back(mounts::mount_info_to_json(m));
  co_return out;
}

// `username` and `password` are accepted and not used: sshfs authenticates
// with the host's own ssh configuration, and the password is never logged.
awaitable<json> mount_create(const CallRecord& call, records::MountCreateArgs args) {
  mounts::check_mount_arguments(args.remote_path, args.local_point);
  std::optional<AppError> failure;
  try {
    co_await mounts::sshfs_mount(args.remote_path, args.local_point);
  } catch (const AppError& e) {
    failure = e;
  }
  json payload{{"remote", args.remote_path}, {"point", args.local_point}};
  co_await mount_audit(call, args.session_id, std::move(payload), failure);
  if (failure) throw *failure;
  mounts::MountInfo info{store::store_new_id(), args.local_point, args.remote_path, args.session_id,
                         store::store_now_ms()};
  co_return mounts::mount_info_to_json(info);
}

awaitable<json> mount_remove(const CallRecord& call, std::string local_point, std::optional<std::string> session_id) {
  std::optional<AppError> failure;
  try {
    co_await mounts::fusermount_unmount(local_point);
  } catch (const AppError& e) {
    failure = e;
  }
  json payload{{"point", local_point}};
  co_await mount_audit(call, std::move(session_id), std::move(payload), failure);
  if (failure) throw *failure;
  co_return nullptr;
}

std::vector<CommandFn> mount_commands() {
  using records::bind;
  return {
      bind<mount_capability>("mount_capability", "text or null"),
      bind<mount_list, "forceRefresh">("mount_list", "list of MountInfo"),
      bind<mount_create, "args">("mount_create", "MountInfo"),
      bind<mount_remove, "localPoint", "sessionId">("mount_remove", "null"),
  };
}

}  // namespace pelorix::commands

#include "records/params.hpp"

namespace pelorix::records {

const json& argument_value(const json& args, std::string_view key, std::string_view snake_key) {
  static const json null_value;
  if (args.is_null()) return null_value;
  if (!args.is_object()) return args;
  if (auto it = args.find(key); it != args.end()) return *it;
  if (auto it = args.find(snake_key); it != args.end()) return *it;
  return null_value;
}

json* argument_member(json& args, std::string_view key, std::string_view snake_key) {
  if (!args.is_object()) return nullptr;
  if (auto it = args.find(key); it != args.end()) return &*it;
  if (auto it = args.find(snake_key); it != args.end()) return &*it;
  return nullptr;
}

Channel decode_channel(const CallRecord& call, const ParamSpec& spec) {
  auto want_id = [&]() -> Channel {
    throw_bad_param(spec.key, "期望通道 id 字符串（服务端模式下前端要先开 /ws/channel/<id>）");
  };
  if (!call.args.is_object()) return want_id();
  const json& v = argument_value(call.args, spec.key, spec.snake_key);
  if (v.is_string()) return Channel{v.get<std::string>(), call.app.emitter};
  if (!v.is_object()) return want_id();
  auto it = v.find("id");
  if (it == v.end()) it = v.find("channelId");
  if (it != v.end()) {
    if (it->is_string()) return Channel{it->get<std::string>(), call.app.emitter};
    if (it->is_number_unsigned()) return Channel{std::to_string(it->get<std::uint64_t>()), call.app.emitter};
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return Channel{std::to_string(it->get<std::int64_t>()), call.app.emitter};
  }
  throw_bad_param(spec.key, "通道对象缺少 id");
}

}  // namespace pelorix::records

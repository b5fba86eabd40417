#include "records/params.hpp"

namespace pelorix::records {
namespace {

const CheckedView kNull{"null"};

}  // namespace

CheckedView argument_value(const CallArgs& args, std::string_view key, std::string_view snake_key) {
  std::string_view value = args.value();
  if (value.empty()) return kNull;
  CheckedView whole(value);
  if (whole.type() != JType::Object) return whole;
  std::optional<CheckedView> camel, snake;
  whole.for_each_member_as_written([&](std::string_view k, const CheckedView& v) {
    if (k == key) camel.emplace(v);
    else if (k == snake_key) snake.emplace(v);
  });
  if (camel) return *camel;
  if (snake) return *snake;
  return kNull;
}

Channel decode_channel(const CallRecord& call, const ParamSpec& spec) {
  auto want_id = [&]() -> Channel {
    throw_bad_param(spec.key, "期望通道 id 字符串（服务端模式下前端要先开 /ws/channel/<id>）");
  };
  std::string_view whole = call.args.value();
  if (whole.empty() || CheckedView(whole).type() != JType::Object) return want_id();
  CheckedView v = argument_value(call.args, spec.key, spec.snake_key);
  if (v.type() == JType::String) return Channel{v.str(), call.app.emitter};
  if (v.type() != JType::Object) return want_id();
  auto id = v.member("id");
  if (!id) id = v.member("channelId");
  if (id) {
    if (id->type() == JType::String) return Channel{id->str(), call.app.emitter};
    if (id->type() == JType::Integer && !id->negative()) return Channel{std::to_string(id->magnitude()), call.app.emitter};
  }
  throw_bad_param(spec.key, "通道对象缺少 id");
}

}  // namespace pelorix::records

#include "records/rpc_request.hpp"

#include "records/record.hpp"

namespace pelorix::records {
namespace {

// A member accepted as it stands: the record reader only checks where it
// is; the value itself is made afterwards, once, from its parsed text.
struct AnyMember {};

}  // namespace

template <>
struct Kind<AnyMember> {
  static std::string expected() { return "any value"; }
  template <class V>
  static AnyMember read(const V&) {
    return {};
  }
  static json to_value(AnyMember) { return nullptr; }
  static void to_text(AnyMember, std::string& out) { out += "null"; }
};

namespace {

// The members of a request as the record reader checks them; the refusals
// name the record RpcRequest.
struct RequestMembers {
  std::string cmd;
  AnyMember args;

  static constexpr std::string_view record_name = "RpcRequest";
  static const auto& fields() {
    static const auto f = records::fields(field("cmd", &RequestMembers::cmd), defaulted("args", &RequestMembers::args));
    return f;
  }
};

// The parsed `args` of a request that read well: its one member of that
// name, or the array form's second element; null when there is none.
TextNode* args_node(TextNode& root) {
  if (root.type == JType::Array) return root.items.size() > 1 ? &root.items[1] : nullptr;
  for (std::size_t k = 0; k < root.keys.size(); ++k)
    if (root.keys[k] == "args") return &root.items[k];
  return nullptr;
}

}  // namespace

RpcBodyResult read_rpc_request(std::string body) {
  try {
    TextNode root = parse_text(body);
    body = std::string();
    auto members = read_record<RequestMembers>(TextView(root));
    TextNode* args = args_node(root);
    return RpcRequest{std::move(members.cmd), args ? to_json(std::move(*args)) : json(nullptr)};
  } catch (const ReadError& e) {
    return RpcBodyFault{e.syntax(), e.what()};
  }
}

}  // namespace pelorix::records

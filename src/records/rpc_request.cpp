#include "records/rpc_request.hpp"

#include "records/record.hpp"

namespace pelorix::records {
namespace {

// A member accepted as it stands: the record reader only checks where it
// is; its value stays text for the command's parameters.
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

// What the reader needs of the body's outermost value: `cmd` with its text,
// where `args` stands (each occurrence, so a repeated one is refused), and,
// in the array form, the first three elements (a third is refused).
Keep request_part(std::size_t index, std::string_view key) {
  if (key.empty()) return index == 0 ? Keep::Value : index < 3 ? Keep::Place : Keep::Skip;
  if (key == "cmd") return Keep::Value;
  if (key == "args") return Keep::Place;
  return Keep::Skip;
}

}  // namespace

RpcBodyResult read_rpc_request(std::string body) {
  try {
    TextOutline outline = parse_outline(body, request_part);
    auto members = read_record<RequestMembers>(TextView(outline.root));
    const TextNode& root = outline.root;
    std::size_t args = root.items.size();
    if (root.type == JType::Array && root.items.size() > 1) args = 1;
    for (std::size_t k = 0; k < root.keys.size(); ++k)
      if (root.keys[k] == "args") args = k;
    if (args == root.items.size()) return RpcRequest{std::move(members.cmd), CallArgs()};
    auto [begin, size] = outline.spans[args];
    return RpcRequest{std::move(members.cmd), CallArgs(std::move(body), begin, size)};
  } catch (const ReadError& e) {
    return RpcBodyFault{e.syntax(), e.what()};
  }
}

}  // namespace pelorix::records

namespace pelorix {

void to_json(json& out, const CallArgs& args) {
  out = args.value().empty() ? json(nullptr) : records::checked_to_json(args.value());
}

}  // namespace pelorix

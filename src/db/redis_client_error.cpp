#include "db/redis_client_error.hpp"

#include <array>
#include <utility>

namespace pelorix::db {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kClassified{{
    {"ERR", "ResponseError"},
    {"EXECABORT", "ExecAbortError"},
    {"LOADING", "BusyLoadingError"},
    {"NOSCRIPT", "NoScriptError"},
    {"MOVED", "Moved"},
    {"ASK", "Ask"},
    {"TRYAGAIN", "TryAgain"},
    {"CLUSTERDOWN", "ClusterDown"},
    {"CROSSSLOT", "CrossSlot"},
    {"MASTERDOWN", "MasterDown"},
    {"READONLY", "ReadOnly"},
    {"NOTBUSY", "NotBusy"},
    {"NOSUB", "NoSub"},
}};

}  // namespace

std::string server_error_text(const RedisReply& error) {
  std::string rest = error.detail ? ": " + *error.detail : std::string();
  for (const auto& [code, name] : kClassified)
    if (error.text == code) return "An error was signalled by the server - " + std::string(name) + rest;
  return error.text + rest;
}

std::string incompatible_type_text(std::string_view reason, const RedisReply& got) {
  return "Response was of incompatible type - TypeError: \"" + std::string(reason) + "\" (response was " +
         redis_reply_diagnostic(got) + ")";
}

const RedisReply& without_errors(const RedisReply& r) {
  if (const auto* e = first_error_in(r)) throw RedisError(server_error_text(*e));
  return r;
}

}  // namespace pelorix::db

#include "db/redis_client_error.hpp"

#include <array>
#include <utility>

#include "base/peer_text.hpp"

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

// The server's words are a peer's bytes: an error line may run to the
// reader's 64 KiB and hold anything.
std::string server_error_text(const RedisReply& error) {
  for (const auto& [code, name] : kClassified)
    if (error.text == code)
      return "An error was signalled by the server - " + std::string(name) +
             (error.detail ? ": " + peer_text(*error.detail) : std::string());
  return peer_text(error.text + (error.detail ? ": " + *error.detail : std::string()));
}

// The reply that had the wrong shape may be a long one: its diagnostic
// form is cut as a peer's bytes are.
std::string incompatible_type_text(std::string_view reason, const RedisReply& got) {
  return "Response was of incompatible type - TypeError: \"" + std::string(reason) + "\" (response was " +
         peer_text(redis_reply_diagnostic(got, kPeerTextBytes + 1)) + ")";
}

const RedisReply& without_errors(const RedisReply& r) {
  if (const auto* e = first_error_in(r)) throw RedisError(server_error_text(*e));
  return r;
}

}  // namespace pelorix::db

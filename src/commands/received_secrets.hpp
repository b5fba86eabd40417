// Wipes the secret and passphrase a credential call received, however the
// call ends (the vault keeps its own wiping copies).
#pragma once

#include <optional>
#include <string>

#include "base/secret_buffer.hpp"

namespace pelorix::commands {

inline void wipe_received(std::string& text) noexcept { wipe_string(text); }
inline void wipe_received(std::optional<std::string>& text) noexcept {
  if (text) wipe_string(*text);
}

template <class Args>
struct WipeReceivedOnExit {
  Args& args;
  ~WipeReceivedOnExit() {
    wipe_received(args.secret);
    wipe_received(args.passphrase);
  }
};

}  // namespace pelorix::commands

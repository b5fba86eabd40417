// AiState: the AI settings live in this process, the provider configuration
// that every model call starts from and the agent's permission settings.
// Each is copied out or replaced whole under its own short lock, never held
// across a request or a store call, so a reader sees the old or the new
// value, never a mix. A job takes its copies when it starts and keeps them.
#pragma once

#include <mutex>

#include "records/ai_records.hpp"
#include "terminal/guarded.hpp"

namespace pelorix::ai {

inline records::PermissionConfig default_permission() {
  return records::PermissionConfig{records::PermissionMode::ReadWrite, {}};
}

class AiState {
 public:
  explicit AiState(records::ProviderConfig provider = {}) : provider_(std::move(provider)), permission_(default_permission()) {}

  records::ProviderConfig provider() const {
    return provider_.read([](const auto& v) { return v; });
  }
  void set_provider(records::ProviderConfig value) {
    provider_.write([&](auto& v) { v = std::move(value); });
  }
  records::PermissionConfig permission() const {
    return permission_.read([](const auto& v) { return v; });
  }
  void set_permission(records::PermissionConfig value) {
    permission_.write([&](auto& v) { v = std::move(value); });
  }

 private:
  terminal::Guarded<records::ProviderConfig, std::mutex> provider_;
  terminal::Guarded<records::PermissionConfig, std::mutex> permission_;
};

}  // namespace pelorix::ai

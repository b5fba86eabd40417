/*
 * Looks a key up in a fixed table and turns the row into a provider configuration, from which the
 * model profile is then built. The table repeats the eight keys of kPresetKeys in the header; a
 * key added only there would be listed but never found here.
 */
#include "ai/provider/provider_presets.hpp"

#include <string>

#include "ai/provider/model_profiles.hpp"

namespace pelorix::ai {
namespace {

struct Preset {
  std::string_view key;
  std::string_view base_url;
  std::string_view model;
  std::uint64_t context_window;
};

constexpr Preset kPresets[] = {
    {"deepseek", "https://api.deepseek.com/v1", "deepseek-chat", 64000},
    {"openai", "https://api.openai.com/v1", "gpt-4o-mini", 128000},
    {"dashscope", "https://dashscope.aliyuncs.com/compatible-mode/v1", "qwen-plus", 128000},
    {"moonshot", "https://api.moonshot.cn/v1", "moonshot-v1-32k", 128000},
    {"zhipu", "https://open.bigmodel.cn/api/paas/v4", "glm-4-flash", 128000},
    {"ollama", "http://127.0.0.1:11434/v1", "qwen2.5:7b", 32000},
    {"lmstudio", "http://127.0.0.1:1234/v1", "local-model", 32000},
    {"vllm", "http://127.0.0.1:8000/v1", "local-model", 32000},
};

}  // namespace

std::optional<records::ProviderConfig> provider_preset(std::string_view key) {
  for (const auto& p : kPresets) {
    if (p.key != key) continue;
    // Fields not assigned below keep the values ProviderConfig starts with, so a changed default
    // there reaches the presets too.
    records::ProviderConfig c;
    c.base_url = p.base_url;
    c.model = p.model;
    c.context_window = p.context_window;
    c.temperature = 0.3f;
    c.stream = true;
    return c;
  }
  return std::nullopt;
}

std::optional<records::ModelProfile> model_profile_from_preset(std::string_view key) {
  auto c = provider_preset(key);
  // An unknown key ends here, before the empty optional would be dereferenced.
  if (!c) return std::nullopt;
  return model_profile_from_provider(*c, std::string(key));
}

}  // namespace pelorix::ai

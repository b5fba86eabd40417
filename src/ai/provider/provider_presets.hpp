// The built-in provider presets: five public services and three local model
// servers, each a ready-made profile the user only adds a key to.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "records/ai_records.hpp"

namespace pelorix::ai {

// The preset keys in the order the browser lists them.
inline constexpr std::array<std::string_view, 8> kPresetKeys{"deepseek", "openai",   "dashscope", "moonshot",
                                                             "zhipu",    "ollama",   "lmstudio",  "vllm"};

// The preset's settings (temperature 0.3, streaming, no proxy, no key), or
// none for a key that is not one exactly (case included).
std::optional<records::ProviderConfig> provider_preset(std::string_view key);
// A new, unsaved profile from the preset, named after its key.
std::optional<records::ModelProfile> model_profile_from_preset(std::string_view key);

}  // namespace pelorix::ai

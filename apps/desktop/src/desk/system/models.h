// The model catalogue, the API-key services and the stored keys (keys.json).
// Provider codes: 0 the account's included AI, 1 the ChatGPT plan, 2..7 the
// rows of API_PROVIDERS.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace brinvel {

struct ModelInfo {
  std::string_view label;
  std::string_view id;
  std::string_view note;
  uint8_t provider;
};

extern const std::array<ModelInfo, 22> MODELS;

struct ApiProvider {
  uint8_t code;
  std::string_view name;
  std::string_view id;       // the keys.json member
  std::string_view env_var;  // read when keys.json has no key
  std::string_view api_base;
  std::string_view key_page;
};

extern const std::array<ApiProvider, 6> API_PROVIDERS;

// keys.json as JSON; missing, unreadable or malformed reads as {}.
json load_keys();
std::optional<std::string> api_key(uint8_t code);
// Stores a key (trimmed) or, with nullopt, removes it.
Result<void> set_api_key(uint8_t code, std::optional<std::string_view> key);
bool key_saved(uint8_t code);
bool provider_ready(uint8_t code);
bool any_model_provider_ready();

}  // namespace brinvel

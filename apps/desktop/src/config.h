// Build settings: the addresses and constants of the services the program
// talks to, in one place. Each can be overridden at build time with -D.
#pragma once

#ifndef BRINVEL_ACCOUNT_BASE_URL
#define BRINVEL_ACCOUNT_BASE_URL "https://account.brinvel.app"
#endif
// The mailbox behind the settings' "Help & feedback" link.
#ifndef BRINVEL_HELP_MAILBOX
#define BRINVEL_HELP_MAILBOX "help@brinvel.app"
#endif
// Account tokens issued by the account service start with this prefix.
#ifndef BRINVEL_ACCOUNT_TOKEN_PREFIX
#define BRINVEL_ACCOUNT_TOKEN_PREFIX "bv_"
#endif

#define BRINVEL_ANTHROPIC_API_BASE "https://api.anthropic.com"
#define BRINVEL_ANTHROPIC_KEY_PAGE "https://console.anthropic.com/settings/keys"
#define BRINVEL_OPENAI_API_BASE "https://api.openai.com/v1"
#define BRINVEL_OPENAI_KEY_PAGE "https://platform.openai.com/api-keys"
#define BRINVEL_XAI_API_BASE "https://api.x.ai/v1"
#define BRINVEL_XAI_KEY_PAGE "https://console.x.ai"
#define BRINVEL_GEMINI_API_BASE "https://generativelanguage.googleapis.com/v1beta/openai"
#define BRINVEL_GEMINI_KEY_PAGE "https://aistudio.google.com/apikey"
#define BRINVEL_DEEPSEEK_API_BASE "https://api.deepseek.com/v1"
#define BRINVEL_DEEPSEEK_KEY_PAGE "https://platform.deepseek.com/api_keys"
#define BRINVEL_OPENROUTER_API_BASE "https://openrouter.ai/api/v1"
#define BRINVEL_OPENROUTER_KEY_PAGE "https://openrouter.ai/keys"

#define BRINVEL_SEARCH_GOOGLE "https://www.google.com/search?q="
#define BRINVEL_SEARCH_DUCKDUCKGO "https://duckduckgo.com/?q="
#define BRINVEL_SEARCH_BING "https://www.bing.com/search?q="

#define BRINVEL_OPENROUTER_SITE "https://openrouter.ai"
#define BRINVEL_ANTHROPIC_CONSOLE "https://console.anthropic.com"

// Where the on-device voice models are downloaded from: {hub}/{owner}/{name}/resolve/main/{file}.
#ifndef BRINVEL_MODEL_HUB_BASE_URL
#define BRINVEL_MODEL_HUB_BASE_URL "https://huggingface.co"
#endif
#ifndef BRINVEL_MODEL_HUB_OWNER
#define BRINVEL_MODEL_HUB_OWNER "csukuangfj"
#endif

#include <array>
#include <string>

#include "skill_install/github_origins.h"

namespace brinvel {

// Service origins that tests point at a fake server on 127.0.0.1. Set before
// any task runs; never changed while the program runs.
struct ServiceOrigins {
  std::string openrouter_site = BRINVEL_OPENROUTER_SITE;
  std::string github_api = BRINVEL_GITHUB_API;
  std::string github_raw = BRINVEL_GITHUB_RAW;
  std::string model_hub = BRINVEL_MODEL_HUB_BASE_URL;
  std::string model_hub_owner = BRINVEL_MODEL_HUB_OWNER;
  // Lower-case hex SHA-256 of each voice-model file, by model row and file
  // (download order); an empty digest is not checked.
  std::array<std::array<std::string, 5>, 2> voice_model_sha256{};
};
ServiceOrigins& service_origins();

struct HttpOptions;
// The options of every short call to a web service (account, usage figures,
// connector status): a 10 s connect limit and 30 s for the whole exchange, so
// a stalled server never holds a screen; redirects followed; 16 MiB of body.
// Callers change only what their call needs.
HttpOptions service_http_options();

}  // namespace brinvel

// The Anthropic Messages provider. The history is already in the Messages
// shape, so the request passes system prompt, tools and messages through and
// adds fixed settings (output budget, adaptive thinking, effort, prompt
// caching, service-side compaction and model fallback). The reader rebuilds
// the assistant message block by block from the event stream.
#pragma once
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/http.h"
#include "base/json.h"
#include "model/post.h"
#include "model/provider.h"

namespace brinvel {

// The Messages API origin (https, no path; "/v1/messages" is appended). The
// default is the real service; tests point it at 127.0.0.1.
std::string anthropic_api_base();
void set_anthropic_api_base(std::string base);

inline constexpr std::string_view ANTHROPIC_VERSION = "2026-10-21";
inline constexpr std::string_view ANTHROPIC_BETA = "compact-2026-01-12,server-side-fallback-2026-07-01";
inline constexpr std::string_view ANTHROPIC_OAUTH_BETA = ",oauth-2025-04-20";
inline constexpr int ANTHROPIC_MAX_TOKENS = 64000;

class AnthropicProvider : public ModelProvider {
 public:
  std::string model;
  std::string effort;       // sent as it is ("low", "medium", "high", "max")
  std::string base_url;
  std::string auth_header;  // "x-api-key" or "authorization"
  std::string auth_value;   // the key, or "Bearer <token>"
  std::unique_ptr<HttpClient> http_client;
  // Seams for tests: the clock of the retry waits and the no-byte limit.
  std::shared_ptr<Clock> clock = system_clock();
  int64_t stall_timeout_ms = MODEL_STALL_MS;

  Result<ModelReply> stream(const ModelRequest& request, const DeltaCallback& on_delta) override;
  std::string model_name() const override { return model; }
  bool compacts_server_side() const override { return true; }

  json request_body(const ModelRequest& request) const;
  HttpHeaders request_headers() const;
};

// Never fails; the environment is not consulted.
std::shared_ptr<AnthropicProvider> anthropic_with_key(std::string model, std::string effort, std::string key);
// ANTHROPIC_API_KEY, else ANTHROPIC_AUTH_TOKEN (as a bearer token), and
// ANTHROPIC_BASE_URL when set; without a key or token: "Set ANTHROPIC_API_KEY
// (or ANTHROPIC_AUTH_TOKEN) to talk to Claude."
Result<std::shared_ptr<AnthropicProvider>> anthropic_from_env(std::string model, std::string effort);

// Appends string members of `delta` to the block's strings of the same name;
// every other member (except "type") replaces or adds the block's.
void merge_delta(json& block, const json& delta);

Result<ModelReply> read_anthropic_events(BufferedReader& reader, const DeltaCallback& on_delta);

}  // namespace brinvel
